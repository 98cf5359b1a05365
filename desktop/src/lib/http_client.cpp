#include "lib/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <new>

#include "common/curl.hpp"

namespace murva::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxRedirects = 10;

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool has_field(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return true;
  }
  return false;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlString {
  char* text = nullptr;
  ~CurlString() { curl_free(text); }
};

struct ParsedUrl {
  std::string normalized;
  bool servable = false;  // http or https with a host
};

// Parsed up front so that the failure names the URL only when it could be read at all.
std::optional<ParsedUrl> parse_url(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  CurlString full;
  if (curl_url_get(handle.get(), CURLUPART_URL, &full.text, 0) != CURLUE_OK) return std::nullopt;
  ParsedUrl parsed{full.text, false};
  CurlString scheme;
  CurlString host;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme.text, 0) == CURLUE_OK &&
      (iequals(scheme.text, "http") || iequals(scheme.text, "https")) &&
      curl_url_get(handle.get(), CURLUPART_HOST, &host.text, 0) == CURLUE_OK &&
      host.text[0] != '\0') {
    parsed.servable = true;
  }
  return parsed;
}

// What the callbacks learn while libcurl runs the exchange (redirects included).
struct Progress {
  std::vector<HeaderField> fields;
  std::string body;
  unsigned status = 0;
  bool location = false;    // the current head names a redirect target
  bool final_head = false;  // the head of the answer itself has arrived
  bool redirected = false;
  std::chrono::milliseconds stall{};
  Clock::time_point last_move = Clock::now();
  curl_off_t down = 0;
  curl_off_t up = 0;
};

// libcurl hands every header line of every response, redirects and 1xx included; a status
// line starts a new head, so only the last one's fields remain.
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto& p = *static_cast<Progress*>(user);
  const size_t length = size * count;
  p.last_move = Clock::now();
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    if (line.substr(0, 5) == "HTTP/") {
      p.fields.clear();
      p.body.clear();
      p.location = false;
      p.final_head = false;
      p.status = 0;
      const size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        for (char c : line.substr(space + 1, 3)) {
          if (c < '0' || c > '9') break;
          p.status = p.status * 10 + static_cast<unsigned>(c - '0');
        }
      }
    } else if (p.final_head) {
      // Trailers after the body are no part of the head.
    } else if (line.empty()) {
      const bool redirect = p.status >= 300 && p.status < 400 && p.location;
      p.redirected = p.redirected || redirect;
      p.final_head = p.status >= 200 && !redirect;
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      std::string_view value = trim_blanks(line.substr(colon + 1));
      if (iequals(name, "location") && !value.empty()) p.location = true;
      p.fields.emplace_back(name, value);
    }
  } catch (...) {
    return 0;  // out of memory: libcurl ends the transfer with a write error
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto& p = *static_cast<Progress*>(user);
  p.last_move = Clock::now();
  try {
    p.body.append(data, size * count);
  } catch (...) {
    return 0;  // out of memory: libcurl ends the transfer with a write error
  }
  return size * count;
}

// Called at least once a second while the transfer runs, also when nothing moves.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) noexcept {
  auto& p = *static_cast<Progress*>(user);
  const auto now = Clock::now();
  if (down != p.down || up != p.up) {
    p.down = down;
    p.up = up;
    p.last_move = now;
  } else if (now - p.last_move >= p.stall) {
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

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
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

Result<Response, Failure> exchange(const Request& request, const Limits& limits) {
  const std::optional<ParsedUrl> url = parse_url(request.url);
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

  if (!url->servable) {
    return unexpected(Failure{Stage::kSend, for_url("builder error", url->normalized)});
  }

  curl::Easy easy = curl::make_easy();
  if (!easy) {
    return unexpected(Failure{Stage::kSend, for_url("error sending request", url->normalized)});
  }
  CURL* h = easy.get();
  Progress progress;
  progress.stall = limits.stall;

  curl_easy_setopt(h, CURLOPT_URL, url->normalized.c_str());
  curl::restrict_to_http(h);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is no head
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(limits.keepalive_idle.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(limits.keepalive_interval.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, lines.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &progress);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &progress);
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
    const std::string where = last != nullptr ? last : url->normalized;
    if (rc == CURLE_TOO_MANY_REDIRECTS ||
        (progress.redirected && !progress.final_head &&
         (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT))) {
      return unexpected(Failure{Stage::kSend, for_url("error following redirect", where)});
    }
    if (progress.final_head) {
      return unexpected(Failure{Stage::kBody, for_url("error reading response body", where)});
    }
    return unexpected(Failure{Stage::kSend, for_url("error sending request", where)});
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  Response response;
  response.status = static_cast<uint16_t>(status);
  response.fields = std::move(progress.fields);
  response.body = std::move(progress.body);
  return response;
}

}  // namespace murva::http
