// The proxies the desktop's settings name for an address: the system's proxy configuration
// (the desktop's own settings and the proxy environment variables), as the web view follows it.
#pragma once

#include <string>
#include <vector>

namespace murva::platform {

// The proxies to try for `url`, best first, as URIs: "direct://" for none, otherwise
// "kind://[user:password@]host:port" with kind http, https, socks4, socks4a or socks5. Empty
// when the settings cannot be read. Blocks while the settings are worked out (a proxy
// auto-configuration script may run); each operating system has its own
// (platform/linux/system_proxy.cpp).
std::vector<std::string> system_proxies(const std::string& url);

}  // namespace murva::platform
