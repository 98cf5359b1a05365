// Desktop Google sign-in: authorization code with PKCE, caught on a one-shot loopback listener.
#pragma once

#include <string>

#include "common/result.hpp"

namespace murva::oauth {

// GoogleOauthResult JSON ({"code","code_verifier","redirect_uri"}) or the failure text.
Result<std::string> google_oauth(const std::string& client_id, const std::string& scopes);

}  // namespace murva::oauth
