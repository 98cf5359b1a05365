// Desktop Google sign-in: authorization code with PKCE, caught on a loopback listener that ends
// at the redirect carrying the sign-in's own state.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/result.hpp"

namespace murva::oauth {

// What the page posts to the service's code exchange.
struct GoogleOauthResult {
  std::string code;           // percent-decoded authorization code
  std::string code_verifier;  // 86 characters, URL-safe Base64 without padding
  std::string redirect_uri;   // "http://127.0.0.1:<port>", not percent-encoded
};

// Opens the sign-in's start address in the user's browser, detached and never waited for. The
// browser is a seam so tests can play it; the start-up hands in the window backend's opener.
using BrowserLauncher = std::function<Result<void>(const std::string& url)>;

struct OauthFlowSettings {
  // Given the listener's own address ("http://127.0.0.1:<port>/"), which answers the user's
  // browser with a redirect to the authorization URL.
  BrowserLauncher launch_browser;
  std::chrono::milliseconds wait = std::chrono::seconds(300);  // for the browser's redirect
};

// GoogleOauthResult JSON ({"code","code_verifier","redirect_uri"}) or the failure text.
Result<std::string> google_oauth(const std::string& client_id, const std::string& scopes,
                                 const OauthFlowSettings& settings);

// The whole blocking flow: verifier, challenge and state, listener, browser, every start request
// sent on to Google, until the redirect back with the state.
Result<GoogleOauthResult> run_google_oauth(const std::string& client_id, const std::string& scopes,
                                           const OauthFlowSettings& settings);

// Compact JSON with the keys in the order code, code_verifier, redirect_uri.
Result<std::string> write_google_oauth_result(const GoogleOauthResult& result);

}  // namespace murva::oauth
