// The presence event "murva://presence": the binding state as the page may learn it.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace murva::worker {

struct PresencePayload {
  std::string kind;  // "ok", "pick", "warn" or "err"
  std::optional<std::string> msg;
};

// Sends {"kind", "msg"} as the event "murva://presence" to every web view.
void emit_presence(const platform::AppHandle& app, std::string_view kind,
                   std::optional<std::string> msg);

// The event for one successful heartbeat answer; company_name is the cached binding's name.
PresencePayload presence_for_heartbeat(const nlohmann::json& reply, std::string_view company_name,
                                       const std::optional<std::string>& open_name);

// Sends exactly one event, chosen by presence_for_heartbeat.
void emit_presence_for_heartbeat(const platform::AppHandle& app, const nlohmann::json& reply,
                                 std::string_view company_name,
                                 const std::optional<std::string>& open_name);

}  // namespace murva::worker
