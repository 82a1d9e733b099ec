// The shell's plug-ins, one factory each, with their settings as plain records. A plug-in
// keeps its settings in Plugin::settings as JSON as well.
//
// Plug-ins whose work is not built yet still register, set up and appear under their names,
// but every one of their commands is rejected with "<key> is not available" (the key being
// "plugin:<name>|<command>"); a command name the plug-in does not have at all gets false,
// so the shell answers it as a command that does not exist. The dialog plug-in is declared
// in plugins/dialog.hpp, the deep-link plug-in in plugins/deep_link.hpp, the notification
// plug-in in plugins/notification.hpp.
#pragma once

#include "casement/app.hpp"
#include "casement/plugins/autostart.hpp"
#include "casement/plugins/global_shortcut.hpp"
#include "casement/plugins/deep_link.hpp"
#include "casement/plugins/log.hpp"
#include "casement/plugins/notification.hpp"
#include "casement/plugins/process.hpp"
#include "casement/plugins/shell.hpp"
#include "casement/plugins/single_instance.hpp"
#include "casement/plugins/updater.hpp"
#include "casement/plugins/window_state.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace casement::plugins {

struct FsSettings {};
Plugin fs_plugin(FsSettings settings = {});  // "fs"


struct ClipboardSettings {};
Plugin clipboard_plugin(ClipboardSettings settings = {});  // "clipboard-manager"


}  // namespace casement::plugins
