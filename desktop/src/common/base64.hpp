// Standard Base64 (RFC 4648 section 4, "=" padding, no line breaks) for bodies and file parts.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace murva {

std::string encode_base64(std::string_view bytes);

// Strict decoding: canonical padding, no whitespace, unused low bits of the last symbol zero.
// The error describes the first fault in the text, e.g. "Invalid symbol 32, offset 2.".
Result<std::string> decode_base64(std::string_view text);

}  // namespace murva
