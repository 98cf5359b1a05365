#include "worker/agent.hpp"

#include <chrono>
#include <thread>

namespace murva::worker {

void emit_presence(const platform::AppHandle& app, std::string_view kind,
                   std::optional<std::string> msg) {
  nlohmann::json payload = nlohmann::json::object();
  payload["kind"] = kind;
  payload["msg"] = msg ? nlohmann::json(*msg) : nlohmann::json(nullptr);
  app.emit("murva://presence", payload);
}

void worker_loop(platform::AppHandle app, std::shared_ptr<SessionState> state) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    SessionFields session = state->snapshot();
    if (!session.token) {
      emit_presence(app, "ok", std::nullopt);
      continue;
    }
  }
}

}  // namespace murva::worker
