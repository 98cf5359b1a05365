// One running program per user, so that two never share the web view's storage and the agent's
// worker id. The first start owns the application id: on the session bus (GtkApplication), and
// by a lock in the user's runtime folder for when there is no bus. A later start asks it to bring
// its window forward and ends, before it has a window, a setup step or an agent of its own.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/linux/instance_lock.hpp"

namespace murva::platform {

class SingleInstance {
 public:
  // After GTK is initialised. Null when another copy runs: it has been asked for its window.
  static std::unique_ptr<SingleInstance> claim(const std::string& identifier);

  // What the running copy does when a later start asks for it (on the main loop).
  void on_later_start(std::function<void()> bring_forward) {
    bring_forward_ = std::move(bring_forward);
  }

  // The application of the id, which the windows belong to (on the session bus when there is
  // one); null when the id is none GApplication takes.
  GtkApplication* application() const { return application_; }

 private:
  SingleInstance() = default;
  void later_start() {
    if (bring_forward_) bring_forward_();
  }

  GtkApplication* application_ = nullptr;  // registered on the bus; lives with the process
  std::unique_ptr<InstanceLock> lock_;
  std::function<void()> bring_forward_;
};

}  // namespace murva::platform
