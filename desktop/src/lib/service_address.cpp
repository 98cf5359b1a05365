/*
 * Decides where the page's requests may go by comparing origins read with url::web_origin.
 * check_service_url refuses a readable address on another origin. check_document_url lets such an
 * address through only on https. document_headers drops Authorization off the service.
 * redirect_rule binds one of the checks to the service address, so every redirect hop is checked
 * the same way. An address with no readable origin passes both checks.
 */
#include "lib/service_address.hpp"

#include <algorithm>
#include <optional>

#include "common/text.hpp"
#include "common/url.hpp"

namespace murva {

namespace {

bool same_origin(std::string_view url, std::string_view service_url) {
  const std::optional<std::string> origin = url::web_origin(url);
  const std::optional<std::string> service = url::web_origin(service_url);
  // Both origins must be readable: an unreadable service address makes every url count as foreign.
  return origin && service && *origin == *service;
}

}  // namespace

Result<void> check_service_url(std::string_view url, std::string_view service_url) {
  if (url::web_origin(url) && !same_origin(url, service_url)) {
    return unexpected("url is not on the service: " + std::string(url));
  }
  return {};
}

Result<void> check_document_url(std::string_view url, std::string_view service_url) {
  const std::optional<std::string> origin = url::web_origin(url);
  if (origin && !same_origin(url, service_url) && origin->rfind("https://", 0) != 0) {
    return unexpected("url is neither on the service nor https: " + std::string(url));
  }
  return {};
}

Headers document_headers(std::string_view url, std::string_view service_url, Headers headers) {
  // This also holds for a url whose origin cannot be read, so it loses Authorization as well.
  if (!same_origin(url, service_url)) {
    std::erase_if(headers,
                  [](const auto& field) { return text::iequals(field.first, "Authorization"); });
  }
  return headers;
}

namespace {

// A hop is let through when its address passes `check` against the service; a document's hop
// off the service also loses the page's Authorization.
http::RedirectRule redirect_rule(std::string service_url,
                                 Result<void> (*check)(std::string_view, std::string_view),
                                 bool document) {
  return [service = std::move(service_url), check, document](
             std::string_view url, const Headers& headers) -> Result<Headers> {
    if (auto checked = check(url, service); !checked) {
      return unexpected(std::move(checked.error()));
    }
    return document ? document_headers(url, service, headers) : headers;
  };
}

}  // namespace

http::RedirectRule service_redirects(std::string service_url) {
  return redirect_rule(std::move(service_url), check_service_url, false);
}

http::RedirectRule document_redirects(std::string service_url) {
  return redirect_rule(std::move(service_url), check_document_url, true);
}

}  // namespace murva
