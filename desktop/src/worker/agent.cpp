#include "worker/agent.hpp"

#include <chrono>
#include <exception>
#include <thread>

#include "common/text.hpp"
#include "common/url.hpp"
#include "platform/process_end.hpp"
#include "worker/presence.hpp"
#include "worker/probe.hpp"
#include "worker/protocol.hpp"

namespace murva::worker {

namespace {
constexpr auto kPause = std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000);
// A pause that overran by this much was no busy machine's doing: the process was stopped.
constexpr std::chrono::seconds kStoodStill{10};

// The bearer goes to the service alone, whatever address the page pushed.
bool on_service(std::string_view api_base, std::string_view service_url) {
  const std::optional<std::string> origin = url::web_origin(api_base);
  return origin && origin == url::web_origin(service_url);
}

}  // namespace

bool binding_usable(const BindingCache& cache) {
  return !text::trim_white_space(cache.company_name).empty() && cache.company_guid &&
         !cache.company_guid->empty() && cache.company_guid->find(':') == std::string::npos;
}

ClockReading read_clocks() {
  return {std::chrono::steady_clock::now().time_since_epoch(), boot_clock()};
}

bool clock_gap(const ClockReading& cycle_start, const ClockReading& pause_start,
               const ClockReading& now, std::chrono::nanoseconds pause) {
  const auto slept = (now.boot - cycle_start.boot) - (now.monotonic - cycle_start.monotonic);
  return slept > pause || now.boot - pause_start.boot > pause + kStoodStill;
}

void run_cycle(const platform::AppHandle& app, SessionState& state, AgentLoopState& loop,
               std::string_view service_url) {
  // Only the copy is used from here on: a push during the cycle counts from the next one.
  SessionFields session = state.snapshot();
  if (!session.token) {
    emit_presence(app, "ok", std::nullopt);
    loop.cache.reset();
    loop.last_token.reset();
    return;
  }
  if (session.api_base.empty() || session.worker_id.empty() ||
      !on_service(session.api_base, service_url)) {
    return;
  }
  const std::string& token = *session.token;
  if (loop.last_token != token) {
    loop.cache.reset();
    loop.last_token = token;
  }

  if (!loop.cache || !binding_usable(*loop.cache)) {
    Result<Binding> binding = fetch_binding(session.api_base, token);
    if (binding && binding->bound && binding->company_id && binding->company_name) {
      loop.cache =
          BindingCache{*binding->company_name, binding->company_guid, *binding->company_id};
    }
  }
  if (!loop.cache) return;
  const BindingCache cache = *loop.cache;

  TallyProbe probe = probe_tally(cache.company_name, cache.company_guid);
  Result<nlohmann::json> reply =
      send_heartbeat(session.api_base, token, session.worker_id, probe.open_name, probe.open_guid,
                     probe.tally_online, cache.company_id);
  if (!reply) return;
  emit_presence_for_heartbeat(app, *reply, cache.company_name, probe.open_name);
  // The service answers: what it did not take earlier goes first (as its back-off allows),
  // before any new command runs.
  deliver_kept_results(*loop.outbox);

  std::optional<int64_t> fence_token = json_int64(*reply, "fence_token");
  if (!json_true(*reply, "dispatch") || !fence_token) return;

  // Inside the gate from fetching a command to posting its result, so that ending the process
  // (an update, the closed window) waits for the result instead of losing it, and no command
  // is fetched once the process is ending.
  std::shared_ptr<platform::ExitGate> gate = app.state<platform::ExitGate>();
  for (int run = 0; run < kMaxCommandsPerCycle; ++run) {
    std::optional<platform::ExitGate::Pass> inside = gate ? gate->enter() : std::nullopt;
    if (gate && !inside) break;
    if (poll_and_run_command(session.api_base, token, session.worker_id, *fence_token,
                             cache.company_id, *loop.outbox, loop.ledger) != CommandStep::kRan) {
      break;
    }
  }
}

void worker_loop(platform::AppHandle app, std::shared_ptr<SessionState> state,
                 std::string service_url) {
  AgentLoopState loop;
  if (auto gate = app.state<platform::ExitGate>()) {
    // Each result goes with the token it was kept with, whoever is signed in by then.
    gate->set_last_call([outbox = loop.outbox] { deliver_last_results(*outbox); });
  }
  ClockReading cycle_start = read_clocks();
  for (;;) {
    const ClockReading pause_start = read_clocks();
    std::this_thread::sleep_for(kPause);
    const ClockReading now = read_clocks();
    if (clock_gap(cycle_start, pause_start, now, kPause)) loop.outbox->offer_now();
    cycle_start = now;
    try {
      run_cycle(app, *state, loop, service_url);
    } catch (const std::exception&) {
      // Like every other failure of a cycle: dropped, and the next cycle starts over.
    }
  }
}

}  // namespace murva::worker
