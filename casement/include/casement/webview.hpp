// A window's web view as the windowing system holds it: work that must touch the native view
// itself (its permission requests) is handed to it on the main thread.
#pragma once

#include "casement/app.hpp"
#include "casement/result.hpp"

#include <functional>

namespace casement {

// What a page asks permission for. A request for capture devices says which kinds.
enum class PermissionKind {
  UserMedia,  // getUserMedia: microphone and/or camera, or a display
  Geolocation,
  Notifications,
  DeviceInfo,  // device names for enumerateDevices
  Other
};

struct PermissionRequest {
  PermissionKind kind = PermissionKind::Other;
  // UserMedia only.
  bool audio = false;
  bool video = false;
  bool display = false;
};

enum class PermissionDecision {
  Allow,
  Default  // untouched: the web view's own handling applies (it denies what no one grants)
};

// Called on the main thread for each request of the web view's pages.
using PermissionHandler = std::function<PermissionDecision(const PermissionRequest&)>;

// The native web view of one window; valid only during the call that hands it over.
class NativeWebView {
 public:
  virtual ~NativeWebView() = default;
  // Adds a permission handler for the rest of the web view's life. Handlers are asked in the
  // order they were added; the first that allows decides.
  virtual Expected<void> add_permission_handler(PermissionHandler handler) = 0;
};

// Runs `fn` with the window's native web view on the main thread (at once when already
// there). An error when the window or its web view is gone; `fn` then does not run.
Expected<void> run_with_native_webview(const WindowRef& window,
                                       std::function<void(NativeWebView&)> fn);

}  // namespace casement
