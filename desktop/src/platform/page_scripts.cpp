#include "platform/page_scripts.hpp"

#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/navigation.hpp"
#include "platform_scripts.hpp"

namespace murva::platform {

namespace {

using Fill = std::pair<std::string_view, std::string_view>;

// The template with each placeholder replaced by its text; only the template is searched, so a
// text that happens to hold a placeholder's name stays as it is.
std::string filled(std::string_view script, std::initializer_list<Fill> fills) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = std::string_view::npos;
    const Fill* which = nullptr;
    for (const Fill& fill : fills) {
      size_t at = script.find(fill.first, pos);
      if (at < hit) {
        hit = at;
        which = &fill;
      }
    }
    if (which == nullptr) break;
    out.append(script.substr(pos, hit - pos)).append(which->second);
    pos = hit + which->first.size();
  }
  out.append(script.substr(pos));
  return out;
}

// The app's origin as the scripts' guards compare it: scheme and host, no path.
constexpr std::string_view kOrigin = kAppOrigin.substr(0, kAppOrigin.size() - 1);
constexpr std::string_view kOriginPlaceholder = "__MURVA_APP_ORIGIN__";

}  // namespace

std::string bridge_native_script_template() {
  return filled(scripts::kBridgeNative, {{kOriginPlaceholder, kOrigin}});
}

std::string bridge_page_script() {
  return filled(scripts::kBridgePage, {{kOriginPlaceholder, kOrigin}});
}

std::string with_bridge_secret(std::string script, std::string_view secret) {
  return filled(script, {{"__MURVA_BRIDGE_SECRET__", secret}});
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  std::string name =
      nlohmann::json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return filled(scripts::kEvent, {{kOriginPlaceholder, kOrigin},
                                  {"__MURVA_EVENT_NAME__", name},
                                  {"__MURVA_EVENT_PAYLOAD__", payload_json}});
}

std::string immediate_script() {
  return scripts::kImmediate;
}

std::string opener_script() {
  return scripts::kOpener;
}

}  // namespace murva::platform
