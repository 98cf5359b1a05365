// The background agent: one cycle every 1.5 s for the life of the process.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "worker/session.hpp"

namespace murva::worker {

// The agent thread's whole body; never returns.
[[noreturn]] void worker_loop(platform::AppHandle app, std::shared_ptr<SessionState> state);

// Sends {"kind", "msg"} as the event "murva://presence" to every web view.
void emit_presence(const platform::AppHandle& app, std::string_view kind,
                   std::optional<std::string> msg);

}  // namespace murva::worker
