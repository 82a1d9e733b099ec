/*
 * Answers the web view's permission requests, allowing only user-media requests for audio or
 * video.
 */
#include "lib/media_permission.hpp"

namespace quillmoor {

casement::PermissionDecision handle_permission_request(const casement::PermissionRequest& request) {
  using casement::PermissionDecision;
  if (request.kind != casement::PermissionKind::UserMedia) return PermissionDecision::Default;
  // A request with display set is screen capture, left to the default even when it also asks for
  // audio.
  if (request.display) return PermissionDecision::Default;
  if (request.audio || request.video) return PermissionDecision::Allow;
  return PermissionDecision::Default;
}

void install_media_permission_handler(casement::NativeWebView& webview) {
  (void)webview.add_permission_handler(handle_permission_request);
}

}  // namespace quillmoor
