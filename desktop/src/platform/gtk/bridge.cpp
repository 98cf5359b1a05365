#include "platform/gtk/runtime.hpp"

#include <malloc.h>

#include "platform/open_url.hpp"
#include "platform/page_scripts.hpp"
#include "platform/threads.hpp"

namespace murva::platform {

namespace {

// A held answer its document never read (it failed or went away meanwhile) is let go then.
constexpr guint kHeldAnswerSeconds = 120;

void run_script(WebKitWebView* view, const std::string& script, const char* world) {
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                      world, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

void GtkRuntime::emit(const std::string& event, const std::string& payload_json) {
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

void GtkRuntime::receive(JSCValue* message, WebKitScriptMessageReply* reply) {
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

void GtkRuntime::take_call(std::shared_ptr<PendingReply> pending,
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

void GtkRuntime::answer_page(const PendingReply& pending, std::string answer) {
  if (pending.page != page_) return;  // the document that asked is gone
  if (answer.size() <= kAnswerPieceBytes) {
    webkit_script_message_reply_return_error_message(pending.reply, answer.c_str());
    return;
  }
  std::string token = new_bridge_secret();
  const std::string reply = held_answer_reply(token, answer.size());
  // Dropped ones give their pages back to the system now.
  if (held_answers_.hold(token, std::move(answer))) malloc_trim(0);
  struct Expiry {
    GtkRuntime* runtime;
    std::string token;
  };
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kHeldAnswerSeconds,
      +[](gpointer data) -> gboolean {
        auto* expiry = static_cast<Expiry*>(data);
        if (expiry->runtime->held_answers_.forget(expiry->token)) malloc_trim(0);
        return G_SOURCE_REMOVE;
      },
      new Expiry{this, token}, +[](gpointer data) { delete static_cast<Expiry*>(data); });
  webkit_script_message_reply_return_error_message(pending.reply, reply.c_str());
}

void GtkRuntime::answer_piece(const PendingReply& pending, const nlohmann::json& token) {
  auto send = [&](const char* piece) {
    webkit_script_message_reply_return_error_message(pending.reply, piece);
  };
  const HeldAnswers::Read read =
      token.is_string()
          ? held_answers_.read_piece(token.get<std::string>(), kAnswerPieceBytes, send)
          : HeldAnswers::Read::kUnknown;
  switch (read) {
    case HeldAnswers::Read::kPiece:
      break;
    case HeldAnswers::Read::kLast:
      malloc_trim(0);  // the text's pages go back to the system now
      break;
    case HeldAnswers::Read::kDropped:
      send(bridge_answer(false, std::string(kDroppedAnswerText)).c_str());
      break;
    case HeldAnswers::Read::kUnknown:
      send(bridge_answer(false, "no such answer").c_str());
      break;
  }
}

void GtkRuntime::install_page_scripts() {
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

}  // namespace murva::platform
