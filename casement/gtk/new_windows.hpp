// Keeps a web view from opening windows of its own: WebKit's requests for a new window are
// refused, and those that come from the user's own action go to the backend's handler.
#pragma once

#include "casement/backend.hpp"

#include <webkit2/webkit2.h>

#include <string>

namespace casement::gtk {

// `handler` must outlive the view; `label` is the view's window.
void refuse_new_windows(WebKitWebView* view, std::string label,
                        const Backend::NewWindowHandler* handler);

}  // namespace casement::gtk
