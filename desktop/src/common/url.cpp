/*
 * Parses an address once with libcurl's URL API and copies what the program checks into a Url: the
 * rewritten whole address, the lower-cased scheme, the host and the numeric port. web_origin
 * builds on parse, keeping only http and https addresses with a host and reducing them to scheme,
 * host and port.
 */
#include "common/url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <memory>

#include "common/text.hpp"

namespace murva::url {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Nothing when libcurl has no such part or refuses it; otherwise a copy of its string, with
// libcurl's buffer freed on return.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK) return std::nullopt;
  std::unique_ptr<char, decltype(&curl_free)> owned(value, &curl_free);
  return std::string(value);
}

}  // namespace

bool Url::web() const {
  return (scheme == "http" || scheme == "https") && !host.empty();
}

std::string Url::origin() const {
  return scheme + "://" + text::ascii_lower(host) + ":" + std::to_string(port);
}

bool Url::loopback() const {
  // inet_pton reads only the plain forms; libcurl has already written other IPv4 forms plainly.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner = host.substr(1, host.size() - 2);
    in6_addr v6{};
    return inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  unsigned char v4[4];  // network order: the first byte is the first number
  // Any dotted-quad address whose first number is 127 counts; a host name fails inet_pton and is
  // not loopback.
  return inet_pton(AF_INET, host.c_str(), v4) == 1 && v4[0] == 127;
}

std::optional<Url> parse(std::string_view text) {
  // A NUL would end the C string handed to libcurl early, so libcurl would see less than the text
  // passed in.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  // CURLU_NON_SUPPORT_SCHEME lets schemes libcurl cannot fetch parse too; web() decides which may
  // be used.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, std::string(text).c_str(),
                              CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  std::optional<std::string> whole = part(handle.get(), CURLUPART_URL, 0);
  if (!whole) return std::nullopt;
  Url url;
  url.text = std::move(*whole);
  url.scheme = text::ascii_lower(part(handle.get(), CURLUPART_SCHEME, 0).value_or(""));
  url.host = part(handle.get(), CURLUPART_HOST, 0).value_or("");
  // libcurl has already refused a port outside 0-65535.
  const std::optional<std::string> port = part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (port) url.port = static_cast<uint16_t>(std::stoul(*port));
  return url;
}

std::optional<std::string> web_origin(std::string_view text) {
  const std::optional<Url> parsed = parse(text);
  if (!parsed || !parsed->web()) return std::nullopt;
  return parsed->origin();
}

}  // namespace murva::url
