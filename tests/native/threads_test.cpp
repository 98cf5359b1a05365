// Detached tasks: a thread left idle by one task takes the next, yet no task ever waits for
// another, what a task held is gone before its thread takes up another, and each task runs
// under its own name.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/threads.hpp"

namespace murva::platform {
namespace {

using namespace std::chrono_literals;

TEST(Threads, ATaskRunsBesideBlockedOnesAndIdleThreadsAreTakenAgain) {
  // Eight tasks that block until the last one has run: with a pool that made them wait for a
  // free thread, the last would never start.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<void>> blocked;
  for (int i = 0; i < 8; ++i) {
    auto done = std::make_shared<std::promise<void>>();
    blocked.push_back(done->get_future());
    ASSERT_TRUE(spawn_detached([released, done] {
      released.wait();
      done->set_value();
    }));
  }
  std::promise<void> last;
  ASSERT_TRUE(spawn_detached([&] { last.set_value(); }));
  ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
  release.set_value();
  for (auto& b : blocked) ASSERT_EQ(b.wait_for(10s), std::future_status::ready);

  // One after another, the tasks find a thread left idle instead of starting one each.
  std::set<std::thread::id> threads;
  for (int i = 0; i < 20; ++i) {
    std::promise<std::thread::id> ran;
    auto holding = std::make_shared<int>(0);
    std::weak_ptr<int> held = holding;
    ASSERT_TRUE(spawn_detached(
        [&ran, holding = std::move(holding)] { ran.set_value(std::this_thread::get_id()); }));
    threads.insert(ran.get_future().get());
    // What the task held is let go before its thread waits for the next one.
    for (int wait = 0; wait < 1000 && !held.expired(); ++wait) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(held.expired());
  }
  EXPECT_LT(threads.size(), 20U);
}

// The name a task was started under is its thread's while it runs, also on a thread that an
// earlier task under another name left idle.
TEST(Threads, ATaskRunsUnderItsOwnName) {
  auto name_and_id = [](const char* name) {
    std::promise<std::pair<std::string, std::thread::id>> ran;
    EXPECT_TRUE(spawn_detached(
        [&ran] {
          char buffer[16] = {};
          pthread_getname_np(pthread_self(), buffer, sizeof buffer);
          ran.set_value({buffer, std::this_thread::get_id()});
        },
        name));
    return ran.get_future().get();
  };
  EXPECT_EQ(name_and_id("agent").first, "agent");
  // Tasks one after another under two names: threads are taken again, each time under the
  // name of the task it runs.
  std::set<std::thread::id> threads;
  for (int i = 0; i < 100; ++i) {
    const char* name = i % 2 == 0 ? "request" : "task";
    auto [ran_as, id] = name_and_id(name);
    EXPECT_EQ(ran_as, name);
    threads.insert(id);
    std::this_thread::sleep_for(1ms);  // room for the thread to go idle
  }
  EXPECT_LT(threads.size(), 100U);
}

}  // namespace
}  // namespace murva::platform
