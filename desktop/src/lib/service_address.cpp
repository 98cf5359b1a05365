#include "lib/service_address.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "lib/http_client.hpp"

namespace murva {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK) return std::nullopt;
  std::string text = value;
  curl_free(value);
  return text;
}

bool same_origin(std::string_view url, std::string_view service_url) {
  const std::optional<std::string> origin = url_origin(url);
  const std::optional<std::string> service = url_origin(service_url);
  return origin && service && *origin == *service;
}

}  // namespace

std::optional<std::string> url_origin(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(),
                              CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto scheme = part(parsed.get(), CURLUPART_SCHEME, 0);
  const auto host = part(parsed.get(), CURLUPART_HOST, 0);
  const auto port = part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || host->empty()) return std::nullopt;
  const std::string lower = http::ascii_lower(*scheme);
  if (lower != "http" && lower != "https") return std::nullopt;
  return lower + "://" + http::ascii_lower(*host) + ":" + *port;
}

Result<void> check_service_url(std::string_view url, std::string_view service_url) {
  if (url_origin(url) && !same_origin(url, service_url)) {
    return unexpected("url is not on the service: " + std::string(url));
  }
  return {};
}

Result<void> check_document_url(std::string_view url, std::string_view service_url) {
  const std::optional<std::string> origin = url_origin(url);
  if (origin && !same_origin(url, service_url) && origin->rfind("https://", 0) != 0) {
    return unexpected("url is neither on the service nor https: " + std::string(url));
  }
  return {};
}

Headers document_headers(std::string_view url, std::string_view service_url, Headers headers) {
  if (!same_origin(url, service_url)) {
    std::erase_if(headers, [](const auto& field) {
      return http::iequals(field.first, "Authorization");
    });
  }
  return headers;
}

}  // namespace murva
