// The signed-in session pushed by the page and read by the agent once per cycle.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace murva::worker {

struct SessionFields {
  std::string api_base;
  std::string worker_id;
  std::optional<std::string> token;
};

struct SessionState {
  std::mutex mutex;
  SessionFields fields;

  // The agent's per-cycle copy, taken under the lock.
  SessionFields snapshot() {
    std::lock_guard lock(mutex);
    return fields;
  }
};

// Applies a session document ({"token","api_base","worker_id"}); text that is not JSON
// changes nothing. The token is replaced on every push, the other two only by non-empty text.
void apply_session(SessionState& state, std::string_view session_text);

}  // namespace murva::worker
