// Ending the process without losing work. Work that ending the process would lose runs inside the
// gate: the agent's queued TallyPrime command, from fetching it to posting its result (TallyPrime
// may already have imported the voucher). Whoever ends the process (an installed update, a closed
// window) closes the gate, so no new work starts, and waits until the work inside has left.
//
// EndAfterClose: what closing the main window does to the process. The window is gone at once (the
// window code hides it); the process ends with status 0 as soon as no work is inside the app's exit
// gate (the agent between queued TallyPrime commands, so a voucher's result is posted), and at the
// latest after a bounded wait. A later start that asks for the window again calls the end off.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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

 private:
  void leave();

  std::mutex mutex_;
  std::condition_variable idle_;
  int inside_ = 0;
  int closed_ = 0;
};

class EndAfterClose {
 public:
  // Long enough for a TallyPrime import that is under way and the result post after it, which
  // has its own limit of 130 s; short enough that a TallyPrime that hangs (a command may wait
  // 900 s for it) does not keep a program without a window running for a quarter of an hour.
  static constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(180);

  explicit EndAfterClose(AppHandle app, std::chrono::milliseconds wait_limit = kWaitLimit);

  // The window was closed: no new work enters the gate, and the process ends once it is idle.
  void window_closed();
  // The window is shown again: an end that is still waiting is called off.
  void window_shown();

 private:
  struct State {
    std::mutex mutex;
    bool ending = false;
    uint64_t close_count = 0;  // tells a waiter whose close was called off from a later one
  };

  AppHandle app_;
  std::chrono::milliseconds wait_limit_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace murva::platform
