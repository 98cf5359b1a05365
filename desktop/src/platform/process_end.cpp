#include "platform/process_end.hpp"

#include "platform/threads.hpp"

namespace murva::platform {

std::optional<ExitGate::Pass> ExitGate::enter() {
  std::lock_guard lock(mutex_);
  if (closed_ > 0) return std::nullopt;
  ++inside_;
  return std::optional<Pass>(std::in_place, *this);
}

void ExitGate::leave() {
  std::lock_guard lock(mutex_);
  if (--inside_ == 0) idle_.notify_all();
}

void ExitGate::close() {
  std::lock_guard lock(mutex_);
  ++closed_;
}

void ExitGate::open() {
  std::lock_guard lock(mutex_);
  if (closed_ > 0) --closed_;
}

void ExitGate::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return inside_ == 0; });
}

bool ExitGate::wait_idle_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [this] { return inside_ == 0; });
}

EndAfterClose::EndAfterClose(AppHandle app, std::chrono::milliseconds wait_limit)
    : app_(std::move(app)), wait_limit_(wait_limit) {}

void EndAfterClose::window_closed() {
  std::shared_ptr<ExitGate> gate = app_.state<ExitGate>();
  uint64_t close;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ending) return;
    state_->ending = true;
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
