/*
 * Performs the update's bounded GETs with libcurl. The address has to pass the same allowed rule
 * as update_url_allowed. Redirects may lead to https only, and the proxies come from the
 * platform's system lookup. Size is capped both by the announced length and by the body counter,
 * and a stall ends the transfer through curl's low-speed limit. Failures come back as text. A
 * completed transfer returns its status code and body whatever that status is.
 */
#include "update/download.hpp"

#include <optional>

#include "common/curl.hpp"
#include "common/url.hpp"
#include "platform/system_proxy.hpp"

namespace murva::update {

namespace {

// https to any address that web() accepts; plain http only when loopback() holds for the host.
bool allowed(const url::Url& url) {
  return url.web() && (url.scheme == "https" || (url.scheme == "http" && url.loopback()));
}

}  // namespace

bool update_url_allowed(std::string_view url) {
  const std::optional<url::Url> parsed = url::parse(url);
  return parsed && allowed(*parsed);
}

Result<HttpAnswer> http_get(const std::string& url, std::size_t limit, std::chrono::seconds stall) {
  const std::optional<url::Url> parsed = url::parse(url);
  if (!parsed || !allowed(*parsed)) {
    return unexpected("refused address (https, or http to loopback): " + url);
  }
  curl::Transfer transfer;
  transfer.body.limit = limit;
  curl::Easy easy = curl::start(parsed->text, std::chrono::seconds(30), transfer);
  if (!easy) return unexpected(std::string("no HTTP client"));
  CURL* h = easy.get();
  // A redirect may not lead back to plain http, loopback included.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl::use_system_proxies(h, platform::system_proxies(parsed->text));
  // Less than 1 byte a second, averaged over `stall` seconds, aborts the transfer: with stall 60,
  // a server that falls silent after its headers is dropped after about a minute.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall.count()));
  // An announced length over the limit ends the transfer before the body.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  const CURLcode rc = curl_easy_perform(h);
  // Checked before the generic error, so a body that overran the limit reports its size rather
  // than curl's own text.
  if (transfer.body.over_limit || rc == CURLE_FILESIZE_EXCEEDED) {
    return unexpected(url + ": larger than " + std::to_string(limit) + " bytes");
  }
  // Any other curl failure returns curl's description of the code.
  if (rc != CURLE_OK) return unexpected(std::string(curl_easy_strerror(rc)));
  HttpAnswer answer;
  // The status code is recorded but not judged here: a 404 with a body is still a successful
  // result, so callers have to check it.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(transfer.body.bytes);
  return answer;
}

}  // namespace murva::update
