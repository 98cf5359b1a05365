// Standard Base64 (RFC 4648 section 4, "=" padding, no line breaks) for bodies and file parts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace murva {

std::string encode_base64(std::string_view bytes);

// The length of the Base64 text of `size` bytes.
std::size_t base64_length(std::size_t size);

// Writes the Base64 text of `bytes` at the end of `out`, with no text of its own in between: a
// long body is encoded straight into the answer that carries it.
void append_base64(std::string& out, std::string_view bytes);

// Strict decoding: canonical padding, no whitespace, unused low bits of the last symbol zero.
// The error describes the first fault in the text, e.g. "Invalid symbol 32, offset 2.".
Result<std::string> decode_base64(std::string_view text);

}  // namespace murva
