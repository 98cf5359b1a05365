/*
 * Thin wrappers over libcurl's percent codec and ICU's UTF-8 macros and White_Space lookup, plus
 * ASCII-only case folding. The curl calls pass no easy handle and hand their buffers to
 * append_owned for freeing; the UTF-8 functions walk the bytes with U8_NEXT, which reports an
 * ill-formed sequence as a negative code point and steps past it.
 */
#include "common/text.hpp"

#include <curl/curl.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

namespace murva::text {

namespace {

// libcurl owns what it returns; it fails only when memory runs out.
void append_owned(std::string& out, char* owned, std::size_t length) {
  if (owned == nullptr) throw std::bad_alloc();
  // The buffer is freed whether or not the append throws.
  try {
    out.append(owned, length);
  } catch (...) {
    curl_free(owned);
    throw;
  }
  curl_free(owned);
}

char lower(char c) {
  // Only A-Z change; bytes above 0x7F are left alone whatever the locale.
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

const uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // Folding maps each byte to one byte, so different lengths can never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string percent_encode(std::string_view bytes) {
  // libcurl takes an int length, reads a zero one as "up to the first NUL" and refuses inputs
  // over a few megabytes, so long texts go in pieces (each byte is encoded on its own).
  constexpr std::size_t kPiece = 1 << 20;
  std::string out;
  out.reserve(bytes.size());
  // With kPiece at 1048576 bytes, a 2.5 MB input goes in three calls; each length fits an int and
  // none is zero, as the loop stops at the end.
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::string_view piece = bytes.substr(at, kPiece);
    char* encoded = curl_easy_escape(nullptr, piece.data(), static_cast<int>(piece.size()));
    append_owned(out, encoded, encoded == nullptr ? 0 : std::strlen(encoded));
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  if (text.empty()) return {};  // a zero length would mean "up to the first NUL"
  int length = 0;
  char* decoded = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
  std::string out;
  // length is the decoded size, which may include NUL bytes that strlen would cut off.
  append_owned(out, decoded, static_cast<std::size_t>(length));
  return out;
}

bool valid_utf8(std::string_view bytes) {
  const uint8_t* s = bytes_of(bytes);
  for (std::size_t i = 0; i < bytes.size();) {
    UChar32 c;
    U8_NEXT(s, i, bytes.size(), c);
    if (c < 0) return false;
  }
  return true;
}

std::string utf8_lossy(std::string bytes) {
  // Well-formed input is returned as it was moved in, so the common case makes no copy.
  if (valid_utf8(bytes)) return bytes;
  const uint8_t* s = bytes_of(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t start = i;
    UChar32 c;
    U8_NEXT(s, i, bytes.size(), c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
    } else {
      // Copies the original bytes of a well-formed character rather than re-encoding c.
      out.append(bytes, start, i - start);
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string_view trim_white_space(std::string_view text) {
  const uint8_t* s = bytes_of(text);
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    UChar32 c;
    // An ill-formed sequence reads as U+FFFD, which is not White_Space and so is kept.
    U8_NEXT_OR_FFFD(s, i, text.size(), c);
    if (!is_white_space(static_cast<char32_t>(c))) {
      // begin becomes the start of the first non-space character and end the end of the last;
      // all-space text leaves begin past end and gives an empty view.
      begin = std::min(begin, start);
      end = i;
    }
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace murva::text
