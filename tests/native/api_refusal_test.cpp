// A failed send names the causes a user can mend at the end of its text, for the page to word:
// a proxy that asks for a password, a certificate refused. Anything else keeps the plain text.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "api_test_server.hpp"
#include "lib/api_commands.hpp"
#include "lib/http_client.hpp"

namespace {

using apitest::RawServer;
using apitest::reply;

// No proxy of the desktop's (GIO's in-memory settings say none), so libcurl takes the
// environment's, which the test sets.
const bool kNoDesktopProxy = [] {
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                           "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
    unsetenv(name);
  }
  return setenv("GSETTINGS_BACKEND", "memory", 1) == 0;
}();

TEST(ApiRefusal, TheCausesNamedFromLibcurlsCodeAndTheTunnelsStatus) {
  const struct {
    CURLcode code;
    long connect_status;
    const char* cause;
  } cases[] = {
      {CURLE_RECV_ERROR, 407, ": proxy authentication required"},
      {CURLE_COULDNT_CONNECT, 407, ": proxy authentication required"},
      {CURLE_PEER_FAILED_VERIFICATION, 0, ": certificate refused"},
      {CURLE_RECV_ERROR, 403, ""},
      {CURLE_COULDNT_CONNECT, 0, ""},
      {CURLE_SSL_CONNECT_ERROR, 0, ""},
      {CURLE_OPERATION_TIMEDOUT, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(murva::http::send_failure_cause(c.code, c.connect_status), c.cause)
        << curl_easy_strerror(c.code) << ", CONNECT answered " << c.connect_status;
  }
}

TEST(ApiRefusal, AProxyThatAsksForAPasswordIsNamedAsSuch) {
  ASSERT_TRUE(kNoDesktopProxy);
  RawServer proxy([](const std::string&, size_t) {
    return reply(407, "", {"Proxy-Authenticate: Basic realm=\"office\""});
  });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  setenv("https_proxy", proxy_url.c_str(), 1);
  setenv("http_proxy", proxy_url.c_str(), 1);
  // Through the tunnel of an HTTPS address the refusal is a failure; the name goes to the proxy
  // only, nothing is looked up here.
  const std::string tunnelled = "https://service.invalid/api/me";
  const auto failed = murva::api_fetch({"GET", tunnelled, {}, std::nullopt});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "error sending request for url (" + tunnelled + "): proxy authentication required");
  // Asked for a plain address, the proxy's refusal is an answer that carries its status.
  const auto answered =
      murva::api_fetch({"GET", "http://service.invalid/api/me", {}, std::nullopt});
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_NE(answered->find("\"status\":407"), std::string::npos) << *answered;
  unsetenv("https_proxy");
  unsetenv("http_proxy");
}

}  // namespace
