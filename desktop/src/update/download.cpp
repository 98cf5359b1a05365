#include "update/download.hpp"

#include <arpa/inet.h>

#include <memory>

#include "common/curl.hpp"

namespace murva::update {

namespace {

struct UrlCheck {
  bool allowed = false;
  bool loopback = false;
};

bool loopback_host(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

UrlCheck check_url(std::string_view url) {
  struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed ||
      curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return {};
  }
  auto part = [&](CURLUPart which) -> std::string {
    char* value = nullptr;
    if (curl_url_get(parsed.get(), which, &value, 0) != CURLUE_OK) return {};
    std::string text = value;
    curl_free(value);
    return text;
  };
  const std::string scheme = part(CURLUPART_SCHEME);
  const std::string host = part(CURLUPART_HOST);
  if (host.empty()) return {};
  const bool loopback = loopback_host(host);
  return {scheme == "https" || (scheme == "http" && loopback), loopback};
}

}  // namespace

bool update_url_allowed(std::string_view url) {
  return check_url(url).allowed;
}

Result<HttpAnswer> http_get(const std::string& url, std::size_t limit, std::chrono::seconds stall) {
  const UrlCheck check = check_url(url);
  if (!check.allowed) return unexpected("refused address (https, or http to loopback): " + url);
  curl::Easy easy = curl::make_easy();
  if (!easy) return unexpected(std::string("no HTTP client"));
  CURL* h = easy.get();
  curl::BoundedBody body{.limit = limit};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl::restrict_to_http(h);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (check.loopback) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall.count()));
  // An announced length over the limit ends the transfer before the body.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curl::write_bounded);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(h);
  if (body.over_limit || rc == CURLE_FILESIZE_EXCEEDED) {
    return unexpected(url + ": larger than " + std::to_string(limit) + " bytes");
  }
  if (rc != CURLE_OK) return unexpected(std::string(curl_easy_strerror(rc)));
  HttpAnswer answer;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(body.bytes);
  return answer;
}

}  // namespace murva::update
