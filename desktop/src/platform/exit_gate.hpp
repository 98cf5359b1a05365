// Work that ending the process would lose runs inside the gate: the agent's queued TallyPrime
// command, from fetching it to posting its result (TallyPrime may already have imported the
// voucher). Whoever ends the process (an installed update, a closed window) closes the gate, so
// no new work starts, and waits until the work inside has left.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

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

}  // namespace murva::platform
