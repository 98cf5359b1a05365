// One program per user without a session bus: the lock in the runtime folder, and the socket on
// which the holder hears of later starts. The holder answers on the main loop, which the test
// turns while a later start claims from a thread of its own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/gtk/instance_lock.hpp"

namespace murva::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/murva-instance-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    folder_ = root_ / "runtime" / "ai.murva.desktop" / "instance";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Claims on another thread while this one turns the main loop (as the holder's program does,
  // when `answering`), until the claim is decided.
  InstanceClaim later_start(bool answering, InstanceWaits waits = {}) {
    auto claim = std::async(std::launch::async, [&] { return InstanceClaim::in(folder_, waits); });
    while (claim.wait_for(5ms) != std::future_status::ready) {
      if (answering) g_main_context_iteration(nullptr, FALSE);
    }
    return claim.get();
  }

  fs::path root_;
  fs::path folder_;
};

TEST_F(InstanceLockTest, ALaterStartIsHandedToTheHolderWhichShowsItself) {
  InstanceClaim first = InstanceClaim::in(folder_);
  ASSERT_TRUE(first.held);
  EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::all, fs::perms::owner_all);
  int shown = 0;
  first.held->on_later_start([&] { ++shown; });
  for (int start = 1; start <= 2; ++start) {
    InstanceClaim later = later_start(true);
    EXPECT_FALSE(later.held);
    EXPECT_TRUE(later.handed_over);
    EXPECT_EQ(shown, start);
  }
}

TEST_F(InstanceLockTest, AHolderThatEndsWithoutAnsweringLeavesTheLockToTheLaterStart) {
  auto first = std::make_unique<InstanceClaim>(InstanceClaim::in(folder_));
  ASSERT_TRUE(first->held);
  // The holder's loop never turns: it is on its way out, and ends a moment later.
  std::thread ends([&] {
    std::this_thread::sleep_for(300ms);
    first.reset();
  });
  InstanceClaim later = later_start(false, {.answer = 100ms, .lock = 10s});
  ends.join();
  ASSERT_TRUE(later.held);
  EXPECT_FALSE(later.handed_over);

  // The new holder listens on its own socket.
  int shown = 0;
  later.held->on_later_start([&] { ++shown; });
  EXPECT_TRUE(later_start(true).handed_over);
  EXPECT_EQ(shown, 1);
}

TEST_F(InstanceLockTest, AHolderThatNeitherAnswersNorEndsStillRunsAlone) {
  InstanceClaim first = InstanceClaim::in(folder_);
  ASSERT_TRUE(first.held);
  InstanceClaim later = later_start(false, {.answer = 100ms, .lock = 200ms});
  EXPECT_FALSE(later.held);
  EXPECT_TRUE(later.handed_over);
}

TEST_F(InstanceLockTest, TheSocketOfAHolderThatEndedIsReplaced) {
  // A process that ends skips the clean-up: its socket file stays, bound to no one.
  fs::create_directories(folder_);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, (folder_ / "socket").c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);

  InstanceClaim next = InstanceClaim::in(folder_);
  ASSERT_TRUE(next.held);
  int shown = 0;
  next.held->on_later_start([&] { ++shown; });
  EXPECT_TRUE(later_start(true).handed_over);
  EXPECT_EQ(shown, 1);
}

TEST_F(InstanceLockTest, AFolderThatCannotBeMadeLeavesTheProgramUnguarded) {
  fs::create_directories(root_ / "runtime");
  std::ofstream(root_ / "runtime" / "ai.murva.desktop") << "a file, not a folder";
  InstanceClaim claim = InstanceClaim::in(folder_);
  EXPECT_FALSE(claim.held);
  EXPECT_FALSE(claim.handed_over);
}

}  // namespace
}  // namespace murva::platform
