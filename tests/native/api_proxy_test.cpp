// The request commands take the desktop's proxy settings: the desktop's own settings (GIO's
// in-memory settings backend here, so nothing of the machine's is read or changed) decide
// between a loopback proxy that records what reaches it and the service itself.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "api_test_server.hpp"
#include "common/base64.hpp"
#include "common/curl.hpp"
#include "lib/api_commands.hpp"

namespace {

using apitest::RawServer;
using apitest::reply;
using ::testing::StartsWith;

// Before GIO picks its proxy resolver: the desktop's settings, held in memory.
const bool kDesktop = [] {
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                           "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
    unsetenv(name);
  }
  return setenv("GSETTINGS_BACKEND", "memory", 1) == 0 &&
         setenv("XDG_CURRENT_DESKTOP", "GNOME", 1) == 0;
}();

// The desktop's proxy settings: mode "none" or "manual" with an HTTP proxy on `port`.
void set_desktop_proxy(const char* mode, int port, std::vector<const char*> ignore_hosts) {
  GSettings* proxy = g_settings_new("org.gnome.system.proxy");
  GSettings* http = g_settings_new("org.gnome.system.proxy.http");
  g_settings_set_string(http, "host", "127.0.0.1");
  g_settings_set_int(http, "port", port);
  ignore_hosts.push_back(nullptr);
  g_settings_set_strv(proxy, "ignore-hosts", ignore_hosts.data());
  g_settings_set_string(proxy, "mode", mode);
  g_object_unref(http);
  g_object_unref(proxy);
}

bool desktop_schema_installed() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source != nullptr ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE)
                        : nullptr;
  if (schema != nullptr) g_settings_schema_unref(schema);
  return schema != nullptr;
}

// Each command's request, and the body the page gets back from it.
std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> commands() {
  auto body = [](const murva::Result<std::string>& result, const char* key) -> std::string {
    if (!result) return "(failed) " + result.error();
    auto bytes = murva::decode_base64(nlohmann::json::parse(*result)[key].get<std::string>());
    return bytes ? *bytes : "(not Base64)";
  };
  return {
      {"api_fetch",
       [body](const std::string& url) {
         return body(murva::api_fetch({"GET", url, {}, std::nullopt}), "body_b64");
       }},
      {"api_fetch_binary",
       [body](const std::string& url) {
         return body(murva::api_fetch_binary(url, {}), "data_b64");
       }},
      {"api_multipart",
       [body](const std::string& url) {
         return body(murva::api_multipart({"POST", url, {}, {murva::TextPart{"a", "b"}}}),
                     "body_b64");
       }},
  };
}

TEST(ApiProxy, TheDesktopsSettingsChooseTheProxyForEveryRequestCommand) {
  if (!desktop_schema_installed()) GTEST_SKIP() << "the desktop's proxy schema is not installed";
  RawServer proxy([](const std::string&, size_t) { return reply(200, "via proxy"); });
  RawServer service([](const std::string&, size_t) { return reply(200, "direct"); });
  const std::string address = service.url("/api/me");

  const struct {
    const char* name;
    const char* mode;
    std::vector<const char*> ignore_hosts;
    const char* no_proxy;  // the environment's, which the desktop's answer outranks
    const char* reached;
  } cases[] = {
      {"manual proxy", "manual", {}, nullptr, "via proxy"},
      {"manual proxy, the environment excepting the host", "manual", {}, "127.0.0.1", "via proxy"},
      {"the desktop excepting the host", "manual", {"127.0.0.0/8"}, nullptr, "direct"},
      {"no proxy", "none", {}, nullptr, "direct"},
  };
  size_t proxied = 0;
  for (const auto& c : cases) {
    set_desktop_proxy(c.mode, proxy.port(), c.ignore_hosts);
    if (c.no_proxy != nullptr) setenv("no_proxy", c.no_proxy, 1);
    for (const auto& [command, run] : commands()) {
      SCOPED_TRACE(std::string(c.name) + ", " + command);
      EXPECT_EQ(run(address), c.reached);
      if (std::string(c.reached) == "via proxy") {
        // The proxy is asked for the absolute address, as an HTTP proxy is.
        ASSERT_EQ(proxy.requests().size(), ++proxied);
        EXPECT_THAT(proxy.requests().back(), ::testing::HasSubstr(" " + address + " HTTP/1.1\r\n"));
      }
    }
    unsetenv("no_proxy");
  }
  EXPECT_EQ(proxy.requests().size(), proxied);
  EXPECT_EQ(service.requests().size(), 2 * commands().size());
  for (const std::string& request : proxy.requests()) {
    EXPECT_THAT(request, ::testing::AnyOf(StartsWith("GET "), StartsWith("POST ")));
  }
}

TEST(ApiProxy, TheSystemsKindsInLibcurlsTerms) {
  using V = std::vector<std::string>;
  const struct {
    V proxies;
    std::optional<std::string> curl;
  } cases[] = {
      {{}, std::nullopt},
      // Direct whatever the environment says, as the web view goes.
      {{"direct://"}, ""},
      {{"http://us%20er:p%40ss@127.0.0.1:3128"}, "http://us%20er:p%40ss@127.0.0.1:3128"},
      {{"https://proxy.example:443"}, "https://proxy.example:443"},
      // The desktop's SOCKS proxy: the name travels to the proxy, as GIO's own client sends it.
      {{"socks5://h:1080", "socks4a://h:1080", "socks4://h:1080"}, "socks5h://h:1080"},
      {{"socks4a://h:1080"}, "socks4a://h:1080"},
      {{"socks4://h:1080"}, "socks4://h:1080"},
      {{"ftp://h:21", "http://h:8080"}, "http://h:8080"},
      {{"ftp://h:21", "direct://", "http://h:8080"}, ""},
      {{"not a uri"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(murva::curl::proxy_option(c.proxies), c.curl) << ::testing::PrintToString(c.proxies);
  }
}

}  // namespace
