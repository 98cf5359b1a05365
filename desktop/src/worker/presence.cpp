#include "worker/presence.hpp"

#include "worker/protocol.hpp"

namespace murva::worker {

PresencePayload presence_for_heartbeat(const nlohmann::json& reply, std::string_view company_name,
                                       const std::optional<std::string>& open_name) {
  PresencePayload ok{"ok", std::nullopt};
  // Unbound replies, replies with dispatch set, and those without a reason or with an unknown one
  // all read as "ok" with no message.
  if (!json_true(reply, "bound") || json_true(reply, "dispatch")) return ok;
  std::optional<std::string> reason = json_string(reply, "reason");
  if (!reason) return ok;
  std::string company(company_name);
  if (*reason == "another_device") {
    return {"warn", company + " is being served on another device."};
  }
  // "pick" carries no message.
  if (*reason == "awaiting_pick") return {"pick", std::nullopt};
  if (*reason == "tally_offline") {
    return {"warn", "Tally is not reachable \u2014 open TallyPrime to sync " + company + "."};
  }
  if (*reason == "wrong_company") {
    // Example: company "A" with "B" open gives "Wrong company open in Tally (“B”) — open “A” to
    // sync."; without an open name the bracket is left out.
    std::string open = open_name ? " (\u201C" + *open_name + "\u201D)" : std::string();
    return {"err", "Wrong company open in Tally" + open + " \u2014 open \u201C" + company +
                       "\u201D to sync."};
  }
  return ok;
}

void emit_presence(const platform::AppHandle& app, std::string_view kind,
                   std::optional<std::string> msg) {
  nlohmann::json payload = nlohmann::json::object();
  payload["kind"] = kind;
  payload["msg"] = msg ? nlohmann::json(std::move(*msg)) : nlohmann::json(nullptr);
  // Only JSON exceptions are caught; any other exception from emit reaches the caller.
  try {
    app.emit("murva://presence", payload);
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot be written as JSON; a lost event is dropped like any other.
  }
}

void emit_presence_for_heartbeat(const platform::AppHandle& app, const nlohmann::json& reply,
                                 std::string_view company_name,
                                 const std::optional<std::string>& open_name) {
  PresencePayload payload = presence_for_heartbeat(reply, company_name, open_name);
  emit_presence(app, payload.kind, std::move(payload.msg));
}

}  // namespace murva::worker
