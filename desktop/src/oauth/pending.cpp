// Placeholder until the desktop sign-in lands.
#include "oauth/google_oauth.hpp"

namespace murva::oauth {
Result<std::string> google_oauth(const std::string&, const std::string&) { return unexpected(std::string("google_oauth is not built yet")); }
}  // namespace murva::oauth
