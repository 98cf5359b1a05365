// The one HTTP exchange behind the backend request commands: a fresh libcurl handle per call,
// the page's headers checked before anything is sent, only the final response's head kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "lib/args.hpp"

namespace murva::http {

// A response header field: the name as received, the value without surrounding blanks.
using HeaderField = std::pair<std::string, std::string>;

struct Request {
  std::string_view method;  // sent as written; check it with valid_method first
  std::string_view url;
  const Headers& headers;
  std::optional<std::string_view> body;  // absent: no body at all
};

struct Response {
  uint16_t status = 0;
  std::vector<HeaderField> fields;  // of the final response only, in the order received
  std::string body;
};

// Where an exchange failed: before the final response's head arrived, or while its body was read.
enum class Stage { kSend, kBody };
struct Failure {
  Stage stage;
  std::string text;  // the client's one-line description, e.g. "builder error"
};

// No overall time-out, so large documents pass; a dead connection still ends.
struct Limits {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::milliseconds stall{std::chrono::seconds(120)};  // no byte in either direction
};

// RFC 9110 token: field names and methods.
bool is_token_char(char c);
bool is_token(std::string_view text);
bool valid_method(std::string_view method);
// Any byte but the controls other than TAB (obs-text above 0x7F is allowed).
bool valid_field_value(std::string_view value);

// ASCII case folding, as field names compare.
std::string ascii_lower(std::string_view text);
bool iequals(std::string_view a, std::string_view b);

Result<Response, Failure> exchange(const Request& request, const Limits& limits = {});

}  // namespace murva::http
