#include "platform/gtk/runtime.hpp"

#include <malloc.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <string_view>

#include "platform/gtk/main_window.hpp"
#include "platform/linux/renderer_probe.hpp"
#include "platform/navigation.hpp"
#include "platform/page_scripts.hpp"

namespace murva::platform {

namespace {

constexpr const char* kScheme = "murva";
constexpr const char* kHandlerName = "murva";

#ifdef MURVA_LOAD_PROBE
std::int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}
#endif

// GPU compositing or none, from what the machine's GL is.
Acceleration probed_acceleration() {
#ifdef MURVA_LOAD_PROBE
  const std::int64_t start = monotonic_ns();
#endif
  const Acceleration chosen = choose_acceleration(probe_renderer());
#ifdef MURVA_LOAD_PROBE
  // Benchmark builds: what the probe costs at start.
  std::printf("renderer-probe %lld %s\n", static_cast<long long>(monotonic_ns() - start),
              chosen == Acceleration::kOn ? "on" : "off");
  std::fflush(stdout);
#endif
  return chosen;
}

}  // namespace

// Runs fn on the main thread (now, when already there).
void on_main_thread(std::function<void()> fn) {
  auto* owned = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Hints that make WebKit reach a host no request of the page's was judged for: preconnects
// and prefetches (from a link element or an early-hints answer) and name lookups ahead of
// time. (Prefetching is off by default; it is named so that it stays off.)
void refuse_speculative_connections(WebKitSettings* settings) {
  constexpr std::string_view kRefused[] = {"LinkPreconnect", "LinkPreconnectEarlyHints",
                                           "LinkDNSPrefetch", "LinkPrefetch"};
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    std::string_view id = webkit_feature_get_identifier(feature);
    if (std::find(std::begin(kRefused), std::end(kRefused), id) != std::end(kRefused)) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
}

void apply_acceleration(WebKitSettings* settings, Acceleration acceleration) {
  if (acceleration == Acceleration::kOff) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
}

Result<void> GtkRuntime::make_context() {
  namespace fs = std::filesystem;
  const std::string& id = context_.config.identifier;
  std::string data_dir = (fs::path(g_get_user_data_dir()) / id).string();
  std::string cache_dir = (fs::path(g_get_user_cache_dir()) / id).string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (web_context_ == nullptr) return unexpected(std::string("cannot create the web context"));

  if (!context_.config.languages.empty()) {
    std::vector<const gchar*> languages;
    for (const std::string& language : context_.config.languages) {
      languages.push_back(language.c_str());
    }
    languages.push_back(nullptr);
    webkit_web_context_set_preferred_languages(web_context_, languages.data());
  }

  webkit_web_context_register_uri_scheme(web_context_, kScheme, &GtkRuntime::on_scheme, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  g_signal_connect(web_context_, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer self) {
                     webkit_download_set_allow_overwrite(download, FALSE);
                     static_cast<GtkRuntime*>(self)->download_started(download);
                     g_signal_connect(
                         download, "decide-destination",
                         G_CALLBACK(+[](WebKitDownload* d, gchar* name, gpointer s) -> gboolean {
                           static_cast<GtkRuntime*>(s)->decide_download_destination(d, name);
                           return TRUE;
                         }),
                         self);
                     g_signal_connect(download, "failed",
                                      G_CALLBACK(+[](WebKitDownload* d, GError* e, gpointer s) {
                                        static_cast<GtkRuntime*>(s)->download_failed(d, e);
                                      }),
                                      self);
                   }),
                   this);

#ifdef MURVA_AUTOMATION
  webkit_web_context_set_automation_allowed(web_context_, TRUE);
  g_signal_connect(
      web_context_, "automation-started",
      G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "Murva");
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                           return static_cast<GtkRuntime*>(s)->main_view_;
                         }),
                         self);
      }),
      this);
#endif
  return {};
}

void GtkRuntime::load_changed(WebKitWebView* view, WebKitLoadEvent event) {
  if (event == WEBKIT_LOAD_STARTED) {
    // Sent before this load's own page arrives (the app's origin is served from here), so
    // the new document is made with the new script.
    install_page_scripts();
    return;
  }
  if (event != WEBKIT_LOAD_COMMITTED) return;
  secret_ = next_secret_;
  ++page_;
  held_answers_.clear();  // no document of an earlier load reads them now
  const char* uri = webkit_web_view_get_uri(view);
  shows_app_ = uri != nullptr && is_app_address(uri);
  if (!shows_app_) {
    // The policy decision cannot tell the main frame from a subframe, so a blank page or an
    // object URL that reached the main frame is replaced by the start page at once.
    g_idle_add(
        +[](gpointer self) -> gboolean {
          auto* runtime = static_cast<GtkRuntime*>(self);
          webkit_web_view_load_uri(runtime->main_view_, runtime->start_uri_.c_str());
          return G_SOURCE_REMOVE;
        },
        this);
  }
}

WebKitWebView* GtkRuntime::make_view(const WindowConfig& window) {
  content_ = webkit_user_content_manager_new();
  install_page_scripts();

#ifdef MURVA_AUTOMATION
  constexpr gboolean kAutomated = TRUE;
#else
  constexpr gboolean kAutomated = FALSE;
#endif
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                            "user-content-manager", content_,
                                            "is-controlled-by-automation", kAutomated, nullptr));
  g_object_unref(content_);
  (void)window;
  // A document brought back from history would still hold its old load's secret.
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view), FALSE);
  refuse_speculative_connections(webkit_web_view_get_settings(view));
  apply_acceleration(webkit_web_view_get_settings(view), acceleration_);

  g_signal_connect(content_, "script-message-with-reply-received::murva",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                     static_cast<GtkRuntime*>(self)->receive(message, reply);
                     return TRUE;
                   }),
                   this);
  // In the bridge's world only: the page's own world and every frame have no such handler.
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandlerName,
                                                                         kBridgeWorld);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
                     static_cast<GtkRuntime*>(self)->load_changed(v, e);
                   }),
                   this);

  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d,
                                  WebKitPolicyDecisionType t, gpointer self) -> gboolean {
                     return static_cast<GtkRuntime*>(self)->decide_policy(d, t);
                   }),
                   this);
  // No view is ever handed to WebKit for a new window (window.open gets null).
  g_signal_connect(
      view, "create",
      G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer self) -> GtkWidget* {
        static_cast<GtkRuntime*>(self)->open_document_window(
            webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        return nullptr;
      }),
      this);
#ifdef MURVA_LOAD_PROBE
  // Benchmark builds only: when the page's load has finished, on the monotonic clock.
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     if (e != WEBKIT_LOAD_FINISHED) return;
                     std::printf("loaded %lld\n", static_cast<long long>(monotonic_ns()));
                     std::fflush(stdout);
                   }),
                   nullptr);
#endif
  main_ref_ = std::make_unique<ViewRef>(view);
  return view;
}

GtkWidget* GtkRuntime::make_window(const WindowConfig& config, WebKitWebView* view) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  // The icon theme's icon by the application id, as docks and the desktop entry show it in
  // every size; the one built into the program where the theme has none (not installed).
  const std::string& id = context_.config.identifier;
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), id.c_str())) {
    gtk_window_set_icon_name(GTK_WINDOW(window), id.c_str());
  } else if (!context_.window_icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader != nullptr) {
      gdk_pixbuf_loader_write(loader,
                              reinterpret_cast<const guchar*>(context_.window_icon_png.data()),
                              context_.window_icon_png.size(), nullptr);
      if (gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) {
          gtk_window_set_icon(GTK_WINDOW(window), icon);
        }
      }
      g_object_unref(loader);
    }
  }
  GdkRGBA background;
  if (gdk_rgba_parse(&background, config.background.c_str())) {
    webkit_web_view_set_background_color(view, &background);
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = "window { background-color: " + config.background + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  return window;
}

Result<void> GtkRuntime::run() {
  // The window's class on X11 and its app id on Wayland come from the program name: the
  // application id, so the desktop entry named after it matches the window.
  g_set_prgname(context_.config.identifier.c_str());
  // Without a thread to spare, the first answer decodes them itself.
  decoding_ =
      std::async(std::launch::async | std::launch::deferred, decompress_all, context_.assets);
  if (!gtk_init_check(nullptr, nullptr)) {
    return unexpected(std::string("cannot open a display (gtk_init_check failed)"));
  }
  instance_ = SingleInstance::claim(context_.config.identifier);
  if (!instance_) return {};  // the copy that runs brings its window forward
  if (sodium_init() < 0) return unexpected(std::string("no random source"));
  // Large bodies (documents, uploads) come and go in whole allocations: a fixed threshold keeps
  // each of them in memory of its own that goes back to the system when freed, instead of
  // letting glibc raise the threshold after the first and keep the next ones in the heap.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  if (context_.config.windows.empty()) return unexpected(std::string("no window configured"));
  // Before WebKit sets up its own GL, so that the probe's display is gone when WebKit makes its.
  acceleration_ = probed_acceleration();
  if (auto made = make_context(); !made) return made;

  const WindowConfig& config = context_.config.windows.front();
  main_view_ = make_view(config);
  GtkWidget* window = make_window(config, main_view_);
  if (GtkApplication* application = instance_->application()) {
    gtk_window_set_application(GTK_WINDOW(window), application);
  }
  auto* life = new MainWindowLife(window, main_view_, app_);  // lives with the process
  instance_->on_later_start([life] { life->bring_forward(); });

  // The setup step runs once the window exists and before the page (and so any invocation).
  if (setup_) {
    if (auto done = setup_(app_); !done) return done;
  }
  start_uri_ = std::string(kAppOrigin) + config.url;
  // The web process starts on the page while the window is mapped and first drawn.
  webkit_web_view_load_uri(main_view_, start_uri_.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return {};
}

Result<void> AppBuilder::run(AppContext context) {
  // Lives until the process ends: threads started by the setup step hold its handle.
  auto* runtime = new GtkRuntime(std::move(context), plugins_, setup_, handler_);
  return runtime->run();
}

}  // namespace murva::platform
