/*
 * Asks GIO's default proxy resolver about url, blocking, and copies the NULL-terminated list it
 * returns into a vector before freeing it; on failure the error is dropped and the vector stays
 * empty.
 */
#include "platform/system_proxy.hpp"

#include <gio/gio.h>

namespace murva::platform {

std::vector<std::string> system_proxies(const std::string& url) {
  std::vector<std::string> proxies;
  GError* error = nullptr;
  gchar** found =
      g_proxy_resolver_lookup(g_proxy_resolver_get_default(), url.c_str(), nullptr, &error);
  if (found == nullptr) {
    g_clear_error(&error);
    return proxies;
  }
  for (gchar** p = found; *p != nullptr; ++p) proxies.emplace_back(*p);
  g_strfreev(found);
  return proxies;
}

}  // namespace murva::platform
