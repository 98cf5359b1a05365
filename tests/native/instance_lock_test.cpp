// One program per user without a session bus: the lock in the runtime folder, and the socket on
// which the holder hears of later starts. The holder answers on the main loop, which the test
// turns while a later start claims from a thread of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "platform/linux/instance_lock.hpp"
#include "temp_folder.hpp"

namespace murva::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_temp::make_temp_folder("lock-");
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
  EXPECT_EQ(fs::status(folder_ / "lock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(folder_ / "socket").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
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
  fs::permissions(folder_, fs::perms::owner_all);
  fs::permissions(folder_.parent_path(), fs::perms::owner_all);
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

TEST_F(InstanceLockTest, AFolderOthersCouldPlantInIsNeverUsed) {
  // Each case leaves something in the way; the claim then runs unguarded, creates nothing
  // through it and listens nowhere.
  const fs::path elsewhere = root_ / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a link at the lock's name",
       [&] {
         fs::create_directories(folder_);
         fs::permissions(folder_, fs::perms::owner_all);
         fs::create_symlink(elsewhere / "planted", folder_ / "lock");
       }},
      {"the folder a link to another one",
       [&] {
         fs::create_directories(folder_.parent_path());
         fs::permissions(folder_.parent_path(), fs::perms::owner_all);
         fs::create_symlink(elsewhere, folder_);
       }},
      {"the folder open to everyone",
       [&] {
         fs::create_directories(folder_);
         fs::permissions(folder_, fs::perms::all);
       }},
      {"its parent open to everyone",
       [&] {
         fs::create_directories(folder_);
         fs::permissions(folder_, fs::perms::owner_all);
         fs::permissions(folder_.parent_path(), fs::perms::all);
       }},
      {"the folder readable by its group",
       [&] {
         fs::create_directories(folder_);
         fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "runtime");
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all);
    c.plant();
    InstanceClaim claim = InstanceClaim::in(folder_);
    EXPECT_FALSE(claim.held);
    EXPECT_FALSE(claim.handed_over);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ / "socket")));
  }
}

TEST_F(InstanceLockTest, AnotherUsersConnectionIsClosedUnheard) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to connect as another user (uid 65534)";
  }
  InstanceClaim first = InstanceClaim::in(folder_);
  ASSERT_TRUE(first.held);
  int shown = 0;
  first.held->on_later_start([&] { ++shown; });
  // The folders' own permissions are the first wall; opened here, the peer check is the one
  // left standing.
  for (fs::path p = folder_; p != root_.parent_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::others_exec);
  }
  fs::permissions(folder_ / "socket", fs::perms::all);

  // The child connects as nobody and waits up to 5 s for the holder's answer: its exit
  // status says what it got (0 nothing, 1 an answer, 2 it could not connect at all).
  const std::string socket_path = (folder_ / "socket").string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    ::send(fd, "x", 1, MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    char buffer[16];
    const bool answered = ::poll(&p, 1, 5000) > 0 && ::recv(fd, buffer, sizeof buffer, 0) > 0;
    ::_exit(answered ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(shown, 0);

  // The user's own later start is still heard (in the folders closed again).
  for (fs::path p = folder_; p != root_.parent_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::owner_all);
  }
  EXPECT_TRUE(later_start(true).handed_over);
  EXPECT_EQ(shown, 1);
}

}  // namespace
}  // namespace murva::platform
