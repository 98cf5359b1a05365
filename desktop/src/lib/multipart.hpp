// multipart/form-data bodies (RFC 7578) rebuilt from the page's form entries.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "lib/api_commands.hpp"

namespace murva::multipart {

// Four random 64-bit numbers in lower-case hex, joined by "-" (67 characters).
std::string make_boundary();

// A media type (type "/" subtype, then ";" parameters whose values are tokens or quoted
// strings) with type, subtype and parameter names in lower case; nullopt when it is none.
std::optional<std::string> parse_media_type(std::string_view text);

// The part's "Content-Disposition" value; a file name is given for file parts only.
std::string disposition(std::string_view name, const std::string* filename);

// The whole body, or the failure text of the first bad part ("bad base64: …", "bad mime: …").
Result<std::string> build_body(const std::vector<MultipartPart>& parts, std::string_view boundary);

}  // namespace murva::multipart

namespace murva {

// Reads the `parts` argument; the error is the JSON reader's description of the first fault,
// which the dispatcher wraps into the argument-error text.
Result<std::vector<MultipartPart>> read_multipart_parts(const nlohmann::json& parts);

}  // namespace murva
