// Text helpers on the libraries the program links anyway: the percent codec is libcurl's,
// UTF-8 reading and Unicode's White_Space are ICU's.
#pragma once

#include <string>
#include <string_view>

namespace murva::text {

// ASCII case folding, as HTTP field names and URL schemes and hosts compare.
std::string ascii_lower(std::string_view text);
bool iequals(std::string_view a, std::string_view b);

// Every byte outside 0-9 A-Z a-z - . _ ~ becomes %XX (upper-case hex).
std::string percent_encode(std::string_view bytes);

// %XX (either case) becomes its byte; a "%" not followed by two hex digits stays as written.
// "+" stays "+".
std::string percent_decode(std::string_view text);

// True when the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

// Each ill-formed sequence (its maximal invalid prefix, as Unicode counts them) becomes one
// U+FFFD; well-formed text is returned as it came, without a copy.
std::string utf8_lossy(std::string bytes);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// The text without the White_Space characters at either end; an ill-formed byte is no space.
std::string_view trim_white_space(std::string_view text);

// The text without spaces and tabs at either end: the optional white space around an HTTP field
// value.
std::string_view trim_blanks(std::string_view text);

}  // namespace murva::text
