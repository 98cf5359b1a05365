// The redirect's query reading and the percent codec. Properties: decoding undoes encoding;
// the encoder writes only unreserved characters and upper-case %XX; decoding never lengthens;
// the UTF-8 decoder fails only on decoded bytes that are not UTF-8; a value written into a
// redirect line with the encoder is read back as it was (or as written when it is no UTF-8); a
// request ends the sign-in only as a GET for the listener's own address with its state.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "oauth/listener_request.hpp"
#include "oauth/request_query.hpp"

namespace {

using namespace murva::oauth;
namespace text = murva::text;

bool unreserved(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool upper_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool valid_utf8(std::string_view bytes) {
  return text::utf8_lossy(std::string(bytes)) == bytes;
}

void check_encoding(const std::string& value) {
  const std::string encoded = text::percent_encode(value);
  for (std::size_t k = 0; k < encoded.size(); ++k) {
    if (encoded[k] == '%') {
      FUZZ_CHECK(k + 2 < encoded.size() && upper_hex(encoded[k + 1]) && upper_hex(encoded[k + 2]));
      k += 2;
    } else {
      FUZZ_CHECK(unreserved(encoded[k]));
    }
  }
  FUZZ_CHECK(text::percent_decode(encoded) == value);
}

void check_decoding(const std::string& text) {
  const std::string decoded = text::percent_decode(text);
  FUZZ_CHECK(decoded.size() <= text.size());
  auto utf8 = percent_decode_utf8(text);
  if (utf8) {
    FUZZ_CHECK(*utf8 == decoded);
    FUZZ_CHECK(decoded == text || valid_utf8(decoded));
  } else {
    FUZZ_CHECK(utf8.error().bytes == decoded);
    FUZZ_CHECK(decoded != text && !valid_utf8(decoded));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string key = input.ConsumeRandomLengthString(16);
  const std::string value = input.ConsumeRandomLengthString(256);
  const std::string line = input.ConsumeRemainingBytesAsString();

  check_encoding(value);
  check_decoding(value);
  check_decoding(line);

  // Any line and key: no crash, and nothing is found without a "?".
  auto found = query_param(first_request_line(line), key);
  if (found) FUZZ_CHECK(line.find('?') != std::string::npos);

  const std::string_view authority = "127.0.0.1:53682";
  const std::string_view state = "s1";
  const ListenerDecision decision = decide_listener_request(line, authority, state);
  if (decision.action == ListenerAction::kFinish) {
    FUZZ_CHECK(line.rfind("GET ", 0) == 0);
    FUZZ_CHECK(host_header(line) == authority);
    FUZZ_CHECK(query_param(first_request_line(line), "state") == state);
  }
  if (line.empty()) FUZZ_CHECK(decision.action == ListenerAction::kDrop);

  // A key the browser would send as written, first in the query.
  bool plain_key = true;
  for (char c : key) plain_key = plain_key && unreserved(c);
  if (plain_key) {
    const std::string encoded = text::percent_encode(value);
    const std::string redirect =
        "GET /callback?" + key + "=" + encoded + "&" + key + "=other" + " HTTP/1.1";
    auto read = query_param(redirect, key);
    FUZZ_CHECK(read && *read == (valid_utf8(value) ? value : encoded));
  }
  return 0;
}
