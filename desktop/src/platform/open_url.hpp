// Opening an address with the user's default handler (the system browser for web addresses).
#pragma once

#include <string>

#include "common/result.hpp"

namespace murva::platform {

// Hands the address to the desktop's default handler, never through a shell (each operating
// system has its own: platform/linux/open_url.cpp). Returns once the handler was started; it is
// not waited for.
Result<void> open_with_default_handler(const std::string& url);

// Hands the address to the application that opens https addresses: the sign-in's start address
// is plain http on the loopback, and the browser it needs is the one the user signs in to Google
// with. The default handler for the address when no such application is set.
Result<void> open_in_web_browser(const std::string& url);

}  // namespace murva::platform
