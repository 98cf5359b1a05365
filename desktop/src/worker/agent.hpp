// The background agent: one cycle every 1.5 s for the life of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "worker/outbox.hpp"
#include "worker/run_ledger.hpp"
#include "worker/session.hpp"

namespace murva::worker {

// The company the signed-in account is bound to, as the service last sent it.
struct BindingCache {
  std::string company_name;
  std::optional<std::string> company_guid;
  int64_t company_id = 0;
};

// A name that is not blank and a GUID that is present, not empty and holds no ":". A cache
// that is not usable still serves the heartbeat; the binding is only asked for again.
bool binding_usable(const BindingCache& cache);

// What the agent carries from one cycle to the next (memory only). The outbox outlives a sign-out
// and a change of token: its results belong to commands already run, each goes out with the
// token of the cycle that ran it, and the service decides whether it takes them.
// The ledger, too, outlives them: a command id is never run twice, whoever is signed in.
struct AgentLoopState {
  std::optional<std::string> last_token;
  std::optional<BindingCache> cache;
  std::shared_ptr<ResultOutbox> outbox = std::make_shared<ResultOutbox>();
  RunLedger ledger;
};

// The agent's two clocks read at one moment.
struct ClockReading {
  std::chrono::nanoseconds monotonic{};  // stops while the machine is suspended
  std::chrono::nanoseconds boot{};       // goes on
};
ClockReading read_clocks();

// Whether the agent's own time jumped since the last cycle began (at `cycle_start`), read after
// a pause of `pause` that began at `pause_start`: the machine slept (the two clocks now disagree
// by more than a pause), or the process stood still (stopped, as a laptop's sleep stops it) far
// longer than the pause. The service may have taken leases back meanwhile, so the results it
// has not taken go first, without waiting for their back-off.
bool clock_gap(const ClockReading& cycle_start, const ClockReading& pause_start,
               const ClockReading& now, std::chrono::nanoseconds pause);

// At most this many queued commands run in one cycle; the rest wait for a fresh heartbeat.
inline constexpr int kMaxCommandsPerCycle = 20;

// One cycle after the pause: session copy, binding, probe, heartbeat, presence, kept results,
// commands. service_url is the service the program is built for: a pushed address on another
// origin is not used, and the session then waits as one without an address does.
void run_cycle(const platform::AppHandle& app, SessionState& state, AgentLoopState& loop,
               std::string_view service_url);

// The agent thread's whole body; never returns. Sets the exit gate's last call to one last
// delivery round of the outbox.
[[noreturn]] void worker_loop(platform::AppHandle app, std::shared_ptr<SessionState> state,
                              std::string service_url);

}  // namespace murva::worker
