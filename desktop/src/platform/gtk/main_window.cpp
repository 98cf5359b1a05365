#include "platform/gtk/main_window.hpp"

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
