// Placeholder until the backend request commands land.
#include "lib/api_commands.hpp"

namespace murva {
// Each request command fails with an error text naming itself.
Result<std::string> api_fetch(const FetchRequest&) { return unexpected(std::string("api_fetch is not built yet")); }
Result<std::string> api_fetch_binary(const std::string&, const Headers&) { return unexpected(std::string("api_fetch_binary is not built yet")); }
Result<std::string> api_multipart(const MultipartRequest&) { return unexpected(std::string("api_multipart is not built yet")); }
// Succeeds with no parts whatever JSON is passed.
Result<std::vector<MultipartPart>> read_multipart_parts(const nlohmann::json&) { return std::vector<MultipartPart>{}; }
}  // namespace murva
