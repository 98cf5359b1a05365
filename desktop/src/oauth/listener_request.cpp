/*
 * Decides what the sign-in listener does with one raw request. request_head_complete says when
 * enough has been read, and host_header pulls out the single Host value. decide_listener_request
 * refuses any request whose Host is not the listener's authority before it looks at the request
 * line. Only a GET carrying exactly this sign-in's state ends the sign-in, and that comparison
 * goes through sodium_memcmp, so its time does not depend on where the texts differ.
 */
#include "oauth/listener_request.hpp"

#include <sodium.h>

#include "common/text.hpp"
#include "oauth/request_query.hpp"

namespace murva::oauth {

namespace {

// Only spaces and tabs are stripped, the padding allowed around a header value.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool same_secret(std::string_view a, std::string_view b) {
  // An empty state never matches, so a request with "state=" cannot finish a sign-in whose state
  // is empty. Sizes are compared first because sodium_memcmp reads the same length from both.
  return a.size() == b.size() && !a.empty() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool request_head_complete(std::string_view text) {
  // Bare line feeds count too, so a client that ends lines with "\n" alone is not kept waiting.
  return text.find("\r\n\r\n") != std::string_view::npos ||
         text.find("\n\n") != std::string_view::npos;
}

std::optional<std::string_view> host_header(std::string_view text) {
  std::optional<std::string_view> host;
  // Starts after the first line feed, so the request line is never read as a header.
  std::size_t at = text.find('\n');
  while (at != std::string_view::npos) {
    const std::size_t from = at + 1;
    at = text.find('\n', from);
    std::string_view line = text.substr(from, at == std::string_view::npos ? at : at - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the end of the head
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !text::iequals(line.substr(0, colon), "host")) continue;
    // A second Host header makes the result absent, which never equals the authority, so the
    // request is refused.
    if (host) return std::nullopt;
    host = trim_blanks(line.substr(colon + 1));
  }
  return host;
}

ListenerDecision decide_listener_request(std::string_view request, std::string_view authority,
                                         std::string_view state) {
  if (request.empty()) return {.action = ListenerAction::kDrop};
  // Also before the start: its answer names the state.
  if (host_header(request) != authority) return {.action = ListenerAction::kRefuse};
  const std::string_view line = first_request_line(request);
  // "GET /?state=x" is not a start, because its target goes on past the slash.
  if (line == "GET /" || line.substr(0, 6) == "GET / ") return {.action = ListenerAction::kStart};
  const std::optional<std::string> sent = query_param(line, "state");
  // A request that is not a GET only passes, even with the right state.
  if (line.substr(0, 4) != "GET " || !sent || !same_secret(*sent, state)) {
    return {.action = ListenerAction::kPass};
  }
  return {.action = ListenerAction::kFinish,
          .code = query_param(line, "code"),
          .error = query_param(line, "error")};
}

}  // namespace murva::oauth
