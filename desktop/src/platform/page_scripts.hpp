// Scripts the framework's components inject into the top frame of the app's own pages.
#pragma once

#include <string>

namespace murva::platform {

// The script world of the bridge's native half: only scripts of ours run there.
inline constexpr const char* kBridgeWorld = "murva-bridge";

// The bridge's native half, run in kBridgeWorld; "__MURVA_BRIDGE_SECRET__" is replaced by the
// secret of a page load.
std::string bridge_native_script_template();

// The bridge's page half, __NATIVE__, run in the page's own world.
std::string bridge_page_script();

// The link opener's click rule.
std::string opener_script();

}  // namespace murva::platform
