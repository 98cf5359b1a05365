// The main window's life. Closing it (its close button, or a close from the page or the
// automation) hides it at once and leaves the end of the process to EndAfterClose; a later
// start brings it forward, shown again when it was closed and the process was still finishing.
// SIGTERM, SIGINT and SIGHUP, handled on the main loop, take the same road.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/app.hpp"
#include "platform/process_end.hpp"

namespace murva::platform {

class MainWindowLife {
 public:
  MainWindowLife(GtkWidget* window, WebKitWebView* view, AppHandle app);
  MainWindowLife(const MainWindowLife&) = delete;
  MainWindowLife& operator=(const MainWindowLife&) = delete;

  void bring_forward();

 private:
  void close();
  void end_by_signal(int signal);

  GtkWidget* window_;
  EndAfterClose end_;
};

}  // namespace murva::platform
