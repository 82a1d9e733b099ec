// The shell's plug-ins, one factory each, with their settings as plain records. A plug-in
// keeps its settings in Plugin::settings as JSON as well.
//
// Plug-ins whose work is not built yet still register, set up and appear under their names,
// but every one of their commands is rejected with "<key> is not available" (the key being
// "plugin:<name>|<command>"); a command name the plug-in does not have at all gets false,
// so the shell answers it as a command that does not exist. The dialog, file-system and
// clipboard plug-ins are declared in plugins/dialog.hpp, fs.hpp and clipboard.hpp.
#pragma once

#include "casement/app.hpp"
#include "casement/plugins/autostart.hpp"
#include "casement/plugins/clipboard.hpp"
#include "casement/plugins/fs.hpp"
#include "casement/plugins/global_shortcut.hpp"
#include "casement/plugins/log.hpp"
#include "casement/plugins/process.hpp"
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

struct NotificationSettings {};
Plugin notification_plugin(NotificationSettings settings = {});  // "notification"

struct ShellSettings {};
Plugin shell_plugin(ShellSettings settings = {});  // "shell"

// "deep-link": URL schemes come from the AppContext's plug-in settings "deep-link"
// ({"desktop": {"schemes": [text...]}}).
struct DeepLinkSettings {};
struct DeepLinkConfig {
  std::vector<std::string> schemes{};
};
Plugin deep_link_plugin(DeepLinkSettings settings = {});
Expected<DeepLinkConfig> read_deep_link_config(const Json& settings);

}  // namespace casement::plugins
