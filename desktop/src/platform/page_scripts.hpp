// Scripts the framework's components inject into the top frame of the app's own pages.
#pragma once

#include <string>

namespace murva::platform {

// The __NATIVE__ bridge; "__MURVA_BRIDGE_SECRET__" is replaced by the secret of a page load.
std::string bridge_script_template();

// The link opener's click rule.
std::string opener_script();

}  // namespace murva::platform
