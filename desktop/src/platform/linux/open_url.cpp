/*
 * Hands an address to another program through GIO: either the system's handler for its scheme, or
 * the program registered for https, which falls back to the first when none is set. A failure
 * comes back as GError's message.
 */
#include "platform/open_url.hpp"

#include <gio/gio.h>

namespace murva::platform {

Result<void> open_with_default_handler(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string text = error != nullptr ? error->message : "no handler for the address";
  g_clear_error(&error);
  return unexpected(std::move(text));
}

Result<void> open_in_web_browser(const std::string& url) {
  GAppInfo* browser = g_app_info_get_default_for_uri_scheme("https");
  if (browser == nullptr) return open_with_default_handler(url);
  // A one-node list on the stack holding the address, which stays alive through the launch call.
  GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
  GError* error = nullptr;
  const bool launched = g_app_info_launch_uris(browser, &uris, nullptr, &error);
  g_object_unref(browser);
  if (launched) return {};
  std::string text = error != nullptr ? error->message : "the web browser could not be started";
  g_clear_error(&error);
  return unexpected(std::move(text));
}

}  // namespace murva::platform
