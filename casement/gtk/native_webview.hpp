// The GTK backend's side of a window's native web view: its media settings and its
// permission requests.
#pragma once

#include "casement/webview.hpp"

#include <webkit2/webkit2.h>

namespace casement::gtk {

// Pages may ask for microphones and cameras at all; whether they get them is the permission
// handlers' decision (WebKit denies what no handler allows). `mock_devices` puts WebKit's
// fake devices in place of the machine's.
void enable_media_capture(WebKitWebView* view, bool mock_devices);

// What WebKit's request asks for, as the shell tells it to handlers.
PermissionRequest describe_permission_request(WebKitPermissionRequest* request);

class GtkNativeWebView final : public NativeWebView {
 public:
  explicit GtkNativeWebView(WebKitWebView* view) : view_(view) {}
  Expected<void> add_permission_handler(PermissionHandler handler) override;

 private:
  WebKitWebView* view_;
};

}  // namespace casement::gtk
