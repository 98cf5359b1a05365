// Where the page's request commands may go: the service the program is built for, and, for
// documents, any https address. Addresses are read with libcurl's URL parser, the one the
// request itself goes by, so what is checked is where the request would connect.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "lib/http_client.hpp"

namespace murva {

// The service's base address, managed by the application (the page's commands read it).
struct ServiceAddress {
  std::string url;
};

// api_fetch and api_multipart reach the service alone: another origin is refused before any
// connection. An address that cannot be read passes, for the request to fail with its own text
// (it connects nowhere).
Result<void> check_service_url(std::string_view url, std::string_view service_url);

// api_fetch_binary: documents may live elsewhere, but only on https.
Result<void> check_document_url(std::string_view url, std::string_view service_url);

// The headers for a document: the page's Authorization goes to the service alone.
Headers document_headers(std::string_view url, std::string_view service_url, Headers headers);

// The same rules for every address a redirect leads to: api_fetch and api_multipart stay on the
// service; a document may move to https, where the headers lose the page's Authorization.
http::RedirectRule service_redirects(std::string service_url);
http::RedirectRule document_redirects(std::string service_url);

}  // namespace murva
