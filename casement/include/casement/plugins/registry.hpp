// The shell's plug-ins, one factory each, with their settings as plain records. A plug-in
// keeps its settings in Plugin::settings as JSON as well.
//
// Plug-ins whose work is not built yet still register, set up and appear under their names,
// but every one of their commands is rejected with "<key> is not available" (the key being
// "plugin:<name>|<command>"); a command name the plug-in does not have at all gets false,
// so the shell answers it as a command that does not exist. The dialog plug-in is declared
// in plugins/dialog.hpp, the deep-link plug-in in plugins/deep_link.hpp.
#pragma once

#include "casement/app.hpp"
#include "casement/plugins/deep_link.hpp"
#include "casement/plugins/log.hpp"
#include "casement/plugins/single_instance.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace casement::plugins {

// "autostart": launch at login through an XDG autostart entry.
struct AutostartSettings {
  std::vector<std::string> args{};        // given to the program when launched at login
  std::optional<std::string> app_name{};  // none: the product name
};
Plugin autostart_plugin(AutostartSettings settings);

// "window-state": saves and restores window geometry and state.
enum WindowStateFlag : std::uint32_t {
  kWindowStateSize = 1,
  kWindowStatePosition = 2,
  kWindowStateMaximized = 4,
  kWindowStateVisible = 8,
  kWindowStateDecorations = 16,
  kWindowStateFullscreen = 32,
  kWindowStateAll = 63,
};
struct WindowStateSettings {
  std::string filename = ".window-state.json";  // in the per-user configuration folder
  std::uint32_t state_flags = kWindowStateAll;
  std::vector<std::string> denylist{};            // windows never saved
  std::vector<std::string> skip_initial_state{};  // windows not restored at creation
};
Plugin window_state_plugin(WindowStateSettings settings);

// ${XDG_CONFIG_HOME:-$HOME/.config}/<identifier>
std::filesystem::path user_config_folder(std::string_view identifier);
std::filesystem::path window_state_file(std::string_view identifier,
                                        const WindowStateSettings& settings);

// "global-shortcut".
struct GlobalShortcutSettings {
  std::vector<std::string> shortcuts{};  // registered at set-up
};
Plugin global_shortcut_plugin(GlobalShortcutSettings settings = {});

struct FsSettings {};
Plugin fs_plugin(FsSettings settings = {});  // "fs"

struct NotificationSettings {};
Plugin notification_plugin(NotificationSettings settings = {});  // "notification"

struct ShellSettings {};
Plugin shell_plugin(ShellSettings settings = {});  // "shell"

struct ClipboardSettings {};
Plugin clipboard_plugin(ClipboardSettings settings = {});  // "clipboard-manager"

// "process": "exit" ({"code": integer}) ends the event loop with that code.
struct ProcessSettings {};
Plugin process_plugin(ProcessSettings settings = {});

// "updater": endpoints and public key come from the AppContext's plug-in settings "updater"
// ({"endpoints": [text...], "pubkey": text}).
struct UpdaterSettings {};
struct UpdaterConfig {
  std::vector<std::string> endpoints{};
  std::string pubkey{};
};
Plugin updater_plugin(UpdaterSettings settings = {});
Expected<UpdaterConfig> read_updater_config(const Json& settings);

}  // namespace casement::plugins
