/*
 * Keeps a web view from opening new views. Every new-window navigation is ignored, and only one
 * started by a user gesture that carries a URI is passed on to the window's NewWindowHandler along
 * with the view's label. The Guard holding the label and the handler pointer lives until its
 * decide-policy handler is disconnected.
 */
#include "new_windows.hpp"

#include "casement/boundary.hpp"

#include <memory>
#include <utility>

namespace casement::gtk {
namespace {

struct Guard {
  std::string label;
  // Not owned: it is dereferenced on each new-window decision, so it has to outlive the view's
  // signal connection.
  const Backend::NewWindowHandler* handler = nullptr;
};

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;  // WebKit's default
  auto* guard = static_cast<Guard*>(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  const bool by_user = action && webkit_navigation_action_is_user_gesture(action);
  // The decision is settled before the handler runs, so it stands even if the handler closes the
  // window.
  webkit_policy_decision_ignore(decision);
  if (by_user && uri != nullptr && guard->handler != nullptr && *guard->handler) {
    // The handler may close this very window; keep what it needs in locals.
    auto handler = *guard->handler;
    std::string label = guard->label;
    guard_boundary("a new-window request", [&] { handler(label, uri); });
  }
  return TRUE;
}

// Reached only when a request got past the policy decision: still no new view.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

}  // namespace

void refuse_new_windows(WebKitWebView* view, std::string label,
                        const Backend::NewWindowHandler* handler) {
  auto* guard = new Guard{std::move(label), handler};
  g_signal_connect_data(
      view, "decide-policy", G_CALLBACK(on_decide_policy), guard,
      [](gpointer data, GClosure*) { delete static_cast<Guard*>(data); }, GConnectFlags(0));
  // Returning null tells WebKit that no view was made, so a request that got past decide-policy
  // still opens nothing.
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
}

}  // namespace casement::gtk
