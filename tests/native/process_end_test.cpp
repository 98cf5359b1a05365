// Ending the process without losing a queued command's result: the exit gate, and what closing
// the window does (headless: the exit hook records instead of ending the process).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.hpp"
#include "platform/process_end.hpp"

namespace murva::platform {
namespace {

using namespace std::chrono_literals;

// Ample for an end that is due at once; tests that check that no end came wait this long.
constexpr auto kSettle = 300ms;

class Ends {
 public:
  AppHandle app() {
    return AppHandle::headless({.emit = {}, .exit = [this](int status) {
                                  std::lock_guard lock(mutex_);
                                  statuses_.push_back(status);
                                  changed_.notify_all();
                                }});
  }
  // The statuses seen once there are `count` of them, or after `wait`.
  std::vector<int> after(size_t count, std::chrono::milliseconds wait = 10s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return statuses_.size() >= count; });
    return statuses_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> statuses_;
};

TEST(ExitGate, AClosedGateLetsNothingInAndIsIdleOnceTheWorkInsideHasLeft) {
  ExitGate gate;
  auto work = gate.enter();
  ASSERT_TRUE(work);
  EXPECT_FALSE(gate.wait_idle_until(std::chrono::steady_clock::now() + 50ms));
  gate.close();
  gate.close();
  EXPECT_FALSE(gate.enter());
  std::thread leaves([&] {
    std::this_thread::sleep_for(50ms);
    work.reset();
  });
  gate.wait_idle();
  leaves.join();
  gate.open();
  EXPECT_FALSE(gate.enter());  // one close is still in force
  gate.open();
  EXPECT_TRUE(gate.enter());
}

TEST(EndAfterClose, EndsAtOnceWhenNothingIsInside) {
  for (bool with_gate : {true, false}) {
    Ends ends;
    AppHandle app = ends.app();
    if (with_gate) app.manage(std::make_shared<ExitGate>());
    EndAfterClose end(app);
    end.window_closed();
    EXPECT_EQ(ends.after(1), std::vector<int>{0}) << with_gate;
  }
}

TEST(EndAfterClose, WaitsForTheCommandInsideAndLetsNoOtherStart) {
  Ends ends;
  AppHandle app = ends.app();
  auto gate = std::make_shared<ExitGate>();
  app.manage(gate);
  auto command = gate->enter();
  EndAfterClose end(app);
  end.window_closed();
  end.window_closed();  // a second close changes nothing
  EXPECT_FALSE(gate->enter());
  EXPECT_TRUE(ends.after(1, kSettle).empty());
  command.reset();
  EXPECT_EQ(ends.after(2, kSettle), std::vector<int>{0});
}

TEST(EndAfterClose, EndsAfterTheWaitLimitWhileACommandIsStillInside) {
  Ends ends;
  AppHandle app = ends.app();
  auto gate = std::make_shared<ExitGate>();
  app.manage(gate);
  auto command = gate->enter();
  EndAfterClose end(app, 200ms);
  end.window_closed();
  EXPECT_EQ(ends.after(1), std::vector<int>{0});
}

TEST(EndAfterClose, ShowingTheWindowAgainCallsTheEndOff) {
  Ends ends;
  AppHandle app = ends.app();
  auto gate = std::make_shared<ExitGate>();
  app.manage(gate);
  auto command = gate->enter();
  EndAfterClose end(app, 2s);
  end.window_closed();
  end.window_shown();
  EXPECT_TRUE(gate->enter());  // the agent may fetch commands again
  command.reset();
  EXPECT_TRUE(ends.after(1, kSettle).empty());

  // Closed once more: the end that was called off stays off, past its own limit too.
  command = gate->enter();
  end.window_closed();
  command.reset();
  EXPECT_EQ(ends.after(1), std::vector<int>{0});
  EXPECT_EQ(ends.after(2, 2500ms), std::vector<int>{0});
}

TEST(EndAfterClose, TheLastCallRunsOnceTheCommandHasLeftAndBeforeTheEnd) {
  for (bool by_signal : {false, true}) {
    Ends ends;
    AppHandle app = ends.app();
    auto gate = std::make_shared<ExitGate>();
    app.manage(gate);
    std::mutex mutex;
    std::vector<std::string> order;
    gate->set_last_call([&] {
      std::lock_guard lock(mutex);
      order.push_back(ends.after(0, 0ms).empty() ? "last call" : "last call after the end");
    });
    auto command = gate->enter();
    EndAfterClose end(app);
    by_signal ? end.signal_received(SIGTERM) : end.window_closed();
    EXPECT_TRUE(ends.after(1, kSettle).empty());
    {
      std::lock_guard lock(mutex);
      EXPECT_TRUE(order.empty());
    }
    command.reset();
    EXPECT_EQ(ends.after(1), std::vector<int>{0});
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, std::vector<std::string>{"last call"}) << by_signal;
  }
}

TEST(EndAfterClose, ALastCallThatHangsEndsAtTheWaitLimit) {
  Ends ends;
  AppHandle app = ends.app();
  auto gate = std::make_shared<ExitGate>();
  app.manage(gate);
  auto release = std::make_shared<std::promise<void>>();
  gate->set_last_call([wait = release->get_future().share()] { wait.wait(); });
  EndAfterClose end(app, 200ms);
  end.window_closed();
  EXPECT_EQ(ends.after(1), std::vector<int>{0});
  release->set_value();
}

TEST(EndAfterClose, ASignalEndsLikeACloseAndASecondOfItsKindEndsAtOnce) {
  Ends ends;
  AppHandle app = ends.app();
  auto gate = std::make_shared<ExitGate>();
  app.manage(gate);
  auto command = gate->enter();
  EndAfterClose end(app);
  end.signal_received(SIGTERM);
  EXPECT_FALSE(gate->enter());
  end.window_shown();  // a later start does not call an end after a signal off
  EXPECT_FALSE(gate->enter());
  end.signal_received(SIGINT);  // another kind: the same end goes on
  end.window_closed();
  EXPECT_TRUE(ends.after(1, kSettle).empty());
  end.signal_received(SIGINT);
  EXPECT_EQ(ends.after(1), std::vector<int>{128 + SIGINT});

  Ends later;
  AppHandle other = later.app();
  other.manage(std::make_shared<ExitGate>());
  EndAfterClose idle(other);
  idle.signal_received(SIGHUP);  // nothing inside: the end comes at once
  EXPECT_EQ(later.after(1), std::vector<int>{0});
}

}  // namespace
}  // namespace murva::platform
