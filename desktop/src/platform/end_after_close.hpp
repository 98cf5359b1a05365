// What closing the main window does to the process. The window is gone at once (the window code
// hides it); the process ends with status 0 as soon as no work is inside the app's exit gate
// (the agent between queued TallyPrime commands, so a voucher's result is posted), and at the
// latest after a bounded wait. A later start that asks for the window again calls the end off.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/app.hpp"

namespace murva::platform {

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
