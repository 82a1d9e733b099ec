// The clipboard plug-in "clipboard-manager": the desktop clipboard's text.
//
// Page commands: write_text {text} answers null; read_text {} answers the clipboard's text,
// read without blocking the main loop, or an error when the clipboard holds no text.
#pragma once

#include "casement/app.hpp"

namespace casement::plugins {

struct ClipboardSettings {};
Plugin clipboard_plugin(ClipboardSettings settings = {});

}  // namespace casement::plugins
