// The text a page posts to the bridge: the secret of the page's load (a fixed number of
// characters, first), then the JSON array [command name, argument object]. The secret is
// compared before anything is parsed, so whoever lacks it costs the main thread nothing.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace murva::platform {

inline constexpr std::size_t kBridgeSecretLength = 64;  // hex digits of 32 random bytes

// The largest text a legitimate call sends: a 64 MiB file in Base64 (about 86 MiB) or a
// 64 MiB body whose JSON escaping doubles some of it, with room for the rest of the call.
inline constexpr std::size_t kMaxBridgeMessageBytes = std::size_t{160} << 20;

struct PageCall {
  std::string name;
  nlohmann::json args;  // always an object
};

// A fresh secret for one page load (libsodium must be initialised).
std::string new_bridge_secret();

// Absent when the text does not begin with `secret`: not the app's page, left unanswered.
// Otherwise the call, or the one text that rejects it (too large, unreadable, not a call).
std::optional<Result<PageCall>> read_bridge_message(std::string_view text, std::string_view secret);

// The text that answers a call: "1" and the result's JSON, or "0" and the rejection text as
// JSON (what the bridge script's settle reads).
std::string bridge_answer(bool ok, std::string payload);

}  // namespace murva::platform
