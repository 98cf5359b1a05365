// Every request of the program takes the one proxy decision the web view takes: the page's
// request commands, the update's downloads and the agent's service requests, each against a
// loopback service, a loopback proxy named by the desktop and one named by the environment, all
// three recording what reaches them. The desktop's settings are GIO's in-memory backend, so
// nothing of the machine's is read or changed. GIO picks its resolver once per process, so the
// program runs twice (proxy_decision_test.cmake): on a desktop with settings (GNOME's, mode
// "none" being its "direct") and, with MURVA_TEST_DESKTOP=none, on one without any, where the
// system's resolver applies the environment's rules.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "api_test_server.hpp"
#include "lib/api_commands.hpp"
#include "update/download.hpp"
#include "worker/protocol.hpp"

namespace {

using apitest::RawServer;
using apitest::reply;

bool without_desktop() {
  const char* desktop = std::getenv("MURVA_TEST_DESKTOP");
  return desktop != nullptr && std::string(desktop) == "none";
}

// Before GIO picks its proxy resolver.
const bool kDesktop = [] {
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                           "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "XDG_CURRENT_DESKTOP",
                           "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION"}) {
    unsetenv(name);
  }
  if (!without_desktop()) setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  return setenv("GSETTINGS_BACKEND", "memory", 1) == 0;
}();

bool desktop_schema_installed() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source != nullptr ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE)
                        : nullptr;
  if (schema != nullptr) g_settings_schema_unref(schema);
  return schema != nullptr;
}

// The desktop's mode, with its HTTP proxy on `port` and no exception (loopback included).
void set_desktop_proxy(const char* mode, int port) {
  GSettings* proxy = g_settings_new("org.gnome.system.proxy");
  GSettings* http = g_settings_new("org.gnome.system.proxy.http");
  g_settings_set_string(http, "host", "127.0.0.1");
  g_settings_set_int(http, "port", port);
  const char* none[] = {nullptr};
  g_settings_set_strv(proxy, "ignore-hosts", none);
  g_settings_set_string(proxy, "mode", mode);
  g_object_unref(http);
  g_object_unref(proxy);
}

// Each kind of request the program makes, sent to the service's base address; what it answers
// does not matter here, only where it went.
std::vector<std::pair<const char*, std::function<void(const std::string&)>>> requests() {
  return {
      {"api_fetch",
       [](const std::string& base) {
         (void)murva::api_fetch({"GET", base + "/api/me", {}, std::nullopt});
       }},
      {"api_fetch_binary",
       [](const std::string& base) { (void)murva::api_fetch_binary(base + "/file", {}); }},
      {"api_multipart",
       [](const std::string& base) {
         (void)murva::api_multipart({"POST", base + "/upload", {}, {murva::TextPart{"a", "b"}}});
       }},
      {"update download",
       [](const std::string& base) {
         (void)murva::update::http_get(base + "/latest.json", 1024, std::chrono::seconds(10));
       }},
      {"agent service request",
       [](const std::string& base) { (void)murva::worker::fetch_binding(base, "token"); }},
  };
}

TEST(ProxyDecision, EveryRequestGoesWhereTheSystemSays) {
  if (!without_desktop() && !desktop_schema_installed()) {
    GTEST_SKIP() << "the desktop's proxy schema is not installed";
  }
  RawServer service([](const std::string&, size_t) { return reply(200, "{}"); });
  RawServer desktop_proxy([](const std::string&, size_t) { return reply(200, "{}"); });
  RawServer environment_proxy([](const std::string&, size_t) { return reply(200, "{}"); });
  enum class Reached { kService, kDesktopProxy, kEnvironmentProxy };

  const struct {
    const char* desktop;  // GNOME's mode, or nullptr for no desktop settings at all
    bool environment;     // http_proxy names the environment's proxy
    Reached reached;
  } cases[] = {
      // "none" is the desktop's "direct": it outranks the environment, as in the web view.
      {"none", false, Reached::kService},        {"none", true, Reached::kService},
      {"manual", false, Reached::kDesktopProxy}, {"manual", true, Reached::kDesktopProxy},
      {nullptr, false, Reached::kService},       {nullptr, true, Reached::kEnvironmentProxy},
  };
  const std::string base = service.url("");
  for (const auto& c : cases) {
    if ((c.desktop == nullptr) != without_desktop()) continue;
    if (c.desktop != nullptr) set_desktop_proxy(c.desktop, desktop_proxy.port());
    if (c.environment) setenv("http_proxy", environment_proxy.url("").c_str(), 1);
    for (const auto& [name, send] : requests()) {
      SCOPED_TRACE(std::string(name) + ", desktop " + (c.desktop ? c.desktop : "(no settings)") +
                   ", environment " + (c.environment ? "set" : "unset"));
      const size_t before[] = {service.requests().size(), desktop_proxy.requests().size(),
                               environment_proxy.requests().size()};
      send(base);
      const size_t after[] = {service.requests().size(), desktop_proxy.requests().size(),
                              environment_proxy.requests().size()};
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(after[i] - before[i], i == static_cast<size_t>(c.reached) ? 1u : 0u)
            << "server " << i;
      }
      if (c.reached != Reached::kService) {
        const RawServer& proxy =
            c.reached == Reached::kDesktopProxy ? desktop_proxy : environment_proxy;
        // A proxy is asked for the absolute address.
        ASSERT_FALSE(proxy.requests().empty());
        EXPECT_NE(proxy.requests().back().find(" " + base + "/"), std::string::npos)
            << proxy.requests().back();
      }
    }
    unsetenv("http_proxy");
  }
}

}  // namespace
