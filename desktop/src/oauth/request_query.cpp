// Reading the browser's redirect and the percent codec of the authorization URL.
#include <cstdint>

#include "oauth/google_oauth.hpp"

namespace murva::oauth {

namespace {

struct Utf8Step {
  char32_t code_point;
  std::size_t length;  // of the sequence, or of its maximal invalid prefix (at least 1)
  bool valid;
};

// One UTF-8 sequence at text[at]. An invalid one reports the longest prefix that could have
// started a valid sequence, so each such prefix counts as one bad character.
Utf8Step utf8_step(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t trailing = 0;
  char32_t code_point = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, 1, false};
  }
  for (std::size_t k = 1; k <= trailing; ++k) {
    if (at + k >= text.size()) return {0, k, false};
    const auto byte = static_cast<unsigned char>(text[at + k]);
    if (byte < low || byte > high) return {0, k, false};
    low = 0x80;
    high = 0xBF;
    code_point = (code_point << 6) | (byte & 0x3F);
  }
  return {code_point, trailing + 1, true};
}

bool valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    Utf8Step step = utf8_step(text, at);
    if (!step.valid) return false;
    at += step.length;
  }
  return true;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The second piece of the line split at runs of white space.
std::optional<std::string_view> second_word(std::string_view line) {
  int word = -1;
  bool in_word = false;
  std::size_t start = 0;
  for (std::size_t at = 0; at < line.size();) {
    Utf8Step step = utf8_step(line, at);
    const bool space = step.valid && is_white_space(step.code_point);
    if (!space && !in_word) {
      in_word = true;
      start = at;
      ++word;
    } else if (space && in_word) {
      in_word = false;
      if (word == 1) return line.substr(start, at - start);
    }
    at += step.length;
  }
  if (in_word && word == 1) return line.substr(start);
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    Utf8Step step = utf8_step(bytes, at);
    if (step.valid) {
      text.append(bytes.substr(at, step.length));
    } else {
      text.append("\xEF\xBF\xBD");  // U+FFFD
    }
    at += step.length;
  }
  return text;
}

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

std::string percent_encode_unreserved(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (unreserved(byte)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t at = 0; at < input.size(); ++at) {
    if (input[at] == '%' && at + 2 < input.size()) {
      const int high = hex_value(input[at + 1]);
      const int low = hex_value(input[at + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        at += 2;
        continue;
      }
    }
    out.push_back(input[at]);
  }
  return out;
}

Result<std::string, InvalidUtf8> percent_decode_utf8(std::string_view text) {
  std::string decoded = percent_decode(text);
  if (decoded == text || valid_utf8(decoded)) return decoded;
  return unexpected(InvalidUtf8{std::move(decoded)});
}

}  // namespace murva::oauth
