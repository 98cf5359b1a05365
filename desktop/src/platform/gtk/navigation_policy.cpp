#include "platform/gtk/runtime.hpp"

#include "platform/navigation.hpp"
#include "platform/open_url.hpp"

namespace murva::platform {

namespace {

struct Navigation {
  WebKitNavigationAction* action;
  std::string uri;
};

Navigation navigation_of(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return {action, uri != nullptr ? uri : ""};
}

}  // namespace

// Web addresses never replace what a window shows: a user's click sends them to the system
// browser, and the navigation itself is refused.
bool GtkRuntime::refuse_navigation(WebKitPolicyDecision* decision, WebKitNavigationAction* action,
                                   const std::string& uri) {
  if (opens_externally(uri) && webkit_navigation_action_is_user_gesture(action) &&
      app_.has_plugin("opener")) {
    (void)open_with_default_handler(uri);
  }
  webkit_policy_decision_ignore(decision);
  return true;
}

bool GtkRuntime::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
      webkit_policy_decision_download(decision);
      return true;
    }
    return false;
  }
  const auto [action, uri] = navigation_of(decision);
  if (frame_may_load(uri)) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && is_app_address(uri)) {
      webkit_policy_decision_ignore(decision);  // the app has one window
      return true;
    }
    webkit_policy_decision_use(decision);
    return true;
  }
  return refuse_navigation(decision, action, uri);
}

void GtkRuntime::open_document_window(const char* uri) {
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
                     return static_cast<GtkRuntime*>(self)->decide_document_policy(v, d, t);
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

bool GtkRuntime::decide_document_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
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
  const auto [action, uri] = navigation_of(decision);
  const auto* document =
      static_cast<const char*>(g_object_get_data(G_OBJECT(view), "murva-document"));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && document != nullptr &&
      uri == document) {
    webkit_policy_decision_use(decision);
    return true;
  }
  return refuse_navigation(decision, action, uri);
}

}  // namespace murva::platform
