#include "lib/http_client.hpp"

#include <curl/curl.h>

#include "common/curl.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "platform/system_proxy.hpp"

namespace murva::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxRedirects = 10;

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool has_field(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (text::iequals(n, name)) return true;
  }
  return false;
}

// What the progress callback watches while libcurl runs the exchange (redirects included).
struct Progress {
  curl::Transfer transfer;
  std::chrono::milliseconds stall{};
  curl_off_t down = 0;
  curl_off_t up = 0;
};

// Called at least once a second while the transfer runs, also when nothing moves.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) noexcept {
  auto& p = *static_cast<Progress*>(user);
  const auto now = Clock::now();
  if (down != p.down || up != p.up) {
    p.down = down;
    p.up = up;
    p.transfer.last_move = now;
  } else if (now - p.transfer.last_move >= p.stall) {
    return 1;
  }
  return 0;
}

std::string for_url(std::string_view phrase, std::string_view url) {
  return std::string(phrase) + " for url (" + std::string(url) + ")";
}

Failure builder_error() {
  return {Stage::kSend, "builder error"};
}

}  // namespace

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

bool valid_method(std::string_view method) {
  return is_token(method);
}

bool valid_field_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::optional<std::string> curl_proxy(const std::vector<std::string>& proxies) {
  // GIO's kind and libcurl's for it.
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"http", "http"},       {"https", "https"},    {"socks4", "socks4"},
      {"socks4a", "socks4a"}, {"socks5", "socks5h"},
  };
  for (const std::string& proxy : proxies) {
    const std::size_t colon = proxy.find("://");
    if (colon == std::string::npos) continue;
    const std::string_view kind = std::string_view(proxy).substr(0, colon);
    if (kind == "direct") return std::nullopt;
    for (const auto& [gio, curl] : kKinds) {
      if (text::iequals(kind, gio)) return std::string(curl) + proxy.substr(colon);
    }
  }
  return std::nullopt;
}

Result<Response, Failure> exchange(const Request& request, const Limits& limits) {
  // Read up front so that the failure names the URL only when it could be read at all.
  const std::optional<url::Url> url = url::parse(request.url);
  if (!url) return unexpected(builder_error());

  curl::Slist lines;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !valid_field_value(value)) return unexpected(builder_error());
    // "Name:" with nothing after it would tell libcurl to drop the field; "Name;" sends it empty.
    const std::string_view content = trim_blanks(value);
    curl::append(lines, content.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl adds these on its own unless told not to; the page's headers carry what it wants.
  if (!has_field(request.headers, "Content-Type")) curl::append(lines, "Content-Type:");
  if (!has_field(request.headers, "Expect")) curl::append(lines, "Expect:");

  if (!url->web()) return unexpected(Failure{Stage::kSend, for_url("builder error", url->text)});

  Progress progress;
  progress.stall = limits.stall;
  curl::Easy easy = curl::start(url->text, limits.connect, progress.transfer);
  if (!easy) return unexpected(Failure{Stage::kSend, for_url("error sending request", url->text)});
  CURL* h = easy.get();
  const curl::Head& head = progress.transfer.head;

  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is no head
  // The desktop's proxy for this address, as the page's own loads go; the system has already
  // applied its exceptions, so the environment's no_proxy does not undo its answer.
  const std::optional<std::string> proxy = curl_proxy(platform::system_proxies(url->text));
  if (proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  }
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(limits.keepalive_idle.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(limits.keepalive_interval.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, lines.get());
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &progress);

  const std::string method(request.method);
  if (method == "HEAD") {
    // A HEAD sent as a custom method would wait for a body that never comes.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
      // Never null: without a buffer libcurl would read the body from standard input.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->empty() ? "" : request.body->data());
    }
    // libcurl's own GET and POST modes; POST turns into GET on a 301, 302 or 303, while a
    // custom method is kept on every redirect.
    const bool native = request.body ? method == "POST" : method == "GET";
    if (!native) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    char* last = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &last);
    const std::string where = last != nullptr ? last : url->text;
    if (rc == CURLE_TOO_MANY_REDIRECTS ||
        (head.redirected && !head.done &&
         (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT))) {
      return unexpected(Failure{Stage::kSend, for_url("error following redirect", where)});
    }
    if (head.done) {
      return unexpected(Failure{Stage::kBody, for_url("error reading response body", where)});
    }
    return unexpected(Failure{Stage::kSend, for_url("error sending request", where)});
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  Response response;
  response.status = static_cast<uint16_t>(status);
  response.fields = std::move(progress.transfer.head.fields);
  response.body = std::move(progress.transfer.body.bytes);
  return response;
}

}  // namespace murva::http
