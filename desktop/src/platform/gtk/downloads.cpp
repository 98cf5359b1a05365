/*
 * Handles the runtime's downloads in three steps. download_started closes an unshown document
 * window once its saving ends, decide_download_destination picks an unused file name in the user's
 * download directory, and download_failed reports the failure to the page as an event.
 */
#include "platform/gtk/runtime.hpp"

#include <filesystem>

#include "platform/download_name.hpp"

namespace murva::platform {

namespace {

constexpr const char* kDownloadFailedEvent = "murva://download-failed";

}  // namespace

void GtkRuntime::download_started(WebKitDownload* download) {
  // A document window whose document is saved instead of shown (decide_document_policy) was
  // never shown; closing it earlier would end the saving.
  WebKitWebView* from = webkit_download_get_web_view(download);
  // Only views tagged "murva-document" by open_document_window are looked at; downloads from the
  // main view pass untouched.
  if (from == nullptr || g_object_get_data(G_OBJECT(from), "murva-document") == nullptr) return;
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(from));
  if (!gtk_widget_get_visible(window)) {
    // G_CONNECT_SWAPPED passes the window as the first argument, so "finished" runs
    // gtk_widget_destroy(window).
    g_signal_connect_object(download, "finished", G_CALLBACK(gtk_widget_destroy), window,
                            G_CONNECT_SWAPPED);
  }
}

void GtkRuntime::decide_download_destination(WebKitDownload* download, const char* suggested) {
  namespace fs = std::filesystem;
  const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  fs::path dir = special != nullptr ? fs::path(special) : fs::path(g_get_home_dir()) / "Downloads";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // pathconf gives -1 on error or when there is no limit, so NAME_MAX then bounds the name's
  // length in bytes.
  long name_max = pathconf(dir.c_str(), _PC_NAME_MAX);
  auto max_bytes = static_cast<std::size_t>(name_max > 0 ? name_max : NAME_MAX);
  std::string_view page_name = suggested != nullptr ? suggested : "";
  fs::path target;
  for (unsigned attempt = 0;; ++attempt) {
    target = dir / download_file_name(page_name, attempt, max_bytes);
    // fs::exists follows links and reports a dangling symlink as absent, so is_symlink also keeps
    // that name from being reused.
    if (!fs::exists(target, ec) && !fs::is_symlink(target, ec)) break;
  }
  gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  if (uri != nullptr) {
    webkit_download_set_destination(download, uri);
    g_free(uri);
  } else {
    // A path that cannot become a file URI cancels the download rather than leaving the
    // destination unset.
    webkit_download_cancel(download);
  }
}

void GtkRuntime::download_failed(WebKitDownload* download, const GError* error) {
  // The program shows no dialog: the page tells the user, so no download vanishes unnoticed.
  std::string name;
  // The chosen destination's file name comes first, then the server's suggested name; the name
  // stays empty when neither is known.
  if (const char* destination = webkit_download_get_destination(download)) {
    if (gchar* path = g_filename_from_uri(destination, nullptr, nullptr)) {
      name = std::filesystem::path(path).filename().string();
      g_free(path);
    }
  } else if (WebKitURIResponse* response = webkit_download_get_response(download)) {
    const char* suggested = webkit_uri_response_get_suggested_filename(response);
    if (suggested != nullptr) name = suggested;
  }
  app_.emit(kDownloadFailedEvent,
            {{"name", name}, {"message", error != nullptr ? error->message : "failed"}});
}

}  // namespace murva::platform
