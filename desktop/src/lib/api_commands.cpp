/*
 * Carries requests from the page to the HTTP layer and turns the answers into JSON text.
 * api_fetch, api_fetch_binary and api_multipart each check their input, call http::exchange and
 * write either an object with status, lower-cased headers and a base64 body, or one with base64
 * data, a MIME type and status. Failures come back as error strings in a Result; api_fetch_binary
 * and api_multipart prefix them to say whether sending or reading failed.
 */
#include "lib/api_commands.hpp"

#include <utility>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "lib/multipart.hpp"

namespace murva {

namespace {

constexpr const char* kOctetStream = "application/octet-stream";

// Only tab and the visible ASCII range 0x20-0x7E pass, so CR, LF and bytes above 0x7E exclude a
// value.
bool printable(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool is_content_type(std::string_view name) {
  return text::iequals(name, "content-type");
}

std::string describe(const http::Failure& failure, const char* send_prefix,
                     const char* body_prefix) {
  // A failure at the send stage gets send_prefix, one at any other stage body_prefix.
  return (failure.stage == http::Stage::kSend ? send_prefix : body_prefix) + failure.text;
}

ApiResponse api_response(http::Response&& response) {
  return {response.status, collect_response_headers(response.fields), std::move(response.body)};
}

}  // namespace

std::map<std::string, std::string> collect_response_headers(
    const std::vector<http::HeaderField>& fields) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : fields) {
    // A name that is no token could not be written as JSON text; the HTTP layer rejects those.
    if (!http::is_token(name) || !printable(value)) continue;
    // Names fold to lower case, so "Set-Cookie" and "set-cookie" share one key and the later value
    // wins.
    out[text::ascii_lower(name)] = value;
  }
  return out;
}

std::string binary_mime(const std::vector<http::HeaderField>& fields) {
  for (const auto& [name, value] : fields) {
    // The first Content-Type decides even if later ones exist; an unprintable one becomes
    // application/octet-stream rather than being skipped.
    if (is_content_type(name)) return printable(value) ? value : kOctetStream;
  }
  return kOctetStream;
}

// Base64 text needs no JSON escaping, so the (possibly large) bodies are encoded straight into
// the text, one allocation in all; the two bytes ahead are the bridge's.
std::string write_api_response(const ApiResponse& response) {
  const std::string status = std::to_string(response.status);
  const std::string headers = nlohmann::json(response.headers).dump();
  std::string out;
  // The 40 bytes cover the fixed keys, quotes and braces written below.
  out.reserve(2 + base64_length(response.body.size()) + headers.size() + status.size() + 40);
  out.append("{\"status\":").append(status).append(",\"headers\":").append(headers);
  out.append(",\"body_b64\":\"");
  append_base64(out, response.body);
  out.append("\"}");
  return out;
}

std::string write_binary_response(const BinaryResponse& response) {
  const std::string mime = nlohmann::json(response.mime).dump();
  const std::string status = std::to_string(response.status);
  std::string out;
  out.reserve(2 + base64_length(response.data.size()) + mime.size() + status.size() + 40);
  out.append("{\"data_b64\":\"");
  append_base64(out, response.data);
  out.append("\",\"mime\":").append(mime).append(",\"status\":").append(status).append("}");
  return out;
}

Result<std::string> api_fetch(const FetchRequest& request) {
  // An invalid method is refused before any connection is made.
  if (!http::valid_method(request.method)) return unexpected(std::string("invalid HTTP method"));
  std::optional<std::string_view> body;
  // The view points into request, which outlives the exchange call.
  if (request.body) body = *request.body;
  auto response =
      http::exchange({request.method, request.url, request.headers, body, request.redirects});
  if (!response) return unexpected(std::move(response.error().text));
  return write_api_response(api_response(std::move(*response)));
}

Result<std::string> api_fetch_binary(const std::string& url, const Headers& headers,
                                     http::RedirectRule redirects) {
  auto response = http::exchange({"GET", url, headers, std::nullopt, std::move(redirects)});
  if (!response) {
    return unexpected(describe(response.error(), "HTTP call failed: ", "read bytes: "));
  }
  std::string mime = binary_mime(response->fields);
  return write_binary_response({std::move(response->body), std::move(mime), response->status});
}

Result<std::string> api_multipart(const MultipartRequest& request) {
  const std::string boundary = multipart::make_boundary();
  auto body = multipart::build_body(request.parts, boundary);
  if (!body) return unexpected(std::move(body.error()));
  // The body is built first, so a bad part is reported before a bad method.
  if (!http::valid_method(request.method)) return unexpected(std::string("invalid HTTP method"));

  // The form's own Content-Type carries the boundary; the page's, in any case, is dropped.
  Headers headers{{"Content-Type", "multipart/form-data; boundary=" + boundary}};
  // Every other page header keeps its order after the form's Content-Type.
  for (const auto& field : request.headers) {
    if (!is_content_type(field.first)) headers.push_back(field);
  }
  auto response = http::exchange({request.method, request.url, headers, *body, request.redirects});
  if (!response) {
    return unexpected(
        describe(response.error(), "HTTP call to backend failed: ", "read response: "));
  }
  return write_api_response(api_response(std::move(*response)));
}

}  // namespace murva
