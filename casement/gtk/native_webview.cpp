/*
 * Connects a WebKit web view's permission requests to the shell's permission handlers and switches
 * on media capture. Each handler added is copied to the heap and bound to the view's
 * permission-request signal, and the signal's destroy notifier frees that copy. Each request
 * reaches the handler as a PermissionRequest built by describe_permission_request, and only an
 * Allow decision grants it here.
 */
#include "native_webview.hpp"

#include "casement/boundary.hpp"

#include <memory>
#include <utility>

namespace casement::gtk {
namespace {

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  const auto& handler = *static_cast<PermissionHandler*>(data);
  // Default is what guard_boundary is given to fall back on.
  const PermissionDecision decision =
      guard_boundary("a permission request", PermissionDecision::Default,
                     [&] { return handler(describe_permission_request(request)); });
  // Deny is not acted on here: like Default, it leaves the request to whatever comes next.
  if (decision != PermissionDecision::Allow) {
    return FALSE;  // the next handler, or WebKit's own default
  }
  webkit_permission_request_allow(request);
  return TRUE;
}

}  // namespace

void enable_media_capture(WebKitWebView* view, bool mock_devices) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_mediasource(settings, TRUE);
  if (mock_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
}

PermissionRequest describe_permission_request(WebKitPermissionRequest* request) {
  PermissionRequest out;
  // Request types not matched below keep the kind a fresh PermissionRequest starts with.
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    out.kind = PermissionKind::UserMedia;
    out.audio = webkit_user_media_permission_is_for_audio_device(media);
    out.video = webkit_user_media_permission_is_for_video_device(media);
    out.display = webkit_user_media_permission_is_for_display_device(media);
  } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    out.kind = PermissionKind::Geolocation;
  } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    out.kind = PermissionKind::Notifications;
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    out.kind = PermissionKind::DeviceInfo;
  }
  return out;
}

Expected<void> GtkNativeWebView::add_permission_handler(PermissionHandler handler) {
  if (!handler) return Error{"no permission handler"};
  // The destroy notifier deletes this copy when the handler is disconnected or the view goes away.
  auto* owned = new PermissionHandler(std::move(handler));
  gulong id = g_signal_connect_data(
      view_, "permission-request", G_CALLBACK(on_permission_request), owned,
      [](gpointer data, GClosure*) { delete static_cast<PermissionHandler*>(data); },
      GConnectFlags(0));
  // A zero id means nothing was connected, so the notifier will never run and the copy is freed
  // here.
  if (id == 0) {
    delete owned;
    return Error{"the web view takes no permission handler"};
  }
  return {};
}

}  // namespace casement::gtk
