// The backend request commands: plain carriers of the page's requests to the service.
// Each returns the JSON text of its result record, or the one failure text for the page.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "lib/args.hpp"
#include "lib/http_client.hpp"

namespace murva {

struct FetchRequest {
  std::string method;
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  http::RedirectRule redirects = {};  // where a redirect may lead (see http::Request)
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
  http::RedirectRule redirects = {};
};

// Result of api_fetch and api_multipart; the body's bytes are written as body_b64.
struct ApiResponse {
  uint16_t status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};
// Result of api_fetch_binary; the bytes are written as data_b64.
struct BinaryResponse {
  std::string data;
  std::string mime;
  uint16_t status = 0;
};

// Lower-case name to value; a value with a byte other than TAB or 0x20..0x7E is skipped, and a
// later value of a repeated name replaces the earlier one.
std::map<std::string, std::string> collect_response_headers(
    const std::vector<http::HeaderField>& fields);
// The first Content-Type when it is printable, else "application/octet-stream".
std::string binary_mime(const std::vector<http::HeaderField>& fields);
// Compact JSON, keys in the order status, headers, body_b64. The text has room for two bytes
// more, so that the bridge's mark (and a long answer's room for its pieces' marks) go in front
// of it without a copy.
std::string write_api_response(const ApiResponse& response);
// Compact JSON, keys in the order data_b64, mime, status; room for two bytes more as above.
std::string write_binary_response(const BinaryResponse& response);

// ApiResponse JSON ({"status","headers","body_b64"}) or the failure text.
Result<std::string> api_fetch(const FetchRequest& request);
// BinaryResponse JSON ({"data_b64","mime","status"}) or the failure text.
Result<std::string> api_fetch_binary(const std::string& url, const Headers& headers,
                                     http::RedirectRule redirects = {});
Result<std::string> api_multipart(const MultipartRequest& request);

}  // namespace murva
