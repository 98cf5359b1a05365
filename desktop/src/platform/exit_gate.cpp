/*
 * Counts the work inside and the closes taken by whoever ends the process; enter refuses while any
 * close is unmatched, and the last leave wakes the waiters.
 */
#include "platform/exit_gate.hpp"

namespace murva::platform {

std::optional<ExitGate::Pass> ExitGate::enter() {
  std::lock_guard lock(mutex_);
  if (closed_ > 0) return std::nullopt;
  ++inside_;
  return std::optional<Pass>(std::in_place, *this);
}

void ExitGate::leave() {
  std::lock_guard lock(mutex_);
  // Wakes every waiter in wait_idle or wait_idle_until once the last pass is dropped.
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

}  // namespace murva::platform
