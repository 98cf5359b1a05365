// GTK 3 + WebKitGTK backend of the application builder: the window, its web view, the app's
// own origin, the page bridge, downloads and the link opener.
#include <gtk/gtk.h>
#include <sodium.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_builder.hpp"
#include "platform/assets.hpp"
#include "platform/open_url.hpp"

namespace murva::platform {

namespace {

// The scheme that the web context serves from the embedded files; make_context registers it as
// secure and CORS-enabled.
constexpr const char* kScheme = "murva";
constexpr std::string_view kOrigin = "murva://localhost/";
// Name of the script message handler the page posts to; the signal detail in make_view must match
// it.
constexpr const char* kHandlerName = "murva";

bool is_app_address(std::string_view uri) { return uri.starts_with(kOrigin); }

// Text before the first colon, e.g. "mailto" for mailto:x; it is empty when there is no colon, and
// the empty string matches no scheme that opens_externally accepts.
std::string_view scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  return colon == std::string_view::npos ? std::string_view() : uri.substr(0, colon);
}

// Schemes handed to the system instead of shown in the window; each is compared as an exact
// string.
bool opens_externally(std::string_view uri) {
  std::string_view s = scheme_of(uri);
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

// What any frame of the window may show: the app's own origin, object URLs, blank pages.
bool frame_may_load(std::string_view uri) {
  return is_app_address(uri) || uri.starts_with("blob:") || uri.starts_with("about:");
}

// 24 random bytes from libsodium as 48 hex digits; the 49-byte buffer also holds the terminating
// null that sodium_bin2hex writes.
std::string random_secret() {
  unsigned char bytes[24];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

// Replaces each occurrence, resuming the search after the inserted text so that a replacement
// containing from is not replaced again; e.g. replacing "a" with "aa" in "aa" gives "aaa" at 0,
// then "aaaa" at 2, then stops.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Quotes text as a JSON string literal for embedding in a script; invalid UTF-8 is replaced rather
// than thrown on, so any name taken from the page still yields valid script text.
std::string json_text(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Runs fn on the main thread (now, when already there).
void on_main_thread(std::function<void()> fn) {
  // The function goes on the heap because GLib takes a plain pointer; the destroy notify deletes
  // it after it has run, whether it ran at once or later from the main loop.
  auto* owned = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // One shot: the source is dropped after its first call.
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Fire and forget: no callback is given, so neither the result nor a script error is read.
void run_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Keeps a web view reachable from other threads without keeping it alive.
struct ViewRef {
  // A weak reference: g_weak_ref_get returns a new strong reference, or null once the view is
  // finalized, and the caller must unref what it gets.
  GWeakRef ref;
  explicit ViewRef(WebKitWebView* view) { g_weak_ref_init(&ref, view); }
  ~ViewRef() { g_weak_ref_clear(&ref); }
  // Not copyable, since each GWeakRef is initialised and cleared exactly once; holders share it
  // through shared_ptr instead.
  ViewRef(const ViewRef&) = delete;
  ViewRef& operator=(const ViewRef&) = delete;
};

// Owns the whole GTK session of one run: the web context, the main view with its bridge, and the
// window, then the main loop; AppBuilder::run allocates it once and never deletes it.
class Runtime {
 public:
  // secret_ is initialised before app_ in declaration order; the callbacks given to app_ let the
  // handle emit events into bridge views and end the process.
  Runtime(AppContext context, std::vector<std::string> plugins, AppBuilder::SetupStep setup,
          AppBuilder::InvokeHandler handler)
      : context_(std::move(context)),
        plugins_(std::move(plugins)),
        setup_(std::move(setup)),
        handler_(std::move(handler)),
        secret_(random_secret()),
        app_(context_.config, plugins_,
             {.emit = [this](const std::string& e, const std::string& p) { emit(e, p); },
              .exit =
                  [](int status) {
                    // Flushes every stdio stream first, because _Exit skips atexit handlers and
                    // static destructors and would drop buffered output.
                    std::fflush(nullptr);
                    std::_Exit(status);
                  }}) {}

  Result<void> run();

 private:
  // Exact name match against the plugin list the builder collected.
  bool has_plugin(std::string_view name) const {
    return std::find(plugins_.begin(), plugins_.end(), name) != plugins_.end();
  }
  // Exact match against the capability's permission list; e.g. "opener:default" must be listed
  // verbatim.
  bool permitted(std::string_view permission) const {
    const auto& p = context_.capability.permissions;
    return std::find(p.begin(), p.end(), permission) != p.end();
  }

  Result<void> make_context();
  WebKitWebView* make_view(const WindowConfig& window);
  GtkWidget* make_window(const WindowConfig& window, WebKitWebView* view);

  void serve(WebKitURISchemeRequest* request);
  void receive(WebKitWebView* view, const std::string& message);
  void framework_command(Invocation& invocation);
  void emit(const std::string& event, const std::string& payload_json);
  bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void decide_download_destination(WebKitDownload* download, const char* suggested);
  WebKitWebView* open_popup(WebKitWebView* parent);

  static void on_scheme(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<Runtime*>(self)->serve(request);
  }

  AppContext context_;
  std::vector<std::string> plugins_;
  AppBuilder::SetupStep setup_;
  AppBuilder::InvokeHandler handler_;
  // One secret for the whole run, substituted into every page script; receive compares each post
  // against it.
  std::string secret_;
  AppHandle app_;
  WebKitWebContext* web_context_ = nullptr;
  // The view that automation sessions are given.
  WebKitWebView* main_view_ = nullptr;
  // Weak references to the views that receive events; only make_view adds to it.
  std::vector<std::shared_ptr<ViewRef>> bridge_views_;  // main thread only
};

// Gives the web context per-app storage and cache folders, named by the identifier under the
// user's XDG data and cache directories. It then registers the app scheme and hooks downloads; the
// data manager reference is dropped once the context has taken its own.
Result<void> Runtime::make_context() {
  namespace fs = std::filesystem;
  const std::string& id = context_.config.identifier;
  std::string data_dir = (fs::path(g_get_user_data_dir()) / id).string();
  std::string cache_dir = (fs::path(g_get_user_cache_dir()) / id).string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (web_context_ == nullptr) return unexpected(std::string("cannot create the web context"));

  webkit_web_context_register_uri_scheme(web_context_, kScheme, &Runtime::on_scheme, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Secure lets pages on the scheme count as a secure context; CORS-enabled lets them make
  // cross-origin requests under CORS.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  g_signal_connect(web_context_, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer self) {
                     // With overwriting refused, WebKit fails rather than replacing an existing
                     // file; decide_download_destination also picks a free name.
                     webkit_download_set_allow_overwrite(download, FALSE);
                     // Connected per download, because each download object emits its own
                     // decide-destination.
                     g_signal_connect(
                         download, "decide-destination",
                         G_CALLBACK(+[](WebKitDownload* d, gchar* name, gpointer s) -> gboolean {
                           static_cast<Runtime*>(s)->decide_download_destination(d, name);
                           // TRUE tells WebKit that the destination was handled here.
                           return TRUE;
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
        // Automation drives the existing main view; no new view is made for a session.
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                           return static_cast<Runtime*>(s)->main_view_;
                         }),
                         self);
      }),
      this);
#endif
  return {};
}

// Decompresses the requested file on each request, on the main thread, and streams a copy of its
// bytes; when WebKit gives no path, "/" is resolved.
void Runtime::serve(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedFile* file = resolve_asset(context_.assets, path != nullptr ? path : "/");
  // A missing file and a failed decompress both end as not found.
  Result<std::string> body =
      file != nullptr ? decompress(*file) : Result<std::string>(unexpected(std::string("")));
  if (!body) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  gsize size = body->size();
  // g_bytes_new copies the body, so the local string may go away when this returns.
  GBytes* bytes = g_bytes_new(body->data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response,
                                              std::string(mime_for_path(file->path)).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Builds a call to the page's event hook, guarded so that a page without __NATIVE_IPC__ ignores
// it. payload_json goes in as raw script text and must already be valid JSON. It may be called
// from any thread, because the views are walked on the main thread.
void Runtime::emit(const std::string& event, const std::string& payload_json) {
  std::string script = "window.__NATIVE_IPC__&&window.__NATIVE_IPC__.event(" + json_text(event) +
                       "," + payload_json + ")";
  on_main_thread([this, script = std::move(script)] {
    for (const auto& ref : bridge_views_) {
      // A destroyed view yields null and is skipped; the strong reference taken here is dropped
      // once the script is sent.
      if (auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&ref->ref))) {
        run_script(view, script);
        g_object_unref(view);
      }
    }
  });
}

// Handles one bridge post. It checks that the sending view still shows an app address, parses the
// JSON and checks the secret, then builds a responder that answers the page by n and id. Commands
// starting with plugin: go to framework_command, and the rest go to the app's handler.
void Runtime::receive(WebKitWebView* view, const std::string& message) {
  // Only the app's own top document knows the secret; anything else posting to the handler
  // (another origin's frame, a page the window was steered to) gets nothing run.
  const char* current = webkit_web_view_get_uri(view);
  if (current == nullptr || !is_app_address(current)) return;
  // Parses without exceptions: malformed text yields a discarded value, which fails is_object.
  nlohmann::json m = nlohmann::json::parse(message, nullptr, false);
  if (!m.is_object() || !m.contains("s") || !m["s"].is_string()) return;
  const std::string& secret = m["s"].get_ref<const std::string&>();
  // Length is checked first because sodium_memcmp compares a fixed count; at equal lengths its
  // time does not depend on where the bytes differ.
  if (secret.size() != secret_.size() ||
      sodium_memcmp(secret.data(), secret_.data(), secret_.size()) != 0) {
    return;
  }
  // n and cmd must be strings and id an unsigned number; n and id are echoed back in the answer
  // script.
  if (!m["n"].is_string() || !m["id"].is_number_unsigned() || !m["cmd"].is_string()) return;

  // An answer may come later and from any thread; the weak reference lets it find the view, or
  // drop the answer once the view is gone.
  auto ref = std::make_shared<ViewRef>(view);
  std::string prefix = "window.__NATIVE_IPC__&&window.__NATIVE_IPC__.answer(" +
                       json_text(m["n"].get<std::string>()) + "," + m["id"].dump() + ",";
  // On success the payload is already JSON text and goes in raw; on failure it is a message quoted
  // by json_text. E.g. reject("x") with n "c" and id 7 runs answer("c",7,false,"x").
  Responder responder([ref, prefix](bool ok, std::string payload) {
    std::string script =
        prefix + (ok ? "true," + payload : "false," + json_text(payload)) + ")";
    on_main_thread([ref, script = std::move(script)] {
      if (auto* v = static_cast<WebKitWebView*>(g_weak_ref_get(&ref->ref))) {
        run_script(v, script);
        g_object_unref(v);
      }
    });
  });
  // args defaults to an empty object, so handlers can index it without a type check.
  nlohmann::json args = m.contains("args") && m["args"].is_object() ? std::move(m["args"])
                                                                     : nlohmann::json::object();
  Invocation invocation{m["cmd"].get<std::string>(), std::move(args), std::move(responder)};
  if (invocation.name.starts_with("plugin:")) {
    framework_command(invocation);
    return;
  }
  // Copied before the invocation is moved into the handler, so that a not-found rejection can
  // still be sent.
  Responder answer = invocation.responder;
  std::string name = invocation.name;
  // A missing handler and one that returns false both count as an unknown command.
  if (!handler_ || !handler_(app_, std::move(invocation))) {
    answer.reject("command " + name + " not found");
  }
}

// Serves the two event commands and opener's open_url, each behind its permission (open_url also
// needs the opener plugin); listen and unlisten are only acknowledged with null. Any other plugin:
// name is rejected as not allowed.
void Runtime::framework_command(Invocation& invocation) {
  const std::string& name = invocation.name;
  if ((name == "plugin:event|listen" || name == "plugin:event|unlisten") &&
      permitted("core:default")) {
    invocation.responder.resolve("null");
    return;
  }
  if (name == "plugin:opener|open_url" && has_plugin("opener") && permitted("opener:default")) {
    const nlohmann::json& url = invocation.args["url"];
    // The address is checked here too, so the page cannot hand a file: address or any other scheme
    // to the desktop handler.
    if (!url.is_string() || !opens_externally(url.get<std::string>())) {
      invocation.responder.reject("opener: only http, https, mailto and tel addresses are opened");
      return;
    }
    auto opened = open_with_default_handler(url.get<std::string>());
    if (opened) {
      invocation.responder.resolve("null");
    } else {
      invocation.responder.reject(opened.error());
    }
    return;
  }
  invocation.responder.reject(name + " not allowed");
}

// Returns true when it has decided. A response WebKit cannot display becomes a download, and other
// responses get WebKit's default. A navigation is used only for a frame_may_load address, except
// that an app address opening a new window is ignored. Everything else is ignored; on a user
// gesture with the opener plugin present, http, https, mailto and tel are first sent to the system
// handler.
bool Runtime::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
      webkit_policy_decision_download(decision);
      return true;
    }
    return false;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  // A missing URI becomes the empty string, which frame_may_load rejects.
  const char* uri_c = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = uri_c != nullptr ? uri_c : "";
  if (frame_may_load(uri)) {
    // Blank pages and object URLs may open a new window (see open_popup); the app's own address
    // may not.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && is_app_address(uri)) {
      webkit_policy_decision_ignore(decision);  // the app has one window
      return true;
    }
    webkit_policy_decision_use(decision);
    return true;
  }
  // Web addresses never replace the app: a user's click sends them to the system browser.
  if (opens_externally(uri) && webkit_navigation_action_is_user_gesture(action) &&
      has_plugin("opener")) {
    (void)open_with_default_handler(uri);
  }
  webkit_policy_decision_ignore(decision);
  return true;
}

// Picks a destination in the user's download folder, or ~/Downloads when none is set, and never an
// existing name: if report.pdf is taken it tries report (1).pdf, then report (2).pdf.
void Runtime::decide_download_destination(WebKitDownload* download, const char* suggested) {
  namespace fs = std::filesystem;
  const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  fs::path dir = special != nullptr ? fs::path(special) : fs::path(g_get_home_dir()) / "Downloads";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Only the last path component of the page's suggestion counts.
  std::string name = fs::path(suggested != nullptr ? suggested : "").filename().string();
  if (name.empty() || name == "." || name == "..") name = "download";
  fs::path stem = fs::path(name).stem();
  fs::path ext = fs::path(name).extension();
  fs::path target = dir / name;
  // is_symlink also catches a dangling link, which exists reports as absent.
  for (int n = 1; fs::exists(target, ec) || fs::is_symlink(target, ec); ++n) {
    target = dir / (stem.string() + " (" + std::to_string(n) + ")" + ext.string());
  }
  // WebKit takes a file URI; a path that cannot be converted cancels the download instead.
  gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  if (uri != nullptr) {
    webkit_download_set_destination(download, uri);
    g_free(uri);
  } else {
    webkit_download_cancel(download);
  }
}

WebKitWebView* Runtime::open_popup(WebKitWebView* parent) {
  // Object URLs opened in a new window (a document the page made) get a plain window of their
  // own, which shares the page's process but never the bridge.
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(parent));
  // A popup keeps the same navigation rules as the main view.
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d,
                                  WebKitPolicyDecisionType t, gpointer self) -> gboolean {
                     return static_cast<Runtime*>(self)->decide_policy(d, t);
                   }),
                   this);
  // The popup's window is built only once WebKit says the view is ready, and it is destroyed when
  // the page closes the view.
  g_signal_connect(view, "ready-to-show", G_CALLBACK(+[](WebKitWebView* v, gpointer) {
                     GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
                     gtk_window_set_default_size(GTK_WINDOW(window), 900, 700);
                     gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(v));
                     g_signal_connect_swapped(v, "close", G_CALLBACK(gtk_widget_destroy), window);
                     gtk_widget_show_all(window);
                   }),
                   nullptr);
  return view;
}

// Each page script gets the secret substituted and runs at document start in the top frame only,
// so that frames never receive the secret.
WebKitWebView* Runtime::make_view(const WindowConfig& window) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const std::string& script : context_.page_scripts) {
    std::string source = replace_all(script, "__MURVA_BRIDGE_SECRET__", secret_);
    WebKitUserScript* user_script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
  }

#ifdef MURVA_AUTOMATION
  constexpr gboolean kAutomated = TRUE;
#else
  constexpr gboolean kAutomated = FALSE;
#endif
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                            "user-content-manager", content,
                                            "is-controlled-by-automation", kAutomated, nullptr));
  g_object_unref(content);
  (void)window;

  // Carries the runtime and the view to the message signal; the closure's destroy notify frees it
  // when the handler is disconnected.
  struct Link {
    Runtime* self;
    WebKitWebView* view;
  };
  auto* link = new Link{this, view};
  g_signal_connect_data(
      content, "script-message-received::murva",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* l = static_cast<Link*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        // Only string posts are read; any other value is dropped.
        if (!jsc_value_is_string(value)) return;
        gchar* text = jsc_value_to_string(value);
        l->self->receive(l->view, text);
        g_free(text);
      }),
      link, [](gpointer data, GClosure*) { delete static_cast<Link*>(data); },
      G_CONNECT_DEFAULT);
  // The handler name becomes postable from the page only once registered here, after its signal is
  // already connected.
  webkit_user_content_manager_register_script_message_handler(content, kHandlerName);

  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d,
                                  WebKitPolicyDecisionType t, gpointer self) -> gboolean {
                     return static_cast<Runtime*>(self)->decide_policy(d, t);
                   }),
                   this);
  // The returned view becomes the new window's view.
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitNavigationAction*,
                                  gpointer self) -> GtkWidget* {
                     return GTK_WIDGET(static_cast<Runtime*>(self)->open_popup(v));
                   }),
                   this);
#ifdef MURVA_LOAD_PROBE
  // Benchmark builds only: when the page's load has finished, on the monotonic clock.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     if (e != WEBKIT_LOAD_FINISHED) return;
                     timespec ts;
                     clock_gettime(CLOCK_MONOTONIC, &ts);
                     std::printf("loaded %lld\n", ts.tv_sec * 1000000000LL + ts.tv_nsec);
                     std::fflush(stdout);
                   }),
                   nullptr);
#endif
  // The main view is the only one given the bridge and events.
  bridge_views_.push_back(std::make_shared<ViewRef>(view));
  return view;
}

// Sets title and size, and sets the icon from the embedded PNG when it decodes. A parsed
// background colour goes to both the view and the window's CSS. Destroying the window ends the
// main loop, and the page closing its view destroys the window.
GtkWidget* Runtime::make_window(const WindowConfig& config, WebKitWebView* view) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  if (!context_.window_icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader != nullptr) {
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(context_.window_icon_png.data()),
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
    // The configured text goes into the CSS rule as is, only after gdk_rgba_parse has accepted it.
    std::string rule = "window { background-color: " + config.background + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Destroying the one window ends gtk_main, and so ends run().
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
  return window;
}

// Order matters: GTK and libsodium come first, then the context, view and window, then the setup
// step. The page loads last, so no invocation can arrive before setup has run.
Result<void> Runtime::run() {
  if (!gtk_init_check(nullptr, nullptr)) {
    return unexpected(std::string("cannot open a display (gtk_init_check failed)"));
  }
  // sodium_init returns 1 when already initialised, so only a negative value means failure.
  if (sodium_init() < 0) return unexpected(std::string("no random source"));
  if (context_.config.windows.empty()) return unexpected(std::string("no window configured"));
  if (auto made = make_context(); !made) return made;

  // Only the first configured window is made.
  const WindowConfig& config = context_.config.windows.front();
  main_view_ = make_view(config);
  GtkWidget* window = make_window(config, main_view_);
  gtk_widget_show_all(window);

  // The setup step runs once the window exists and before the page (and so any invocation).
  if (setup_) {
    if (auto done = setup_(app_); !done) return done;
  }
  webkit_web_view_load_uri(main_view_, (std::string(kOrigin) + config.url).c_str());
  gtk_main();
  return {};
}

}  // namespace

// Each builder method returns *this, so calls chain.
AppBuilder& AppBuilder::plugin(std::string name) {
  plugins_.push_back(std::move(name));
  return *this;
}

AppBuilder& AppBuilder::setup(SetupStep step) {
  setup_ = std::move(step);
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Result<void> AppBuilder::run(AppContext context) {
  // Lives until the process ends: threads started by the setup step hold its handle.
  auto* runtime = new Runtime(std::move(context), plugins_, setup_, handler_);
  // Returns only after gtk_main ends, or on a startup error before it.
  return runtime->run();
}

}  // namespace murva::platform
