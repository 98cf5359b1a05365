// GTK 3 + WebKitGTK backend of the application builder: the window, its web view, the app's
// own origin, the page bridge, downloads and the link opener.
#include <gtk/gtk.h>
#include <sodium.h>
#include <webkit2/webkit2.h>

#include <malloc.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/acceleration.hpp"
#include "platform/app_builder.hpp"
#include "platform/assets.hpp"
#include "platform/bridge_message.hpp"
#include "platform/download_name.hpp"
#include "platform/gtk/main_window.hpp"
#include "platform/gtk/single_instance.hpp"
#include "platform/linux/renderer_probe.hpp"
#include "platform/navigation.hpp"
#include "platform/open_url.hpp"
#include "platform/page_commands.hpp"
#include "platform/page_scripts.hpp"
#include "platform/threads.hpp"

namespace murva::platform {

namespace {

constexpr const char* kScheme = "murva";
constexpr const char* kHandlerName = "murva";
constexpr const char* kDownloadFailedEvent = "murva://download-failed";
// A held answer its document never read (it failed or went away meanwhile) is let go then.
constexpr guint kHeldAnswerSeconds = 120;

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

void run_script(WebKitWebView* view, const std::string& script, const char* world) {
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                      world, nullptr, nullptr, nullptr, nullptr);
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

// Keeps a web view reachable from other threads without keeping it alive.
struct ViewRef {
  GWeakRef ref;
  explicit ViewRef(WebKitWebView* view) { g_weak_ref_init(&ref, view); }
  ~ViewRef() { g_weak_ref_clear(&ref); }
  ViewRef(const ViewRef&) = delete;
  ViewRef& operator=(const ViewRef&) = delete;
};

// The way back to the one document that made a call: the promise of its post. Held by the
// call's answer, which may end on any thread; WebKit's reply is let go on the main thread.
//
// No JavaScriptCore object of this process outlives the signal that brought the call: the
// message's value lives in a script context that WebKit lets go after ten seconds without
// messages and then makes anew, and a value made later in a context kept from before is read
// by WebKit in the new one, which corrupts both (the UI process then crashes as either is
// destroyed). So the answer crosses as the reply's error text, a plain string that WebKit sends
// as it is; the bridge's native half reads it from the rejection. A reply never answered is
// answered undefined by WebKit itself, in its own current context.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  std::uint64_t page;  // the main view's load that made the call

  PendingReply(WebKitScriptMessageReply* r, std::uint64_t p)
      : reply(webkit_script_message_reply_ref(r)), page(p) {}
  ~PendingReply() {
    on_main_thread([r = reply] { webkit_script_message_reply_unref(r); });
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
};

class Runtime {
 public:
  Runtime(AppContext context, std::vector<std::string> plugins, AppBuilder::SetupStep setup,
          AppBuilder::InvokeHandler handler)
      : context_(std::move(context)),
        plugins_(std::move(plugins)),
        setup_(std::move(setup)),
        handler_(std::move(handler)),
        app_(context_.config, plugins_,
             {.emit = [this](const std::string& e, const std::string& p) { emit(e, p); },
              .exit =
                  [](int status) {
                    std::fflush(nullptr);
                    std::_Exit(status);
                  }}) {}

  Result<void> run();

 private:
  Result<void> make_context();
  WebKitWebView* make_view(const WindowConfig& window);
  GtkWidget* make_window(const WindowConfig& window, WebKitWebView* view);
  void install_page_scripts();
  void load_changed(WebKitWebView* view, WebKitLoadEvent event);

  const DecodedFiles& files();
  void serve(WebKitURISchemeRequest* request);
  void receive(JSCValue* message, WebKitScriptMessageReply* reply);
  void take_call(std::shared_ptr<PendingReply> pending, std::optional<Result<PageCall>> call);
  void answer_page(const PendingReply& pending, std::string answer);
  void answer_piece(const PendingReply& pending, const nlohmann::json& token);
  void emit(const std::string& event, const std::string& payload_json);
  bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void download_started(WebKitDownload* download);
  void decide_download_destination(WebKitDownload* download, const char* suggested);
  void download_failed(WebKitDownload* download, const GError* error);
  void open_document_window(const char* uri);
  bool decide_document_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                              WebKitPolicyDecisionType type);

  static void on_scheme(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<Runtime*>(self)->serve(request);
  }

  AppContext context_;
  std::vector<std::string> plugins_;
  AppBuilder::SetupStep setup_;
  AppBuilder::InvokeHandler handler_;
  AppHandle app_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitWebView* main_view_ = nullptr;
  std::unique_ptr<ViewRef> main_ref_;
  std::string start_uri_;
  // The web root decompressed on a thread of its own while GTK and WebKit start; taken by the
  // scheme's first answer and kept, so that no answer runs a decoder on the main thread (the
  // page's scripts arrive one after another, and each decoder run held the next one back).
  std::future<DecodedFiles> decoding_;
  DecodedFiles files_;

  // The main view's bridge, main thread only. Each load of the main frame gets a secret of its
  // own in the injected script when it starts; the native side takes that secret once the
  // load commits, so a document never speaks with another load's secret.
  WebKitUserContentManager* content_ = nullptr;  // owned by the main view
  std::string next_secret_;                      // in the script for the load starting now
  std::string secret_;                           // of the document the main view shows
  std::uint64_t page_ = 0;                       // counts the main view's committed loads
  bool shows_app_ = false;                       // that document is of the app's origin
  // Answers too long for one reply, by token, while their document reads them (main thread).
  struct HeldAnswer {
    std::string text;
    std::size_t at = 0;  // where the next piece starts
  };
  std::unordered_map<std::string, HeldAnswer> held_answers_;
  Acceleration acceleration_ = Acceleration::kOn;
  std::unique_ptr<SingleInstance> instance_;
};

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

  if (!context_.config.languages.empty()) {
    std::vector<const gchar*> languages;
    for (const std::string& language : context_.config.languages) {
      languages.push_back(language.c_str());
    }
    languages.push_back(nullptr);
    webkit_web_context_set_preferred_languages(web_context_, languages.data());
  }

  webkit_web_context_register_uri_scheme(web_context_, kScheme, &Runtime::on_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  g_signal_connect(web_context_, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer self) {
                     webkit_download_set_allow_overwrite(download, FALSE);
                     static_cast<Runtime*>(self)->download_started(download);
                     g_signal_connect(
                         download, "decide-destination",
                         G_CALLBACK(+[](WebKitDownload* d, gchar* name, gpointer s) -> gboolean {
                           static_cast<Runtime*>(s)->decide_download_destination(d, name);
                           return TRUE;
                         }),
                         self);
                     g_signal_connect(download, "failed",
                                      G_CALLBACK(+[](WebKitDownload* d, GError* e, gpointer s) {
                                        static_cast<Runtime*>(s)->download_failed(d, e);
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
                           return static_cast<Runtime*>(s)->main_view_;
                         }),
                         self);
      }),
      this);
#endif
  return {};
}

const DecodedFiles& Runtime::files() {
  if (decoding_.valid()) files_ = decoding_.get();
  return files_;
}

void Runtime::serve(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedFile* file = resolve_asset(context_.assets, path != nullptr ? path : "/");
  const Result<std::string>* body =
      file != nullptr ? &files()[static_cast<std::size_t>(file - context_.assets.data())] : nullptr;
  if (body == nullptr || !*body) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  gsize size = (*body)->size();
  // The kept bytes live as long as the process.
  GBytes* bytes = g_bytes_new_static((*body)->data(), size);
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

void Runtime::emit(const std::string& event, const std::string& payload_json) {
  // The script runs in the bridge's world of whatever document the main frame holds when it
  // arrives: only the native half of an app document has defined anything there.
  std::string script = event_script(event, payload_json);
  on_main_thread([this, script = std::move(script)] {
    if (!shows_app_ || !main_ref_) return;
    if (auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&main_ref_->ref))) {
      run_script(view, script, kBridgeWorld);
      g_object_unref(view);
    }
  });
}

void Runtime::receive(JSCValue* message, WebKitScriptMessageReply* reply) {
  // Only the bridge's native half in the app's top document can post here (the handler lives
  // in its world alone), and only with the secret of the load it belongs to: whatever lacks
  // that secret is dropped before anything is parsed.
  if (!shows_app_ || !jsc_value_is_string(message)) return;
  // Copied out now: nothing of JavaScriptCore is kept past this signal (PendingReply).
  std::shared_ptr<gchar> text(jsc_value_to_string(message), g_free);
  auto pending = std::make_shared<PendingReply>(reply, page_);
  if (std::string_view(text.get()).size() <= kInlineCallBytes) {
    take_call(std::move(pending), read_bridge_message(text.get(), secret_));
    return;
  }
  // A file upload's text is parsed off the main thread, so the window goes on answering.
  auto read = [this, pending, text, secret = secret_] {
    auto call = read_bridge_message(text.get(), secret);
    on_main_thread([this, pending, call = std::move(call)]() mutable {
      if (pending->page == page_) take_call(pending, std::move(call));
    });
  };
  if (!spawn_detached(std::move(read))) {
    take_call(std::move(pending), read_bridge_message(text.get(), secret_));
  }
}

void Runtime::take_call(std::shared_ptr<PendingReply> pending,
                        std::optional<Result<PageCall>> call) {
  if (!call) return;
  // The pieces of a long answer are the bridge's own: no command reads them.
  if (*call && (*call)->name == kAnswerPieceCommand) {
    if (pending->page == page_) answer_piece(*pending, (*call)->args["token"]);
    return;
  }
  Responder responder([this, pending](bool ok, std::string payload) {
    std::string answer = bridge_answer(ok, std::move(payload));
    on_main_thread([this, pending, answer = std::move(answer)]() mutable {
      answer_page(*pending, std::move(answer));
    });
  });
  if (!*call) {
    responder.reject(call->error());
    return;
  }
  route_page_call(app_, context_.capability, handler_, open_with_default_handler,
                  Invocation{std::move((*call)->name), std::move((*call)->args), responder});
}

void Runtime::answer_page(const PendingReply& pending, std::string answer) {
  if (pending.page != page_) return;  // the document that asked is gone
  if (answer.size() <= kAnswerPieceBytes) {
    webkit_script_message_reply_return_error_message(pending.reply, answer.c_str());
    return;
  }
  std::string token = new_bridge_secret();
  held_answers_.insert_or_assign(token, HeldAnswer{std::move(answer)});
  struct Expiry {
    Runtime* runtime;
    std::string token;
  };
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kHeldAnswerSeconds,
      +[](gpointer data) -> gboolean {
        auto* expiry = static_cast<Expiry*>(data);
        if (expiry->runtime->held_answers_.erase(expiry->token) > 0) malloc_trim(0);
        return G_SOURCE_REMOVE;
      },
      new Expiry{this, token}, +[](gpointer data) { delete static_cast<Expiry*>(data); });
  webkit_script_message_reply_return_error_message(pending.reply, held_answer_reply(token).c_str());
}

void Runtime::answer_piece(const PendingReply& pending, const nlohmann::json& token) {
  auto found =
      token.is_string() ? held_answers_.find(token.get<std::string>()) : held_answers_.end();
  if (found == held_answers_.end()) {
    webkit_script_message_reply_return_error_message(
        pending.reply, bridge_answer(false, "no such answer").c_str());
    return;
  }
  HeldAnswer& held = found->second;
  const std::size_t end = answer_piece_end(held.text, held.at, kAnswerPieceBytes);
  const bool last = end == held.text.size();
  std::string piece = (last ? "=" : "+") + held.text.substr(held.at, end - held.at);
  held.at = end;
  webkit_script_message_reply_return_error_message(pending.reply, piece.c_str());
  if (last) {
    held_answers_.erase(found);
    malloc_trim(0);  // the text's pages go back to the system now
  }
}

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
  const char* uri_c = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = uri_c != nullptr ? uri_c : "";
  if (frame_may_load(uri)) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && is_app_address(uri)) {
      webkit_policy_decision_ignore(decision);  // the app has one window
      return true;
    }
    webkit_policy_decision_use(decision);
    return true;
  }
  // Web addresses never replace the app: a user's click sends them to the system browser.
  if (opens_externally(uri) && webkit_navigation_action_is_user_gesture(action) &&
      app_.has_plugin("opener")) {
    (void)open_with_default_handler(uri);
  }
  webkit_policy_decision_ignore(decision);
  return true;
}

void Runtime::download_started(WebKitDownload* download) {
  // A document window whose document is saved instead of shown (decide_document_policy) was
  // never shown; closing it earlier would end the saving.
  WebKitWebView* from = webkit_download_get_web_view(download);
  if (from == nullptr || g_object_get_data(G_OBJECT(from), "murva-document") == nullptr) return;
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(from));
  if (!gtk_widget_get_visible(window)) {
    g_signal_connect_object(download, "finished", G_CALLBACK(gtk_widget_destroy), window,
                            G_CONNECT_SWAPPED);
  }
}

void Runtime::decide_download_destination(WebKitDownload* download, const char* suggested) {
  namespace fs = std::filesystem;
  const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  fs::path dir = special != nullptr ? fs::path(special) : fs::path(g_get_home_dir()) / "Downloads";
  std::error_code ec;
  fs::create_directories(dir, ec);
  long name_max = pathconf(dir.c_str(), _PC_NAME_MAX);
  auto max_bytes = static_cast<std::size_t>(name_max > 0 ? name_max : NAME_MAX);
  std::string_view page_name = suggested != nullptr ? suggested : "";
  fs::path target;
  for (unsigned attempt = 0;; ++attempt) {
    target = dir / download_file_name(page_name, attempt, max_bytes);
    if (!fs::exists(target, ec) && !fs::is_symlink(target, ec)) break;
  }
  gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  if (uri != nullptr) {
    webkit_download_set_destination(download, uri);
    g_free(uri);
  } else {
    webkit_download_cancel(download);
  }
}

void Runtime::download_failed(WebKitDownload* download, const GError* error) {
  // The program shows no dialog: the page tells the user, so no download vanishes unnoticed.
  std::string name;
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

void Runtime::open_document_window(const char* uri) {
  // A document the page made (an object URL) asked for in a new window gets a plain window of
  // its own. Not the view "create" asks for: WebKit gives that one the opener's scripts and
  // message handler whatever content manager it is built with. This one has a content
  // manager of its own with no script and no handler, shows only that one document, and only
  // when it is of a type that carries no script (decide_document_policy).
  if (uri == nullptr || !std::string_view(uri).starts_with("blob:")) return;
  WebKitUserContentManager* bare = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                            "user-content-manager", bare, nullptr));
  g_object_unref(bare);
  refuse_speculative_connections(webkit_web_view_get_settings(view));
  apply_acceleration(webkit_web_view_get_settings(view), acceleration_);
  g_object_set_data_full(G_OBJECT(view), "murva-document", g_strdup(uri), g_free);
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitPolicyDecision* d,
                                  WebKitPolicyDecisionType t, gpointer self) -> gboolean {
                     return static_cast<Runtime*>(self)->decide_document_policy(v, d, t);
                   }),
                   this);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 700);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
  // A document that could not be read leaves no hidden window behind (one that is being saved
  // instead goes when the saving ends).
  g_signal_connect(
      view, "load-failed",
      G_CALLBACK(
          +[](WebKitWebView* v, WebKitLoadEvent, gchar*, GError* error, gpointer) -> gboolean {
            GtkWidget* w = gtk_widget_get_toplevel(GTK_WIDGET(v));
            if (!gtk_widget_get_visible(w) &&
                !g_error_matches(error, WEBKIT_POLICY_ERROR,
                                 WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
              g_idle_add_full(
                  G_PRIORITY_DEFAULT_IDLE,
                  +[](gpointer data) -> gboolean {
                    gtk_widget_destroy(GTK_WIDGET(data));
                    return G_SOURCE_REMOVE;
                  },
                  g_object_ref(w), g_object_unref);
            }
            return FALSE;
          }),
      nullptr);
  // Shown once its document is known to be one it may show.
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, uri);
}

bool Runtime::decide_document_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type) {
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
      return false;  // the PDF viewer's own parts
    }
    const char* mime = webkit_uri_response_get_mime_type(
        webkit_response_policy_decision_get_response(response_decision));
    if (is_inert_document_type(mime != nullptr ? mime : "")) {
      gtk_widget_show(window);
      webkit_policy_decision_use(decision);
      return true;
    }
    // Anything that could run script is saved instead; its window never appears, and goes
    // once the saving has ended (download_started).
    webkit_policy_decision_download(decision);
    return true;
  }
  // The window shows the one document it was opened for; a user's click on a web address in
  // it goes to the system browser, and nothing else loads there.
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri_c = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view uri = uri_c != nullptr ? uri_c : "";
  const auto* document =
      static_cast<const char*>(g_object_get_data(G_OBJECT(view), "murva-document"));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && document != nullptr &&
      uri == document) {
    webkit_policy_decision_use(decision);
    return true;
  }
  if (opens_externally(uri) && webkit_navigation_action_is_user_gesture(action) &&
      app_.has_plugin("opener")) {
    (void)open_with_default_handler(std::string(uri));
  }
  webkit_policy_decision_ignore(decision);
  return true;
}

void Runtime::install_page_scripts() {
  next_secret_ = new_bridge_secret();
  webkit_user_content_manager_remove_all_scripts(content_);
  auto add = [this](const std::string& source, const char* world) {
    constexpr auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    constexpr auto start = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
    WebKitUserScript* user_script =
        world != nullptr ? webkit_user_script_new_for_world(source.c_str(), frames, start, world,
                                                            nullptr, nullptr)
                         : webkit_user_script_new(source.c_str(), frames, start, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, user_script);
    webkit_user_script_unref(user_script);
  };
  if (!context_.bridge_script.empty()) {
    add(with_bridge_secret(context_.bridge_script, next_secret_), kBridgeWorld);
  }
  for (const std::string& script : context_.page_scripts) add(script, nullptr);
}

void Runtime::load_changed(WebKitWebView* view, WebKitLoadEvent event) {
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
          auto* runtime = static_cast<Runtime*>(self);
          webkit_web_view_load_uri(runtime->main_view_, runtime->start_uri_.c_str());
          return G_SOURCE_REMOVE;
        },
        this);
  }
}

WebKitWebView* Runtime::make_view(const WindowConfig& window) {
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
                     static_cast<Runtime*>(self)->receive(message, reply);
                     return TRUE;
                   }),
                   this);
  // In the bridge's world only: the page's own world and every frame have no such handler.
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandlerName,
                                                                         kBridgeWorld);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
                     static_cast<Runtime*>(self)->load_changed(v, e);
                   }),
                   this);

  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d,
                                  WebKitPolicyDecisionType t, gpointer self) -> gboolean {
                     return static_cast<Runtime*>(self)->decide_policy(d, t);
                   }),
                   this);
  // No view is ever handed to WebKit for a new window (window.open gets null).
  g_signal_connect(
      view, "create",
      G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer self) -> GtkWidget* {
        static_cast<Runtime*>(self)->open_document_window(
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

GtkWidget* Runtime::make_window(const WindowConfig& config, WebKitWebView* view) {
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

Result<void> Runtime::run() {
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

}  // namespace

Result<void> AppBuilder::run(AppContext context) {
  // Lives until the process ends: threads started by the setup step hold its handle.
  auto* runtime = new Runtime(std::move(context), plugins_, setup_, handler_);
  return runtime->run();
}

}  // namespace murva::platform
