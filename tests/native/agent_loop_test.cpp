// The agent loop in real time, and pushes from another thread racing the agent's copy of the
// session (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_fakes.hpp"
#include "worker/agent.hpp"

namespace murva::worker {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Holds each presence event's time and payload, guarded by the mutex. The emit callback notifies
// the condition after each push, so wait_for can block until at least n events are stored; it
// returns false if the limit passes first.
struct EventLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Clock::time_point> at;
  std::vector<std::string> payloads;

  bool wait_for(size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return at.size() >= n; });
  }
};

// Polls done every 10 ms and returns false once the limit has passed. It serves conditions that
// nothing signals, such as the fake service's request log growing.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(WorkerLoop, PausesFirstAndServesASessionPushedWhileItRuns) {
  agent_fakes::FakeService service;
  ASSERT_TRUE(service.ok());
  auto events = std::make_shared<EventLog>();
  auto state = std::make_shared<SessionState>();
  auto app =
      platform::AppHandle::headless({[events](const std::string& name, const std::string& payload) {
                                       std::lock_guard lock(events->mutex);
                                       if (name != "murva://presence") return;
                                       events->at.push_back(Clock::now());
                                       events->payloads.push_back(payload);
                                       events->changed.notify_all();
                                     },
                                     [](int) {}});
  Clock::time_point start = Clock::now();
  std::thread([app, state, base = service.base()] { worker_loop(app, state, base); }).detach();

  // No session has been pushed yet. Each of the first two presence events must come at least 1.5 s
  // after the previous one, or after the start, which shows the loop pauses before its first
  // cycle. Both must say ok, and nothing may reach the service.
  ASSERT_TRUE(events->wait_for(2, std::chrono::seconds(10)));
  {
    std::lock_guard lock(events->mutex);
    EXPECT_GE(events->at[0] - start, std::chrono::milliseconds(1500));
    EXPECT_GE(events->at[1] - events->at[0], std::chrono::milliseconds(1500));
    EXPECT_EQ(events->payloads[0], R"({"kind":"ok","msg":null})");
    EXPECT_EQ(events->payloads[1], R"({"kind":"ok","msg":null})");
  }
  EXPECT_TRUE(service.log().empty());

  apply_session(*state,
                json{{"token", "tok"}, {"api_base", service.base()}, {"worker_id", "w-1"}}.dump());
  EXPECT_TRUE(eventually([&] { return !service.log().empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(service.log().at(0).path, "/api/desktop/binding");
  // The thread outlives the test: leave it signed out, sending nothing anywhere.
  apply_session(*state, R"({"token":null})");
}

TEST(WorkerLoop, PushesRaceTheAgentsCopy) {
  agent_fakes::FakeService service;
  ASSERT_TRUE(service.ok());
  SessionState state;
  AgentLoopState loop;
  std::atomic<int> events{0};
  auto app = platform::AppHandle::headless(
      {[&](const std::string&, const std::string&) { ++events; }, [](int) {}});
  std::atomic<bool> stop{false};
  // Cycles run back to back without the pause, so session pushes from the test thread land in the
  // middle of run_cycle.
  std::thread agent([&] {
    while (!stop) run_cycle(app, state, loop, service.base());
  });
  const std::string signed_in =
      json{{"token", "t"}, {"api_base", service.base()}, {"worker_id", "w-1"}}.dump();
  auto end = Clock::now() + std::chrono::seconds(20);
  // Every fourth push signs out. The loop ends after 50 logged requests or 20 s. The 200 µs sleep
  // lets pushes and cycles interleave.
  for (int i = 0; service.log().size() < 50 && Clock::now() < end; ++i) {
    apply_session(state, i % 4 == 0 ? R"({"token":null})" : signed_in);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // The flag is read only between cycles, so join waits for the cycle in progress to finish.
  stop = true;
  agent.join();
  EXPECT_GE(service.log().size(), 50u);
  EXPECT_GT(events.load(), 0);
}

}  // namespace
}  // namespace murva::worker
