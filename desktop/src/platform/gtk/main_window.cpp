#include "platform/gtk/main_window.hpp"

#include <glib-unix.h>

#include <csignal>

namespace murva::platform {

MainWindowLife::MainWindowLife(GtkWidget* window, WebKitWebView* view, AppHandle app)
    : window_(window), end_(std::move(app)) {
  // Hidden, not destroyed: the page and its session stay for as long as the process does.
  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<MainWindowLife*>(self)->close();
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     static_cast<MainWindowLife*>(self)->close();
                   }),
                   this);
  // Without a handler each of them ends the process at once, past the exit gate.
  struct Watch {
    MainWindowLife* life;
    int signal;
  };
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, signal,
        +[](gpointer data) -> gboolean {
          auto* watch = static_cast<Watch*>(data);
          watch->life->end_by_signal(watch->signal);
          return G_SOURCE_CONTINUE;
        },
        new Watch{this, signal}, +[](gpointer data) { delete static_cast<Watch*>(data); });
  }
}

void MainWindowLife::end_by_signal(int signal) {
  gtk_widget_hide(window_);
  end_.signal_received(signal);
}

void MainWindowLife::close() {
  gtk_widget_hide(window_);
  end_.window_closed();
}

void MainWindowLife::bring_forward() {
  end_.window_shown();
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

}  // namespace murva::platform
