/*
 * Turns the page's parts argument into typed text and file parts and writes them as a
 * multipart/form-data body. read_multipart_parts reads each element, in object or array form,
 * through read_part into the MultipartPart variants. build_body then writes one section per part
 * between delimiters made from a caller's boundary, such as make_boundary returns. It encodes
 * field names, quotes file names and normalizes each file's media type with parse_media_type. An
 * unreadable part, bad base64 or bad media type ends the read or the build with a text error and
 * no partial result.
 */
#include "lib/multipart.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdio>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "lib/http_client.hpp"

namespace murva::multipart {

namespace {

using nlohmann::json;

// Length of the token that starts at `at` (0 when there is none).
size_t token_length(std::string_view s, size_t at) {
  size_t end = at;
  while (end < s.size() && http::is_token_char(s[end])) ++end;
  return end - at;
}

// Length of the quoted string that starts at `at`, quotes included (0 when malformed).
size_t quoted_length(std::string_view s, size_t at) {
  if (at >= s.size() || s[at] != '"') return 0;
  // Scans from the opening quote to the first unescaped closing quote, so for "a\"b" the escaped
  // quote is skipped and 6 is returned. A backslash as the last byte, a control byte other than
  // TAB, DEL (escaped or not) or a missing closing quote gives 0.
  for (size_t i = at + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1 - at;
    if (c == '\\') {
      if (++i == s.size()) return 0;
      const auto escaped = static_cast<unsigned char>(s[i]);
      if ((escaped < 0x20 && escaped != '\t') || escaped == 0x7F) return 0;
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return 0;
    }
  }
  return 0;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Bytes that send a field name in its percent-encoded "name*" form.
bool needs_encoding(unsigned char c) {
  // Controls, DEL and every byte from 0x80 up count, so any non-ASCII UTF-8 name is sent encoded.
  return c < 0x20 || c >= 0x7F ||
         std::string_view(" \"`#%/<>?{}").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string field_name(std::string_view name) {
  bool plain = true;
  for (char c : name) plain = plain && !needs_encoding(static_cast<unsigned char>(c));
  // A name without such a byte is sent quoted as written, as name="total". Otherwise each flagged
  // byte becomes %XX in upper-case hex, so a b is sent as name*=utf-8''a%20b.
  if (plain) return "name=\"" + std::string(name) + "\"";
  std::string out = "name*=utf-8''";
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c)) {
      std::array<char, 4> hex{};
      // Four bytes hold the percent sign, two hex digits and the terminator.
      std::snprintf(hex.data(), hex.size(), "%%%02X", c);
      out += hex.data();
    } else {
      out += ch;
    }
  }
  return out;
}

// Backslashes and quotes are escaped; CR and LF are percent-encoded, as browsers do, so that a
// file name cannot end the part's header line.
std::string file_name(std::string_view filename) {
  std::string out = "filename=\"";
  for (char c : filename) {
    if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
  }
  return out + "\"";
}

// Reading the `parts` argument: objects tagged by `kind`, or arrays [kind, fields…].
constexpr std::array<std::string_view, 2> kTextFields = {"name", "value"};
constexpr std::array<std::string_view, 4> kFileFields = {"name", "filename", "mime", "data_b64"};

Result<bool> read_kind(const json& kind) {  // true: file, false: text
  if (!kind.is_string()) {
    return unexpected("invalid type: " + describe_json(kind) + ", expected variant identifier");
  }
  const auto& text = kind.get_ref<const std::string&>();
  if (text == "text") return false;
  if (text == "file") return true;
  return unexpected("unknown variant `" + text + "`, expected `text` or `file`");
}

Result<std::string> read_field(const json& v) {
  if (!v.is_string())
    return unexpected("invalid type: " + describe_json(v) + ", expected a string");
  return v.get<std::string>();
}

// The caller gathers two fields for text and four for file, in list order, so the indexes below
// are in range.
MultipartPart make_part(bool file, std::vector<std::string> f) {
  if (file) return FilePart{std::move(f[0]), std::move(f[1]), std::move(f[2]), std::move(f[3])};
  return TextPart{std::move(f[0]), std::move(f[1])};
}

// Object form: kind picks the field list, and each listed field must be a string. Keys outside the
// list are ignored. The fields are collected in the list's order for make_part.
Result<MultipartPart> read_part(const json& element) {
  std::vector<std::string> fields;
  if (element.is_object()) {
    auto kind_it = element.find("kind");
    if (kind_it == element.end()) return unexpected(std::string("missing field `kind`"));
    auto file = read_kind(*kind_it);
    if (!file) return unexpected(file.error());
    const auto names = *file
                           ? std::vector<std::string_view>(kFileFields.begin(), kFileFields.end())
                           : std::vector<std::string_view>(kTextFields.begin(), kTextFields.end());
    for (std::string_view name : names) {
      auto it = element.find(name);
      if (it == element.end()) return unexpected("missing field `" + std::string(name) + "`");
      auto value = read_field(*it);
      if (!value) return unexpected(value.error());
      fields.push_back(std::move(*value));
    }
    return make_part(*file, std::move(fields));
  }
  if (element.is_array()) {
    // Array form: the first element is the kind. Exactly two (text) or four (file) strings follow,
    // in the order name, value or name, filename, mime, data_b64, so ["text","a"] fails as invalid
    // length 1.
    if (element.empty()) return unexpected(std::string("missing field `kind`"));
    auto file = read_kind(element[0]);
    if (!file) return unexpected(file.error());
    const size_t wanted = *file ? kFileFields.size() : kTextFields.size();
    if (element.size() - 1 != wanted) {
      return unexpected("invalid length " + std::to_string(element.size() - 1) +
                        ", expected struct variant MultipartPart::" + (*file ? "File" : "Text") +
                        " with " + std::to_string(wanted) + " elements");
    }
    for (size_t i = 1; i < element.size(); ++i) {
      auto value = read_field(element[i]);
      if (!value) return unexpected(value.error());
      fields.push_back(std::move(*value));
    }
    return make_part(*file, std::move(fields));
  }
  return unexpected("invalid type: " + describe_json(element) +
                    ", expected internally tagged enum MultipartPart");
}

}  // namespace

std::string make_boundary() {
  // Idempotent; randombytes_buf aborts by itself when the system has no random source.
  [[maybe_unused]] static const int ready = sodium_init();
  // Four random 64-bit values, printed as 16 hex digits each and joined by three hyphens, make 67
  // characters; with the terminator they fill the 68-byte buffer.
  std::array<uint64_t, 4> random{};
  randombytes_buf(random.data(), sizeof random);
  std::array<char, 68> text{};
  std::snprintf(
      text.data(), text.size(), "%016llx-%016llx-%016llx-%016llx",
      static_cast<unsigned long long>(random[0]), static_cast<unsigned long long>(random[1]),
      static_cast<unsigned long long>(random[2]), static_cast<unsigned long long>(random[3]));
  return text.data();
}

// Returns the media type with type, subtype and parameter names lower-cased and all else copied,
// or nothing when the text breaks the grammar. Text/Plain ; Charset=UTF-8 gives text/plain ;
// charset=UTF-8: the blanks and semicolon are copied as they stand. A trailing semicolon is kept
// as an empty parameter.
std::optional<std::string> parse_media_type(std::string_view text) {
  const size_t type = token_length(text, 0);
  if (type == 0 || type >= text.size() || text[type] != '/') return std::nullopt;
  const size_t subtype = token_length(text, type + 1);
  if (subtype == 0) return std::nullopt;
  size_t at = type + 1 + subtype;
  std::string out = text::ascii_lower(text.substr(0, at));

  // RFC 9110: *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] )
  while (at < text.size()) {
    size_t semicolon = at;
    while (semicolon < text.size() && is_blank(text[semicolon])) ++semicolon;
    if (semicolon == text.size() || text[semicolon] != ';') return std::nullopt;
    size_t start = semicolon + 1;
    while (start < text.size() && is_blank(text[start])) ++start;
    out += text.substr(at, start - at);
    at = start;
    const size_t name = token_length(text, at);
    if (name == 0) continue;  // an empty parameter
    // A parameter name must be followed at once by =, with no blanks. A value that is neither a
    // token nor a well-formed quoted string fails the whole type.
    if (at + name >= text.size() || text[at + name] != '=') return std::nullopt;
    const size_t value_at = at + name + 1;
    size_t value = token_length(text, value_at);
    if (value == 0) value = quoted_length(text, value_at);
    if (value == 0) return std::nullopt;
    out += text::ascii_lower(text.substr(at, name + 1));
    out += text.substr(value_at, value);
    at = value_at + value;
  }
  return out;
}

// The field name always goes through field_name. The filename is passed by pointer so that text
// parts pass null and get no filename.
std::string disposition(std::string_view name, const std::string* filename) {
  std::string out = "form-data; " + field_name(name);
  if (filename != nullptr) out += "; " + file_name(*filename);
  return out;
}

Result<std::string> build_body(const std::vector<MultipartPart>& parts, std::string_view boundary) {
  std::string body;
  // No parts gives an empty body, without even a closing delimiter.
  if (parts.empty()) return body;
  const std::string delimiter = "--" + std::string(boundary);
  // Each part is written as the delimiter, CRLF, its header lines, a blank line, its content and
  // CRLF. After the last part comes the closing delimiter with -- appended.
  for (const MultipartPart& part : parts) {
    body += delimiter + "\r\n";
    if (const auto* text = std::get_if<TextPart>(&part)) {
      body += "Content-Disposition: " + disposition(text->name, nullptr) + "\r\n\r\n";
      body += text->value;
    } else {
      const auto& file = std::get<FilePart>(part);
      // A failed decode or media type returns only the error, so the sections already written are
      // discarded and no partial body escapes.
      auto bytes = decode_base64(file.data_b64);
      if (!bytes) return unexpected("bad base64: " + bytes.error());
      const std::optional<std::string> mime = parse_media_type(file.mime);
      if (!mime) return unexpected(std::string("bad mime: builder error"));
      body += "Content-Disposition: " + disposition(file.name, &file.filename) + "\r\n";
      // The normalized text from parse_media_type is sent, not the page's own spelling.
      body += "Content-Type: " + *mime + "\r\n\r\n";
      body += *bytes;
    }
    body += "\r\n";
  }
  body += delimiter + "--\r\n";
  return body;
}

}  // namespace murva::multipart

namespace murva {

// A non-array is refused with a sequence error. The read stops at the first bad element and
// returns its error, which does not name the element's position.
Result<std::vector<MultipartPart>> read_multipart_parts(const nlohmann::json& parts) {
  if (!parts.is_array()) {
    return unexpected("invalid type: " + describe_json(parts) + ", expected a sequence");
  }
  std::vector<MultipartPart> out;
  out.reserve(parts.size());
  for (const nlohmann::json& element : parts) {
    auto part = multipart::read_part(element);
    if (!part) return unexpected(part.error());
    out.push_back(std::move(*part));
  }
  return out;
}

}  // namespace murva
