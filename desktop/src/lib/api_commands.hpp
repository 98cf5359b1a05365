// The backend request commands: plain carriers of the page's requests to the service.
// Each returns the JSON text of its result record, or the one failure text for the page.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "lib/args.hpp"

namespace murva {

struct FetchRequest {
  std::string method;
  std::string url;
  Headers headers;
  std::optional<std::string> body;
};

struct TextPart {
  std::string name;
  std::string value;
};
struct FilePart {
  std::string name;
  std::string filename;
  std::string mime;
  std::string data_b64;
};
using MultipartPart = std::variant<TextPart, FilePart>;

struct MultipartRequest {
  std::string method;
  std::string url;
  Headers headers;
  std::vector<MultipartPart> parts;
};

// ApiResponse JSON ({"status","headers","body_b64"}) or the failure text.
Result<std::string> api_fetch(const FetchRequest& request);
// BinaryResponse JSON ({"data_b64","mime","status"}) or the failure text.
Result<std::string> api_fetch_binary(const std::string& url, const Headers& headers);
Result<std::string> api_multipart(const MultipartRequest& request);

// Reads the `parts` argument; the error is the JSON reader's description of the first fault,
// which the dispatcher wraps into the argument-error text.
Result<std::vector<MultipartPart>> read_multipart_parts(const nlohmann::json& parts);

}  // namespace murva
