// Build-time application context: configuration, capability and the embedded web files.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murva::platform {

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // start page, relative to the app's own origin
  int width = 800;
  int height = 600;
  std::string background;  // CSS colour behind the page (window and view), seen before it draws
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // minisign public key, the Base64 line
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the web view's data folder
  // The web view's languages, the first one's conventions first: the page's navigator.language
  // and what WebKit's own controls (the date field's order) follow. The system's when empty.
  std::vector<std::string> languages;
  std::vector<WindowConfig> windows;
  std::optional<std::string> csp;  // no policy header when absent
  bool global_bridge = false;      // inject __NATIVE__ into the pages
  UpdaterConfig updater;
  std::vector<std::string> bundle_icons;
};

// Which of the framework's own page commands the window may use.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;  // e.g. "core:default", "opener:default"
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
};

// One file of the web root, stored Brotli-compressed.
struct EmbeddedFile {
  std::string_view path;  // "/ui/data.jsx"
  std::string_view compressed;
  std::size_t size = 0;  // decompressed size
};

struct AppContext {
  AppConfig config;
  Capability capability;
  PackageInfo package;
  std::vector<std::string> page_scripts;  // run at document start in the top frame
  // The bridge's native half (empty without the bridge): at document start in the top frame,
  // in the bridge's own script world, with the load's secret in place of its mark.
  std::string bridge_script;
  std::span<const EmbeddedFile> assets;
  std::string_view window_icon_png;  // 32x32 RGBA
};

}  // namespace murva::platform
