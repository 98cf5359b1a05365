// The one HTTP exchange behind the backend request commands: a fresh libcurl handle per call,
// the page's headers checked before anything is sent, redirects followed here one hop at a time
// so that each new address is judged, only the final response's head kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace murva {

// Header fields as the page sent them; names are not merged or re-cased.
using Headers = std::vector<std::pair<std::string, std::string>>;

}  // namespace murva

namespace murva::http {

// A response header field: the name as received, the value without surrounding blanks.
using HeaderField = std::pair<std::string, std::string>;

// Judges the address a redirect leads to: the headers to send there, or the text refusing it.
// Given the headers of the hop before.
using RedirectRule = std::function<Result<Headers>(std::string_view url, const Headers& headers)>;

struct Request {
  std::string_view method;  // sent as written; check it with valid_method first
  std::string_view url;
  const Headers& headers;
  std::optional<std::string_view> body;  // absent: no body at all
  // Without a rule a redirect may stay on the first address's origin, with the same headers.
  RedirectRule redirects = {};
};

struct Response {
  uint16_t status = 0;
  std::vector<HeaderField> fields;  // of the final response only, in the order received
  std::string body;
};

// Where an exchange failed: before the final response's head arrived, or while its body was read.
enum class Stage { kSend, kBody };
struct Failure {
  Stage stage;
  std::string text;  // the client's one-line description, e.g. "builder error"
};

// No overall time-out, so large documents and slow answers pass; a dead connection still ends.
// The defaults are the program's; tests pass shorter ones.
struct Limits {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  // No byte in either direction for this long ends the exchange. The service may hold a request
  // for minutes before it answers (a TallyPrime tool waits up to 2 minutes for this desktop's
  // agent), and giving up then would make the user repeat an action the service may still
  // complete; dead peers are found by keepalive below. This is only the backstop for a
  // connection whose far end keepalive cannot see (a proxy that stays up for a dead service).
  std::chrono::milliseconds stall{std::chrono::minutes(10)};
  // TCP keepalive: probes after this much idle time, then at this interval; a peer that answers
  // none of them (the system's count) is dead, so a silent but live peer is waited for.
  std::chrono::seconds keepalive_idle{60};
  std::chrono::seconds keepalive_interval{15};
};

// RFC 9110 token: field names and methods.
bool is_token_char(char c);
bool is_token(std::string_view text);
bool valid_method(std::string_view method);
// Any byte but the controls other than TAB (obs-text above 0x7F is allowed).
bool valid_field_value(std::string_view value);
// A field that frames or routes the request (Host, Content-Length, Transfer-Encoding, Connection,
// Upgrade, TE, Trailer, Expect, Proxy-*), in any case: the client writes these itself, and one
// from the page could make the body read as a second request or send it elsewhere.
bool framing_field(std::string_view name);

// The end of a failed send's text that names a cause the user can mend, from libcurl's code
// and the status a proxy answered the tunnel's CONNECT with: ": proxy authentication required"
// (407), ": certificate refused" (the peer's certificate failed verification), else empty.
std::string send_failure_cause(int curl_code, long connect_status);

Result<Response, Failure> exchange(const Request& request, const Limits& limits = {});

}  // namespace murva::http
