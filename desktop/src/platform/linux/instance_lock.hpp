// One program per user where no session bus decides it: a lock file in the user's runtime folder,
// and beside it a socket on which the holder hears of later starts. A later start connects,
// the holder brings its window forward and answers, and the later start ends. The folder and
// its parent must be the user's alone, and only the user's own processes are heard.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

namespace murva::platform {

class InstanceLock {
 public:
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Runs on the main loop for every later start, before it is answered.
  void on_later_start(std::function<void()> handler) { handler_ = std::move(handler); }

 private:
  friend struct InstanceClaim;
  InstanceLock(int lock_fd, std::filesystem::path socket_path, GSocketService* service);
  static gboolean incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self);

  int lock_fd_;
  std::filesystem::path socket_path_;
  GSocketService* service_;
  std::function<void()> handler_;
};

// How long a later start waits for the holder's answer, and then for the lock itself (a holder
// that does not answer is ending, or hung).
struct InstanceWaits {
  std::chrono::milliseconds answer{std::chrono::seconds(10)};
  std::chrono::milliseconds lock{std::chrono::seconds(10)};
};

struct InstanceClaim {
  std::unique_ptr<InstanceLock> held;  // this start is the one that runs
  bool handed_over = false;            // another process runs; it was asked to show itself
  // Neither: the folder cannot be used, and the program runs without this guard.

  static InstanceClaim in(const std::filesystem::path& folder, const InstanceWaits& waits = {});
};

}  // namespace murva::platform
