// Which addresses the window may show, open elsewhere, or nowhere.
#pragma once

#include <string_view>

namespace murva::platform {

inline constexpr std::string_view kAppOrigin = "murva://localhost/";

// The app's own origin: the only thing the window's main frame shows.
bool is_app_address(std::string_view uri);

// What a subframe (and a popup) may load: the app's origin, object URLs, blank pages.
bool frame_may_load(std::string_view uri);

// Web, mail and phone addresses, which a user's click hands to the system's handler.
bool opens_externally(std::string_view uri);

// Media types a document may be shown as in a window of its own (the page frames the same
// ones with scripts allowed): none of them carries script. Parameters and case play no part.
bool is_inert_document_type(std::string_view mime);

}  // namespace murva::platform
