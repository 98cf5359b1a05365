// The GTK 3 + WebKitGTK runtime behind AppBuilder::run: the web context, the main view and
// window, and the main view's bridge. Its jobs live in files of their own: runtime.cpp (its
// life: context, view, window, loads), scheme.cpp (the app's scheme), bridge.cpp (the page's
// calls and events), navigation_policy.cpp (what a navigation may reach, documents in windows of
// their own) and downloads.cpp.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/acceleration.hpp"
#include "platform/app_builder.hpp"
#include "platform/assets.hpp"
#include "platform/bridge_message.hpp"
#include "platform/gtk/single_instance.hpp"
#include "platform/page_commands.hpp"

namespace murva::platform {

// Runs fn on the main thread (now, when already there).
void on_main_thread(std::function<void()> fn);

// Hints that make WebKit reach a host no request of the page's was judged for: preconnects
// and prefetches (from a link element or an early-hints answer) and name lookups ahead of
// time. (Prefetching is off by default; it is named so that it stays off.)
void refuse_speculative_connections(WebKitSettings* settings);

void apply_acceleration(WebKitSettings* settings, Acceleration acceleration);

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

class GtkRuntime {
 public:
  GtkRuntime(AppContext context, std::vector<std::string> plugins, AppBuilder::SetupStep setup,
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
  bool refuse_navigation(WebKitPolicyDecision* decision, WebKitNavigationAction* action,
                         const std::string& uri);

  static void on_scheme(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkRuntime*>(self)->serve(request);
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
  HeldAnswers held_answers_;
  Acceleration acceleration_ = Acceleration::kOn;
  std::unique_ptr<SingleInstance> instance_;
};

}  // namespace murva::platform
