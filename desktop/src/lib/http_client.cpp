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

// What the page can tell the user of a failed send, named at the end of the text: a proxy that
// wants a password and a certificate refused are mended by the user, not by trying again.
std::string send_cause(CURL* h, CURLcode rc) {
  long connect_status = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_status);
  return send_failure_cause(rc, connect_status);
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

std::string send_failure_cause(int curl_code, long connect_status) {
  if (connect_status == 407) return ": proxy authentication required";
  if (curl_code == CURLE_PEER_FAILED_VERIFICATION) return ": certificate refused";
  return "";
}

bool framing_field(std::string_view name) {
  static constexpr std::string_view kNames[] = {"Host",       "Content-Length", "Transfer-Encoding",
                                                "Connection", "Upgrade",        "TE",
                                                "Trailer",    "Expect"};
  for (std::string_view framing : kNames) {
    if (text::iequals(name, framing)) return true;
  }
  return name.size() >= 6 && text::iequals(name.substr(0, 6), "Proxy-");
}

namespace {

// One request and its answer.
struct Hop {
  Response response;
  std::string location;  // where a redirect status points, absolute; empty otherwise
};

bool redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Sends one request and follows no redirect; its headers have been checked.
Result<Hop, Failure> send_once(std::string_view method, const std::string& url,
                               const Headers& headers, std::optional<std::string_view> body,
                               const Limits& limits) {
  curl::Slist lines;
  for (const auto& [name, value] : headers) {
    // "Name:" with nothing after it would tell libcurl to drop the field; "Name;" sends it empty.
    const std::string_view content = text::trim_blanks(value);
    curl::append(lines, content.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl adds these on its own unless told not to; the page's headers carry what it wants.
  if (!has_field(headers, "Content-Type")) curl::append(lines, "Content-Type:");
  curl::append(lines, "Expect:");

  Progress progress;
  progress.stall = limits.stall;
  curl::Easy easy = curl::start(url, limits.connect, progress.transfer);
  if (!easy) return unexpected(Failure{Stage::kSend, for_url("error sending request", url)});
  CURL* h = easy.get();
  const curl::Head& head = progress.transfer.head;

  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl::use_system_proxies(h, platform::system_proxies(url));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(limits.keepalive_idle.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(limits.keepalive_interval.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, lines.get());
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &progress);

  const std::string verb(method);
  if (verb == "HEAD") {
    // A HEAD sent as a custom method would wait for a body that never comes.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      // Never null: without a buffer libcurl would read the body from standard input.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->empty() ? "" : body->data());
    }
    const bool native = body ? verb == "POST" : verb == "GET";
    if (!native) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // A redirect's head has no body that matters; a failure after it is a failure to send.
    if (head.done) {
      return unexpected(Failure{Stage::kBody, for_url("error reading response body", url)});
    }
    return unexpected(
        Failure{Stage::kSend, for_url("error sending request", url) + send_cause(h, rc)});
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  Hop hop;
  if (redirect_status(status)) {
    // libcurl resolves the Location against this address (it only reports it, following none).
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (location != nullptr) hop.location = location;
  }
  hop.response.status = static_cast<uint16_t>(status);
  hop.response.fields = std::move(progress.transfer.head.fields);
  hop.response.body = std::move(progress.transfer.body.bytes);
  return hop;
}

// The fields that describe a body, dropped with it (as fetch drops them).
bool body_field(std::string_view name) {
  return text::iequals(name, "Content-Type") || text::iequals(name, "Content-Encoding") ||
         text::iequals(name, "Content-Language") || text::iequals(name, "Content-Location");
}

}  // namespace

Result<Response, Failure> exchange(const Request& request, const Limits& limits) {
  // Read up front so that the failure names the URL only when it could be read at all.
  const std::optional<url::Url> first = url::parse(request.url);
  if (!first) return unexpected(builder_error());
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !valid_field_value(value)) return unexpected(builder_error());
  }
  if (!first->web()) {
    return unexpected(Failure{Stage::kSend, for_url("builder error", first->text)});
  }

  std::string url = first->text;
  std::string method(request.method);
  Headers headers = request.headers;
  std::optional<std::string_view> body = request.body;
  for (long hops = 0;; ++hops) {
    auto hop = send_once(method, url, headers, body, limits);
    if (!hop) return unexpected(std::move(hop.error()));
    if (hop->location.empty()) return std::move(hop->response);

    const std::optional<url::Url> next = url::parse(hop->location);
    if (hops == kMaxRedirects || !next) {
      return unexpected(Failure{Stage::kSend, for_url("error following redirect", url)});
    }
    if (!next->web()) {
      return unexpected(Failure{Stage::kSend, for_url("error following redirect", next->text)});
    }
    if (request.redirects) {
      auto allowed = request.redirects(next->text, headers);
      if (!allowed) {
        return unexpected(Failure{Stage::kSend, "error following redirect: " + allowed.error()});
      }
      headers = std::move(*allowed);
    } else if (next->origin() != first->origin()) {
      return unexpected(Failure{
          Stage::kSend, "error following redirect: url is on another origin: " + next->text});
    }
    // As fetch does: a POST answered 301 or 302, and anything but GET or HEAD answered 303, goes
    // on as a GET without its body; 307 and 308 keep both.
    const uint16_t status = hop->response.status;
    if (((status == 301 || status == 302) && method == "POST") ||
        (status == 303 && method != "GET" && method != "HEAD")) {
      method = "GET";
      body.reset();
      std::erase_if(headers, [](const auto& field) { return body_field(field.first); });
    }
    url = next->text;
  }
}

}  // namespace murva::http
