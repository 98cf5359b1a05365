/*
 * Parses the session document pushed by the page into the shared SessionState. All fields are read
 * before the mutex is taken, so only the assignments happen under the lock.
 */
#include "worker/session.hpp"

#include <nlohmann/json.hpp>

namespace murva::worker {

namespace {

std::optional<std::string> non_empty_string(const nlohmann::json& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  // An empty string counts as absent, like a missing key or a non-string value.
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

void apply_session(SessionState& state, std::string_view session_text) {
  nlohmann::json doc = nlohmann::json::parse(session_text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return;

  std::optional<std::string> token = non_empty_string(doc, "token");
  std::optional<std::string> api_base = non_empty_string(doc, "api_base");
  std::optional<std::string> worker_id = non_empty_string(doc, "worker_id");

  std::lock_guard lock(state.mutex);
  // The token is assigned even when absent, clearing an earlier one; api_base and worker_id keep
  // their old values unless new text is given.
  state.fields.token = std::move(token);
  if (api_base) state.fields.api_base = std::move(*api_base);
  if (worker_id) state.fields.worker_id = std::move(*worker_id);
}

}  // namespace murva::worker
