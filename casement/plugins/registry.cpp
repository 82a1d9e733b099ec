#include "casement/plugins/registry.hpp"

#include "casement/ipc.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

namespace casement::plugins {
namespace {

// A plug-in whose commands are known by name but whose work is not built: each known
// command is answered with a clear rejection, never with a made-up success.
Plugin unbuilt_plugin(std::string name, Json settings, std::vector<std::string> commands) {
  Plugin plugin;
  plugin.name = name;
  plugin.settings = std::move(settings);
  plugin.setup = [](const AppRef&) -> Expected<PluginSetupResult> { return PluginSetupResult{}; };
  plugin.command = [name, commands = std::move(commands)](std::string_view command,
                                                          CommandCall& call) {
    if (std::find(commands.begin(), commands.end(), command) == commands.end()) return false;
    call.answer.send(
        reply_error("plugin:" + name + "|" + std::string(command) + " is not available"));
    return true;
  };
  return plugin;
}

const Json* context_settings(const AppRef& app, const std::string& key) {
  const auto& all = app_context(app).plugin_settings;
  auto it = all.find(key);
  return it == all.end() ? nullptr : &it->second;
}

}  // namespace

Plugin autostart_plugin(AutostartSettings settings) {
  Json json = {{"args", settings.args}, {"appName", nullptr}};
  if (settings.app_name) json["appName"] = *settings.app_name;
  return unbuilt_plugin("autostart", std::move(json), {"disable", "enable", "is_enabled"});
}

std::filesystem::path user_config_folder(std::string_view identifier) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::filesystem::path base;
  if (config != nullptr && config[0] == '/') {
    base = config;
  } else if (home != nullptr && home[0] != '\0') {
    base = std::filesystem::path(home) / ".config";
  } else {
    base = "/tmp";
  }
  return base / std::string(identifier);
}

std::filesystem::path window_state_file(std::string_view identifier,
                                        const WindowStateSettings& settings) {
  return user_config_folder(identifier) / settings.filename;
}

Plugin window_state_plugin(WindowStateSettings settings) {
  Json json = {{"filename", settings.filename},
               {"stateFlags", settings.state_flags},
               {"denylist", settings.denylist},
               {"skipInitialState", settings.skip_initial_state}};
  return unbuilt_plugin("window-state", std::move(json),
                        {"filename", "restore_state", "save_window_state"});
}

Plugin global_shortcut_plugin(GlobalShortcutSettings settings) {
  return unbuilt_plugin(
      "global-shortcut", Json{{"shortcuts", settings.shortcuts}},
      {"is_registered", "register", "register_all", "unregister", "unregister_all"});
}

Plugin fs_plugin(FsSettings) {
  return unbuilt_plugin("fs", Json::object(),
                        {"copy_file",
                         "create",
                         "exists",
                         "fstat",
                         "ftruncate",
                         "lstat",
                         "mkdir",
                         "open",
                         "read",
                         "read_dir",
                         "read_file",
                         "read_text_file",
                         "read_text_file_lines",
                         "read_text_file_lines_next",
                         "remove",
                         "rename",
                         "seek",
                         "size",
                         "stat",
                         "truncate",
                         "unwatch",
                         "watch",
                         "write",
                         "write_file",
                         "write_text_file"});
}

Plugin notification_plugin(NotificationSettings) {
  return unbuilt_plugin("notification", Json::object(),
                        {"batch", "cancel", "check_permissions", "create_channel", "delete_channel",
                         "get_active", "get_pending", "is_permission_granted", "list_channels",
                         "notify", "permission_state", "register_action_types", "register_listener",
                         "remove_active", "request_permission", "show"});
}

Plugin shell_plugin(ShellSettings) {
  return unbuilt_plugin("shell", Json::object(),
                        {"execute", "kill", "open", "spawn", "stdin_write"});
}

Plugin clipboard_plugin(ClipboardSettings) {
  return unbuilt_plugin(
      "clipboard-manager", Json::object(),
      {"clear", "read_image", "read_text", "write_html", "write_image", "write_text"});
}

Plugin process_plugin(ProcessSettings) {
  Plugin plugin = unbuilt_plugin("process", Json::object(), {"restart"});
  auto unbuilt = std::move(plugin.command);
  plugin.command = [unbuilt](std::string_view command, CommandCall& call) {
    if (command != "exit") return unbuilt(command, call);
    const Json* body = std::get_if<Json>(&call.body);
    const Json* code = nullptr;
    if (body != nullptr && body->is_object()) {
      auto it = body->find("code");
      if (it != body->end()) code = &*it;
    }
    std::string reason;
    if (code == nullptr || code->is_null()) {
      reason = "missing required key code";
    } else if (!code->is_number_integer()) {
      reason = "expected an integer";
    } else if (code->get<std::int64_t>() < std::numeric_limits<int>::min() ||
               code->get<std::int64_t>() > std::numeric_limits<int>::max()) {
      reason = "integer out of range";
    }
    if (!reason.empty()) {
      call.answer.send(reply_error("invalid args `code` for command `exit`: " + reason));
      return true;
    }
    int value = static_cast<int>(code->get<std::int64_t>());
    call.answer.send(reply_json(Json(nullptr)));
    exit_app(call.page.app, value);
    return true;
  };
  return plugin;
}

Expected<UpdaterConfig> read_updater_config(const Json& settings) {
  UpdaterConfig config;
  if (settings.is_null()) return config;
  if (!settings.is_object()) return Error{"updater settings: expected an object"};
  if (auto it = settings.find("endpoints"); it != settings.end()) {
    if (!it->is_array()) return Error{"updater settings: \"endpoints\" must be a list of texts"};
    for (const auto& endpoint : *it) {
      if (!endpoint.is_string())
        return Error{"updater settings: \"endpoints\" must be a list of texts"};
      config.endpoints.push_back(endpoint.get<std::string>());
    }
  }
  if (auto it = settings.find("pubkey"); it != settings.end()) {
    if (!it->is_string()) return Error{"updater settings: \"pubkey\" must be a text"};
    config.pubkey = it->get<std::string>();
  }
  return config;
}

Plugin updater_plugin(UpdaterSettings) {
  auto config = std::make_shared<UpdaterConfig>();
  Plugin plugin = unbuilt_plugin("updater", Json::object(),
                                 {"check", "download", "download_and_install", "install"});
  plugin.setup = [config](const AppRef& app) -> Expected<PluginSetupResult> {
    const Json* settings = context_settings(app, "updater");
    auto read = read_updater_config(settings ? *settings : Json());
    if (!read) return Error{read.error()};
    *config = std::move(*read);
    return PluginSetupResult{};
  };
  return plugin;
}

}  // namespace casement::plugins
