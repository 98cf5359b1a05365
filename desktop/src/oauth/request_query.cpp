/*
 * Reads query values from the browser's redirect. first_request_line cuts out the request line,
 * and second_word finds its target. query_param walks the target's "&"-separated pieces to the
 * first whose key matches, then percent-decodes that value. The decoded text is kept when it is
 * UTF-8 or decoding changed nothing; otherwise the raw text is returned.
 */
#include "oauth/request_query.hpp"

#include <unicode/utf8.h>

#include <cstdint>

#include "common/text.hpp"

namespace murva::oauth {

namespace {

// The second piece of the line split at runs of white space.
std::optional<std::string_view> second_word(std::string_view line) {
  // word starts at -1, so 1 means the second word. In "GET /?code=x HTTP/1.1" that is "/?code=x".
  int word = -1;
  bool in_word = false;
  std::size_t start = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
  for (std::size_t at = 0; at < line.size();) {
    std::size_t next = at;
    UChar32 c;
    // A malformed byte sequence reads as U+FFFD, which is not white space, so bad bytes stay
    // inside their word.
    U8_NEXT_OR_FFFD(bytes, next, line.size(), c);
    const bool space = text::is_white_space(static_cast<char32_t>(c));
    if (!space && !in_word) {
      in_word = true;
      start = at;
      ++word;
    } else if (space && in_word) {
      in_word = false;
      if (word == 1) return line.substr(start, at - start);
    }
    at = next;
  }
  // The target runs to the end of the line, with no version after it.
  if (in_word && word == 1) return line.substr(start);
  return std::nullopt;
}

}  // namespace

std::string_view first_request_line(std::string_view text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return text;
  std::string_view line = text.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<std::string> query_param(std::string_view request_line, std::string_view key) {
  std::optional<std::string_view> target = second_word(request_line);
  if (!target) return std::nullopt;
  const std::size_t question = target->find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target->substr(question + 1);
  for (;;) {
    const std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    // Keys are compared undecoded, so "co%64e=" never matches "code".
    if (eq != std::string_view::npos && piece.substr(0, eq) == key) {
      std::string_view raw = piece.substr(eq + 1);
      auto decoded = percent_decode_utf8(raw);
      if (decoded) return std::move(*decoded);
      return std::string(raw);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

Result<std::string, InvalidUtf8> percent_decode_utf8(std::string_view encoded) {
  std::string decoded = text::percent_decode(encoded);
  // When the decoded text equals the encoded one, nothing was decoded, so even non-UTF-8 input is
  // returned as it stands.
  if (decoded == encoded || text::valid_utf8(decoded)) return decoded;
  return unexpected(InvalidUtf8{std::move(decoded)});
}

}  // namespace murva::oauth
