// Which addresses the request commands reach: the rules, then the commands refusing before any
// connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "api_test_server.hpp"
#include "lib/service_address.hpp"

namespace {

using apitest::RawServer;
using apitest::reply;
using nlohmann::json;

const bool kNoProxy = [] { return setenv("no_proxy", "127.0.0.1", 1) == 0; }();

constexpr const char* kService = "http://127.0.0.1:8787";

TEST(ServiceAddress, RequestsGoToTheServiceAlone) {
  struct Case {
    const char* url;
    bool on_service;
  };
  for (const Case& c :
       {Case{"http://127.0.0.1:8787/api/auth/login", true},
        Case{"http://user:pw@127.0.0.1:8787/x", true}, Case{"http://127.0.0.1:8788/api/me", false},
        Case{"https://127.0.0.1:8787/api/me", false}, Case{"http://localhost:8787/api/me", false},
        Case{"http://127.0.0.1:8787@other.example/", false},
        Case{"http://other.example/?http://127.0.0.1:8787/", false},
        Case{"https://www.googleapis.com/drive/v3/files", false}}) {
    auto checked = murva::check_service_url(c.url, kService);
    EXPECT_EQ(checked.has_value(), c.on_service) << c.url;
    if (!checked) {
      EXPECT_EQ(checked.error(), std::string("url is not on the service: ") + c.url);
    }
  }
  // Unreadable addresses are left to the request, which fails them without connecting.
  EXPECT_TRUE(murva::check_service_url("ftp://other.example/", kService));
  // With no service known, nothing is on it.
  EXPECT_FALSE(murva::check_service_url("http://127.0.0.1:8787/", ""));
}

TEST(ServiceAddress, DocumentsComeFromTheServiceOrHttpsAndOnlyTheServiceSeesTheBearer) {
  EXPECT_TRUE(murva::check_document_url("http://127.0.0.1:8787/samples/a.pdf", kService));
  EXPECT_TRUE(murva::check_document_url("https://files.example/a.pdf", kService));
  auto plain = murva::check_document_url("http://files.example/a.pdf", kService);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "url is neither on the service nor https: http://files.example/a.pdf");

  const murva::Headers page = {
      {"authorization", "Bearer t"}, {"Accept", "*/*"}, {"AUTHORIZATION", "Bearer u"}};
  EXPECT_EQ(murva::document_headers("http://127.0.0.1:8787/a.pdf", kService, page), page);
  EXPECT_EQ(murva::document_headers("https://files.example/a.pdf", kService, page),
            (murva::Headers{{"Accept", "*/*"}}));
}

// The rules a redirect's target is held to, whatever hop of the chain it is.
TEST(ServiceAddress, RedirectTargetsMeetTheFirstAddressesRule) {
  const murva::Headers page = {{"Authorization", "Bearer t"}, {"Accept", "*/*"}};
  const murva::Headers off_service = {{"Accept", "*/*"}};
  struct Case {
    const char* url;
    bool service_allows;
    std::optional<murva::Headers> document;  // the document's headers there; absent: refused
  };
  const Case cases[] = {
      {"http://127.0.0.1:8787/samples/a.pdf", true, page},
      {"https://files.example/a.pdf", false, off_service},
      {"https://127.0.0.1:8787/a.pdf", false, off_service},
      {"http://files.example/a.pdf", false, std::nullopt},   // https storage to plain http
      {"http://127.0.0.1:8788/a.pdf", false, std::nullopt},  // another loopback service
      {"http://[::1]:8787/a.pdf", false, std::nullopt},
  };
  const murva::http::RedirectRule service = murva::service_redirects(kService);
  const murva::http::RedirectRule document = murva::document_redirects(kService);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto to_service = service(c.url, page);
    EXPECT_EQ(to_service.has_value(), c.service_allows);
    if (to_service) {
      EXPECT_EQ(*to_service, page);
    }
    auto to_document = document(c.url, page);
    EXPECT_EQ(to_document.has_value(), c.document.has_value());
    if (to_document && c.document) {
      EXPECT_EQ(*to_document, *c.document);
    }
    if (!to_document) {
      EXPECT_EQ(to_document.error(),
                std::string("url is neither on the service nor https: ") + c.url);
    }
  }
}

TEST(ServiceAddress, TheCommandsRefuseAnotherOriginBeforeConnecting) {
  RawServer elsewhere([](const std::string&, size_t) { return reply(200, "x"); });
  const json headers = {{"Authorization", "Bearer t"}};
  const std::string url = elsewhere.url("/api/me");
  struct Case {
    const char* command;
    json args;
    std::string text;
  };
  const Case cases[] = {
      {"api_fetch",
       {{"method", "GET"}, {"url", url}, {"headers", headers}},
       "url is not on the service: " + url},
      {"api_multipart",
       {{"method", "POST"}, {"url", url}, {"headers", headers}, {"parts", json::array()}},
       "url is not on the service: " + url},
      {"api_fetch_binary",
       {{"url", url}, {"headers", headers}},
       "url is neither on the service nor https: " + url},
  };
  for (const Case& c : cases) {
    auto answer = apitest::invoke(c.command, c.args, kService);
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.payload, c.text) << c.command;
  }
  EXPECT_EQ(elsewhere.connections(), 0U);

  // On the service's own origin the document request carries the page's bearer.
  auto answer =
      apitest::invoke("api_fetch_binary", {{"url", url}, {"headers", headers}}, elsewhere.url(""));
  ASSERT_TRUE(answer.ok) << answer.payload;
  ASSERT_EQ(elsewhere.requests().size(), 1U);
  EXPECT_THAT(elsewhere.requests()[0], ::testing::HasSubstr("\r\nAuthorization: Bearer t\r\n"));
}

}  // namespace
