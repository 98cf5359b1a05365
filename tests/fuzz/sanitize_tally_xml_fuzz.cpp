// Cleaning of TallyPrime replies. The reply is decoded (invalid UTF-8 becomes U+FFFD) before it
// is cleaned, so the input is made valid UTF-8 the same way. Properties: the result is never
// longer and is still UTF-8; it holds no character and no character reference that XML 1.0
// forbids; a text in which no numeric reference starts only loses its forbidden characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "worker/tally_client.hpp"

namespace {

bool xml_allowed(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool valid_utf8(std::string_view text) {
  return murva::text::utf8_lossy(std::string(text)) == text;
}

// Calls `each(code_point, bytes)` for every character of valid UTF-8 text.
template <typename F>
void for_each_char(std::string_view text, F each) {
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    uint32_t c = n == 1 ? lead : n == 2 ? lead & 0x1F : n == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < n; ++k)
      c = c << 6 | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    each(c, text.substr(at, n));
    at += n;
  }
}

// The value of every "&#digits;" or "&#xhex;" (the forms an XML parser reads) must be allowed.
void check_references(std::string_view text) {
  for (std::size_t at = text.find("&#"); at != std::string_view::npos;
       at = text.find("&#", at + 1)) {
    std::size_t k = at + 2;
    const bool hex = k < text.size() && text[k] == 'x';
    if (hex) ++k;
    const std::size_t digits_at = k;
    uint64_t value = 0;
    for (; k < text.size(); ++k) {
      const char c = text[k];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) break;
      value = value * (hex ? 16 : 10) + static_cast<uint64_t>(d);
      if (value > 0x10FFFF) value = 0x110000;  // out of range however long it goes on
    }
    if (k == digits_at || k == text.size() || text[k] != ';') continue;  // not a reference
    FUZZ_CHECK(xml_allowed(static_cast<uint32_t>(value)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string input =
      murva::text::utf8_lossy(std::string(reinterpret_cast<const char*>(data), size));
  const std::string out = murva::worker::sanitize_tally_xml(input);

  FUZZ_CHECK(out.size() <= input.size());
  FUZZ_CHECK(valid_utf8(out));
  for_each_char(out, [](uint32_t c, std::string_view) { FUZZ_CHECK(xml_allowed(c)); });
  check_references(out);

  // Without any "&#" once forbidden characters are gone, only those characters are removed.
  std::string kept;
  for_each_char(input, [&](uint32_t c, std::string_view bytes) {
    if (xml_allowed(c)) kept += bytes;
  });
  if (kept.find("&#") == std::string::npos) FUZZ_CHECK(out == kept);
  return 0;
}
