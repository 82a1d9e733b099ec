/*
 * Hands a window's native web view to a caller's function on the application's main thread,
 * returning an Error when the application is invalid, the hop to that thread fails or the backend
 * refuses.
 */
#include "casement/webview.hpp"

#include "casement/backend.hpp"

#include <utility>

namespace casement {

Expected<void> run_with_native_webview(const WindowRef& window,
                                       std::function<void(NativeWebView&)> fn) {
  if (!window.app.valid()) return Error{"no application"};
  auto r = call_on_main_thread(window.app, [&window, &fn]() -> Expected<void> {
    return app_backend(window.app).with_native_webview(window.label, fn);
  });
  if (!r) return Error{r.error()};
  return *r;
}

}  // namespace casement
