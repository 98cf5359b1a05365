// Scripts the framework's components inject into the top frame of the app's own pages.
#pragma once

#include <string>
#include <string_view>

namespace murva::platform {

// The script world of the bridge's native half: only scripts of ours run there.
inline constexpr const char* kBridgeWorld = "murva-bridge";

// The bridge's native half, run in kBridgeWorld; "__MURVA_BRIDGE_SECRET__" is replaced by the
// secret of a page load.
std::string bridge_native_script_template();

// The bridge's page half, __NATIVE__, run in the page's own world.
std::string bridge_page_script();

// A script of the page's with the secret of one page load in place of the placeholder.
std::string with_bridge_secret(std::string script, std::string_view secret);

// Hands an event to the listeners of whatever document the main frame holds when it runs: only
// a document of the app's origin, which always has the bridge, takes the payload.
std::string event_script(std::string_view event, std::string_view payload_json);

// setImmediate for the page (React's scheduler then posts no task through a message channel).
std::string immediate_script();

// The link opener's click rule.
std::string opener_script();

}  // namespace murva::platform
