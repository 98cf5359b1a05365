/*
 * Holds libcurl handle setup, header and body callbacks, and the mapping of system proxy settings.
 * start wires on_header and on_body to one Transfer. on_header strips line breaks and passes each
 * line to read_head_line, which resets the Head and the body on every status line, so only the
 * final response survives. on_body appends through write_bounded under the caller's limit, and
 * both callbacks stamp last_move.
 */
#include "common/curl.hpp"

#include <charconv>
#include <mutex>
#include <string_view>

#include "common/text.hpp"

namespace murva::curl {

Easy make_easy() {
  static std::once_flag once;
  // call_once makes concurrent first callers run the global init exactly once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return Easy(curl_easy_init());
}

void append(Slist& list, const std::string& line) {
  // On failure the old list stays owned and unchanged. On success the returned head may still
  // contain the old nodes, so the old pointer is released rather than freed before the new one is
  // taken.
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next != nullptr) {
    (void)list.release();
    list.reset(next);
  }
}

void restrict_to_http(CURL* h) {
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

// Returning anything other than size * count makes libcurl end the transfer with a write error.
size_t write_to_string(char* data, size_t size, size_t count, void* user) noexcept {
  try {
    static_cast<std::string*>(user)->append(data, size * count);
  } catch (...) {
    return 0;
  }
  return size * count;
}

size_t write_bounded(char* data, size_t size, size_t count, void* user) noexcept {
  auto& body = *static_cast<BoundedBody*>(user);
  const size_t length = size * count;
  // Comparing with the room left, not with bytes.size() + length, cannot overflow even with the
  // default limit of SIZE_MAX. The body never exceeds its limit because only fitting pieces are
  // appended.
  if (length > body.limit - body.bytes.size()) {
    body.over_limit = true;
    return 0;
  }
  return write_to_string(data, size, count, &body.bytes);
}

namespace {

using Clock = std::chrono::steady_clock;

// Room for the body its head announces (within the limit): a long body is then written once
// instead of being copied at each growth of the string.
void reserve_announced(Transfer& t) {
  for (const auto& [name, value] : t.head.fields) {
    if (!text::iequals(name, "content-length")) continue;
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    // Only the first Content-Length is looked at, and it is used only when it is a whole decimal
    // number within the limit.
    if (error == std::errc() && end == value.data() + value.size() && length <= t.body.limit) {
      t.body.bytes.reserve(length);
    }
    return;
  }
}

// One header line, its line break already cut. Throws only when memory runs out.
void read_head_line(Transfer& t, std::string_view line) {
  Head& head = t.head;
  // A new status line discards the previous head and any body read for it, so a redirect's or a
  // 1xx response's body never reaches the caller. For "HTTP/1.1 302 Found", up to three digits
  // after the first space give status 302.
  if (line.substr(0, 5) == "HTTP/") {
    head.fields.clear();
    t.body.bytes.clear();
    head.location = false;
    head.done = false;
    head.status = 0;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') break;
        head.status = head.status * 10 + static_cast<unsigned>(c - '0');
      }
    }
  } else if (head.done) {
    // Trailers after the body are no part of the head.
  } else if (line.empty()) {
    // A blank line ends a head. A 302 with a Location is a redirect and not done, and a 100 is
    // never done. A 302 without a Location is final, so its body is kept.
    const bool redirect = head.status >= 300 && head.status < 400 && head.location;
    head.redirected = head.redirected || redirect;
    head.done = head.status >= 200 && !redirect;
    if (head.done) reserve_announced(t);
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = text::trim_blanks(line.substr(colon + 1));
    // libcurl follows only a Location with a value.
    if (text::iequals(name, "location") && !value.empty()) head.location = true;
    head.fields.emplace_back(name, value);
  }
}

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  t.last_move = Clock::now();
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    read_head_line(t, line);
  } catch (...) {
    return 0;  // out of memory: libcurl ends the transfer with a write error
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  t.last_move = Clock::now();
  return write_bounded(data, size, count, &t.body);
}

}  // namespace

std::optional<std::string> proxy_option(const std::vector<std::string>& proxies) {
  // GIO's kind and libcurl's for it.
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"http", "http"},       {"https", "https"},    {"socks4", "socks4"},
      {"socks4a", "socks4a"}, {"socks5", "socks5h"},
  };
  for (const std::string& proxy : proxies) {
    const std::size_t colon = proxy.find("://");
    if (colon == std::string::npos) continue;
    const std::string_view kind = std::string_view(proxy).substr(0, colon);
    if (kind == "direct") return std::string();
    for (const auto& [gio, curl] : kKinds) {
      if (text::iequals(kind, gio)) return std::string(curl) + proxy.substr(colon);
    }
  }
  return std::nullopt;
}

void use_system_proxies(CURL* h, const std::vector<std::string>& proxies) {
  // A tunnelling proxy's answer is no head of the response.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  const std::optional<std::string> proxy = proxy_option(proxies);
  if (!proxy) return;
  curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
  // An empty no-proxy list keeps the environment's no_proxy from undoing the system's choice.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
}

Easy start(const std::string& url, std::chrono::milliseconds connect, Transfer& into) {
  Easy easy = make_easy();
  CURL* h = easy.get();
  // A null handle is returned unconfigured, and the caller must check it before use.
  if (h == nullptr) return easy;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  restrict_to_http(h);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &into);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &into);
  return easy;
}

}  // namespace murva::curl
