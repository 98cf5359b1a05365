/*
 * Hands an address to the desktop's default handler through GIO, and turns a failed launch into an
 * error result that carries GLib's message.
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

}  // namespace murva::platform
