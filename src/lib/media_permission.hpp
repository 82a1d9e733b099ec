// Microphone and camera for the main window's pages, without a prompt.
#pragma once

#include <casement/webview.hpp>

namespace quillmoor {

// Allows a request for a microphone or a camera (or both); everything else, screen capture
// included, is left to the web view. Which page or frame asks is not looked at.
casement::PermissionDecision handle_permission_request(const casement::PermissionRequest& request);

// Registers handle_permission_request for the rest of the web view's life. A registration
// that fails is dropped: the page then gets the web view's default answers.
void install_media_permission_handler(casement::NativeWebView& webview);

}  // namespace quillmoor
