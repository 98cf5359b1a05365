// Opening an address with the user's default handler (the system browser for web addresses).
#pragma once

#include <string>

#include "common/result.hpp"

namespace murva::platform {

// Hands the address to the desktop's default handler, never through a shell (each window
// backend has its own: platform/gtk/open_url.cpp). Returns once the handler was started; it is
// not waited for.
Result<void> open_with_default_handler(const std::string& url);

// Hands the address to the application that opens https addresses (the sign-in's forwarding
// page is a local file, which the desktop might otherwise open in an editor); the default
// handler for the address when no such application is set.
Result<void> open_in_web_browser(const std::string& url);

}  // namespace murva::platform
