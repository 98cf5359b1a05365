/*
 * ExitGate keeps, under one mutex, a count of work inside and a count of outstanding closes. enter
 * refuses while any close is outstanding, and the last leave wakes the waiters. end_when_idle
 * waits for the gate to drain, runs the last call on a worker bounded by the same deadline, then
 * exits with status 0, unless `still` reports that the end was called off. EndAfterClose drives
 * this from window and signal events. begin_end closes the gate and starts a detached waiter, and
 * window_shown reopens the gate. close_count lets an outdated waiter see that its end is no longer
 * current.
 */
#include "platform/process_end.hpp"

#include "platform/threads.hpp"

namespace murva::platform {

std::optional<ExitGate::Pass> ExitGate::enter() {
  std::lock_guard lock(mutex_);
  // closed_ counts closes, so two closes need two opens before work may enter again.
  if (closed_ > 0) return std::nullopt;
  ++inside_;
  // inside_ is already counted when the Pass exists, so its destructor's leave always balances
  // this increment.
  return std::optional<Pass>(std::in_place, *this);
}

void ExitGate::leave() {
  std::lock_guard lock(mutex_);
  // Waiters are woken only when the count falls to zero.
  if (--inside_ == 0) idle_.notify_all();
}

void ExitGate::close() {
  std::lock_guard lock(mutex_);
  ++closed_;
}

void ExitGate::open() {
  std::lock_guard lock(mutex_);
  // Clamped at zero: an extra open is ignored and cannot cancel out a later close.
  if (closed_ > 0) --closed_;
}

void ExitGate::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return inside_ == 0; });
}

bool ExitGate::wait_idle_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The predicate's value at return: true even on timeout if the gate happened to be idle by then.
  return idle_.wait_until(lock, deadline, [this] { return inside_ == 0; });
}

void ExitGate::set_last_call(std::function<void()> call) {
  std::lock_guard lock(mutex_);
  last_call_ = std::move(call);
}

std::function<void()> ExitGate::last_call() {
  std::lock_guard lock(mutex_);
  // A copy, so the call runs outside the mutex and a concurrent set_last_call cannot change it
  // while it runs.
  return last_call_;
}

namespace {

// Runs the call on a thread of its own and waits for it, at the latest until the deadline: a
// call that hangs (a service that never answers) must not hold the end past it.
void run_by(const std::function<void()>& call,
            std::optional<std::chrono::steady_clock::time_point> deadline) {
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  // Shared with the thread, so the thread can still mark it done after run_by has given up at the
  // deadline.
  auto done = std::make_shared<Done>();
  auto body = [call, done] {
    try {
      call();
    } catch (...) {
      // Like a failed delivery: the end goes on.
    }
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->changed.notify_all();
  };
  // No thread could be started: the last call is skipped rather than run on this thread without a
  // bound.
  if (!spawn_detached(body)) return;
  std::unique_lock lock(done->mutex);
  if (deadline) {
    done->changed.wait_until(lock, *deadline, [&] { return done->done; });
  } else {
    done->changed.wait(lock, [&] { return done->done; });
  }
}

}  // namespace

void end_when_idle(const AppHandle& app, const std::shared_ptr<ExitGate>& gate,
                   std::optional<std::chrono::steady_clock::time_point> deadline,
                   const std::function<bool()>& still) {
  if (gate) {
    bool idle = true;
    if (deadline) {
      // False when work is still inside at the deadline; the last call is then skipped, but the
      // exit below still happens.
      idle = gate->wait_idle_until(*deadline);
    } else {
      gate->wait_idle();
    }
    // Asked after the wait because the window may have been shown while it lasted.
    if (still && !still()) return;
    if (std::function<void()> call = gate->last_call(); idle && call) run_by(call, deadline);
  }
  // Asked again, since the last call may have taken up to the whole deadline.
  if (still && !still()) return;
  app.exit(0);
}

EndAfterClose::EndAfterClose(AppHandle app, std::chrono::milliseconds wait_limit)
    : app_(std::move(app)), wait_limit_(wait_limit) {}

void EndAfterClose::window_closed() {
  std::lock_guard lock(state_->mutex);
  begin_end();
}

void EndAfterClose::signal_received(int signal) {
  std::lock_guard lock(state_->mutex);
  // Signals outside 1 to 31 map to no bit, so they never count as a repeat. For example, SIGTERM
  // (15) sets bit 15; a second SIGTERM finds that bit set and exits with 143.
  const uint32_t bit = signal > 0 && signal < 32 ? 1u << signal : 0;
  if ((state_->signals & bit) != 0) {
    state_->ending = false;  // the end is this one: a waiter must not end a second time
    app_.exit(128 + signal);
    return;
  }
  state_->signals |= bit;
  state_->by_signal = true;
  begin_end();
}

// Under state_->mutex.
void EndAfterClose::begin_end() {
  // A second close or signal while a waiter is pending starts no other waiter; the signal's bit
  // and by_signal are already recorded.
  if (state_->ending) return;
  std::shared_ptr<ExitGate> gate = app_.state<ExitGate>();
  state_->ending = true;
  // Example: a close sets the count to 1, the window is shown (ending becomes false), and a close
  // sets it to 2. The first waiter's `still` then sees 2, not 1, and returns without ending the
  // process.
  const uint64_t close = ++state_->close_count;
  if (gate) gate->close();
  const auto deadline = std::chrono::steady_clock::now() + wait_limit_;
  // Captures copies of app_ and state_, so the waiter does not refer to this object.
  auto wait_then_end = [app = app_, state = state_, gate, close, deadline] {
    end_when_idle(app, gate, deadline, [&] {
      std::lock_guard lock(state->mutex);
      return state->ending && state->close_count == close;
    });
  };
  // Without a thread nothing can wait, so the process ends at once.
  if (!spawn_detached(wait_then_end)) app_.exit(0);
}

void EndAfterClose::window_shown() {
  std::lock_guard lock(state_->mutex);
  // An end started by a signal is not called off by a shown window.
  if (!state_->ending || state_->by_signal) return;
  state_->ending = false;
  // This single open undoes the single close made in begin_end.
  if (auto gate = app_.state<ExitGate>()) gate->open();
}

}  // namespace murva::platform
