// Reading the browser's redirect: the request line and the query of its target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace murva::oauth {

// The text up to the first line feed, without a carriage return right before it.
std::string_view first_request_line(std::string_view text);

// The percent-decoded value of the first `key=` piece of the request target's query; the raw
// value when the decoded bytes are not UTF-8. Absent without a target, a "?" or a match.
std::optional<std::string> query_param(std::string_view request_line, std::string_view key);

struct InvalidUtf8 {
  std::string bytes;  // the decoded bytes
};
// text::percent_decode whose result, when anything was decoded, must be UTF-8.
Result<std::string, InvalidUtf8> percent_decode_utf8(std::string_view text);

}  // namespace murva::oauth
