// Whether the user may replace the installed program: the permission bits decide. The new
// program's start once the old one has ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "temp_folder.hpp"
#include "update/install.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::multiset<std::string> entries(const std::string& block) {
  std::multiset<std::string> out;
  std::istringstream in(block);
  for (std::string entry; std::getline(in, entry, '\0');) out.insert(entry);
  return out;
}

TEST(UpdateInstallRule, TheBitsOfTheUsersOwnClassDecide) {
  using murva::update::bits_grant;
  const murva::update::User user{.uid = 1000, .groups = {1000, 27}};
  const struct {
    const char* name;
    murva::update::FileAccess file;
    mode_t wanted;
    bool granted;
  } cases[] = {
      {"owner may write", {0755, 1000, 1000}, S_IWOTH, true},
      {"owner's bits forbid, others' allow", {0557, 1000, 1000}, S_IWOTH, false},
      {"member of a further group", {0575, 0, 27}, S_IWOTH | S_IXOTH, true},
      {"folder writable but not searchable", {0660, 1000, 1000}, S_IWOTH | S_IXOTH, false},
      {"someone else's program", {0755, 0, 0}, S_IWOTH, false},
      {"others may write", {0757, 0, 0}, S_IWOTH, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bits_grant(c.file, user, c.wanted), c.granted) << c.name;
  }
  // Root reads its own bits like anyone: a folder it marked read-only stays so.
  EXPECT_FALSE(bits_grant({0555, 0, 0}, {.uid = 0, .groups = {0}}, S_IWOTH));
  EXPECT_TRUE(bits_grant({0755, 0, 0}, {.uid = 0, .groups = {0}}, S_IWOTH));
}

// The old program holds a lock and goes on for a moment after handing over; the new one (a
// script) writes down what it found when it started. The lock's descriptor is not closed on exec:
// only the waiter's closing it keeps it from the new program.
TEST(UpdateInstallStart, TheNewProgramStartsOnceTheOldHasEndedWithItsEnvironmentAndNoArguments) {
  const fs::path folder = test_temp::make_temp_folder("start-");
  const fs::path program = folder / "murva";
  const fs::path lock = folder / "lock";
  const fs::path seen = folder / "seen";
  std::ofstream(program) << R"sh(#!/bin/sh
state=$(sed 's/.*) //' "/proc/$OLD_PID/stat" 2>/dev/null | cut -c1)
[ "$state" = Z ] && state=  # ended, not yet collected by its parent
sid=$(sed 's/.*) //' "/proc/$$/stat" | cut -d' ' -f4)
flock -n "$LOCK" true && lock=free || lock=held
cat "/proc/$$/environ" > "$SEEN.env"
printf 'arguments %s\nold %s\nlock %s\nown session %s\n' "$#" "${state:-gone}" "$lock" \
  "$([ "$sid" = $$ ] && echo yes || echo no)" > "$SEEN.tmp"
mv "$SEEN.tmp" "$SEEN"
)sh";
  fs::permissions(program, fs::perms(0755));

  const pid_t old = ::fork();
  ASSERT_GE(old, 0);
  if (old == 0) {
    ::setenv("OLD_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("LOCK", lock.c_str(), 1);
    ::setenv("SEEN", seen.c_str(), 1);
    std::ofstream out(folder / "old.env", std::ios::binary);
    for (char** entry = environ; *entry != nullptr; ++entry) out << *entry << '\0';
    out.close();
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
    if (!murva::update::start_after_this_process(program)) ::_exit(3);
    // Still running, lock held: a start made now, not at the end, would see both.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(old, &status, 0), old);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int i = 0; i < 1000 && !fs::exists(seen); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(read_file(seen), "arguments 0\nold gone\nlock free\nown session yes\n");
  EXPECT_EQ(entries(read_file(fs::path(seen.string() + ".env"))),
            entries(read_file(folder / "old.env")));
  fs::remove_all(folder);
}

}  // namespace
