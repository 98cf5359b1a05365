// The floor for the start-up benchmark: a bare GTK + WebKitGTK window showing a static page of
// the sign-in screen (floor.html, given as the argument: the screen's markup with the program's
// own stylesheets and fonts, no script) under a custom scheme, and printing
// "loaded <monotonic-ns>" when the page's load has finished. Every address but the loopback
// goes to a proxy that refuses, so nothing leaves the machine. Its view composites with the GPU
// or not by the program's own rule, so that both draw the same way on the machine at hand.
//   bench_bare_window FLOOR_PAGE
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "config/app_context.hpp"
#include "platform/acceleration.hpp"
#include "platform/assets.hpp"
#include "platform/linux/renderer_probe.hpp"

namespace {

std::string floor_page;  // served as /floor.html; everything else comes from the program image

void answer(WebKitURISchemeRequest* request, const std::string& body, std::string_view type) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (path == "/floor.html") {
    answer(request, floor_page, "text/html");
    return;
  }
  const auto* file = murva::platform::resolve_asset(murva::config::embedded_files(), path);
  answer(request, *murva::platform::decompress(*file), murva::platform::mime_for_path(file->path));
}

}  // namespace

int main(int argc, char** argv) {
  gchar* text = nullptr;
  gsize size = 0;
  if (argc != 2 || !g_file_get_contents(argv[1], &text, &size, nullptr)) {
    std::fprintf(stderr, "usage: bench_bare_window FLOOR_PAGE\n");
    return 2;
  }
  floor_page.assign(text, size);
  g_free(text);
  if (!gtk_init_check(nullptr, nullptr)) return 101;
  // Asked before WebKit sets up its GL, as the program does.
  const bool composite = murva::platform::choose_acceleration(murva::platform::probe_renderer()) ==
                         murva::platform::Acceleration::kOn;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "murva", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "murva");
  const char* direct[] = {"127.0.0.1", "localhost", nullptr};
  WebKitNetworkProxySettings* refuse =
      webkit_network_proxy_settings_new("http://127.0.0.1:9", direct);
  webkit_website_data_manager_set_network_proxy_settings(
      webkit_web_context_get_website_data_manager(context), WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
      refuse);
  webkit_network_proxy_settings_free(refuse);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  if (!composite) {
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     if (e != WEBKIT_LOAD_FINISHED) return;
                     timespec ts;
                     clock_gettime(CLOCK_MONOTONIC, &ts);
                     std::printf("loaded %lld\n", ts.tv_sec * 1000000000LL + ts.tv_nsec);
                     std::fflush(stdout);
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "murva://localhost/floor.html");
  gtk_main();
  return 0;
}
