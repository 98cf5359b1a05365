#include "config/app_context.hpp"

#include "build_settings.hpp"
#include "platform/page_scripts.hpp"
#ifdef MURVA_LOAD_PROBE
#include "page_probe.hpp"
#endif

namespace murva::config {

platform::AppContext build_app_context() {
  platform::AppContext ctx;
  platform::AppConfig& c = ctx.config;
  c.product_name = kProductName;
  c.version = build::kVersion;
  c.identifier = kIdentifier;
  // The finance team works in Indian English: day before month, lakh grouping.
  c.languages = {"en-IN"};
  c.windows.push_back({.label = "main",
                       .title = "Murva AI",
                       .url = "index.html",
                       .width = 1280,
                       .height = 800,
                       // The page's own background (body in ui/styles.css), so the window
                       // shows no other colour while the page starts.
                       .background = "#1b1b1c"});
  c.csp = std::nullopt;
  c.global_bridge = true;
  c.updater.endpoints = {build::kUpdateFeed};
  c.updater.pubkey = build::kUpdatePublicKey;
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};

  // The page uses two grants: listening to "murva://presence" and the link opener's open.
  ctx.capability = {.identifier = "default",
                    .windows = {"main"},
                    .permissions = {"core:default", "opener:default"}};
  ctx.package = {.name = "Murva",
                 .version = build::kVersion,
                 .authors = "you",
                 .description = "A desktop app"};
  ctx.page_scripts.push_back(platform::immediate_script());
  if (c.global_bridge) {
    ctx.bridge_script = platform::bridge_native_script_template();
    ctx.page_scripts.push_back(platform::bridge_page_script());
  }
  ctx.page_scripts.push_back(platform::opener_script());
#ifdef MURVA_LOAD_PROBE
  ctx.page_scripts.push_back(build::kPageProbe);
#endif
  ctx.assets = embedded_files();
  ctx.window_icon_png = embedded_window_icon();
  return ctx;
}

platform::AppContext forward_to_app_context() {
  return build_app_context();
}

}  // namespace murva::config
