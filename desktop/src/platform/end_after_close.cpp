/*
 * Turns a window close into a wait for the app's exit gate to go idle, bounded by the wait limit,
 * then exit(0); showing the window again calls that end off.
 */
#include "platform/end_after_close.hpp"

#include "platform/exit_gate.hpp"
#include "platform/threads.hpp"

namespace murva::platform {

EndAfterClose::EndAfterClose(AppHandle app, std::chrono::milliseconds wait_limit)
    : app_(std::move(app)), wait_limit_(wait_limit) {}

void EndAfterClose::window_closed() {
  std::shared_ptr<ExitGate> gate = app_.state<ExitGate>();
  uint64_t close;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ending) return;
    state_->ending = true;
    // A waiter exits only if its own close is still the latest, so one that was called off and
    // followed by a new close stays quiet.
    close = ++state_->close_count;
    if (gate) gate->close();
  }
  const auto deadline = std::chrono::steady_clock::now() + wait_limit_;
  auto wait_then_end = [app = app_, state = state_, gate, close, deadline] {
    if (gate) gate->wait_idle_until(deadline);
    std::lock_guard lock(state->mutex);
    if (state->ending && state->close_count == close) app.exit(0);
  };
  if (!spawn_detached(wait_then_end)) app_.exit(0);
}

void EndAfterClose::window_shown() {
  std::lock_guard lock(state_->mutex);
  if (!state_->ending) return;
  state_->ending = false;
  if (auto gate = app_.state<ExitGate>()) gate->open();
}

}  // namespace murva::platform
