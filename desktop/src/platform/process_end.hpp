// Ending the process without losing work. Work that ending the process would lose runs inside the
// gate: the agent's queued TallyPrime command, from fetching it to posting its result (TallyPrime
// may already have imported the voucher). Whoever ends the process (an installed update, a closed
// window, a termination signal) closes the gate, so no new work starts, waits until the work
// inside has left, and gives the work's last call (the agent's results the service has not taken
// yet) one run before the end.
//
// EndAfterClose: what closing the main window, or SIGTERM, SIGINT or SIGHUP, does to the process.
// The window is gone at once (the window code hides it); the process ends with status 0 as soon as
// no work is inside the app's exit gate (the agent between queued TallyPrime commands, so a
// voucher's result is posted) and the last call has run, and at the latest after a bounded wait.
// A later start that asks for the window again calls an end after a close off, not one after a
// signal; a second signal of the same kind ends the process at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/app.hpp"

namespace murva::platform {

class ExitGate {
 public:
  // Held by the work while it is inside; leaves the gate when dropped.
  class Pass {
   public:
    explicit Pass(ExitGate& gate) : gate_(&gate) {}
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&& other) noexcept {
      if (this != &other) {
        if (gate_ != nullptr) gate_->leave();
        gate_ = std::exchange(other.gate_, nullptr);
      }
      return *this;
    }
    ~Pass() {
      if (gate_ != nullptr) gate_->leave();
    }

   private:
    ExitGate* gate_;
  };

  // A pass, or nothing while the gate is closed: then the work must not start.
  std::optional<Pass> enter();

  // Closes the gate; each close is undone by one open (the end was called off).
  void close();
  void open();

  // Until nothing is inside the gate.
  void wait_idle();
  // The same, at the latest until the deadline; true when nothing is inside.
  bool wait_idle_until(std::chrono::steady_clock::time_point deadline);

  // What the work's owner wants done once more before the end; the last one set counts. It runs
  // outside the gate, so it must be safe beside work that has been let in again.
  void set_last_call(std::function<void()> call);
  std::function<void()> last_call();

 private:
  void leave();

  std::mutex mutex_;
  std::condition_variable idle_;
  int inside_ = 0;
  int closed_ = 0;
  std::function<void()> last_call_;
};

// The end once the gate is closed: waits until it is idle, runs its last call, then ends the
// process with status 0, all by the deadline when there is one (past it the end comes at once).
// `still` is asked before the end: false stops it (the end was called off).
void end_when_idle(const AppHandle& app, const std::shared_ptr<ExitGate>& gate,
                   std::optional<std::chrono::steady_clock::time_point> deadline,
                   const std::function<bool()>& still = {});

class EndAfterClose {
 public:
  // Long enough for a TallyPrime import that is under way and the result post after it, which
  // has its own limit of 130 s; short enough that a TallyPrime that hangs (a command may wait
  // 900 s for it) does not keep a program without a window running for a quarter of an hour.
  static constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(180);

  explicit EndAfterClose(AppHandle app, std::chrono::milliseconds wait_limit = kWaitLimit);

  // The window was closed: no new work enters the gate, and the process ends once it is idle.
  void window_closed();
  // The window is shown again: an end after a close that is still waiting is called off.
  void window_shown();
  // SIGTERM, SIGINT or SIGHUP arrived (on the main loop): the first of its kind starts the end,
  // the second ends the process at once with 128 plus the signal's number.
  void signal_received(int signal);

 private:
  struct State {
    std::mutex mutex;
    bool ending = false;
    bool by_signal = false;    // a shown window no longer calls this end off
    uint32_t signals = 0;      // bit n: signal n has arrived
    uint64_t close_count = 0;  // tells a waiter whose close was called off from a later one
  };

  void begin_end();

  AppHandle app_;
  std::chrono::milliseconds wait_limit_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace murva::platform
