/*
 * Builds plug-ins whose commands are known by name but not implemented; each such command is
 * answered with a "not available" error. It also reads the deep-link settings. deep_link_plugin
 * replaces the stock setup with one that checks the app context's "deep-link" entry and stores its
 * URL schemes in a config shared with that setup.
 */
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
  // name and the command list are copied into the lambda. Names not in the list return false so
  // that other handlers may take them.
  plugin.command = [name, commands = std::move(commands)](std::string_view command,
                                                          CommandCall& call) {
    if (std::find(commands.begin(), commands.end(), command) == commands.end()) return false;
    call.answer.send(
        reply_error("plugin:" + name + "|" + std::string(command) + " is not available"));
    return true;
  };
  return plugin;
}

// Follows the URI scheme grammar: a letter, then letters, digits, "+", "-" or ".". Example:
// "my-app+x" passes, while "1app" and "" fail.
bool valid_scheme(std::string_view scheme) {
  if (scheme.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme[0])) return false;
  return std::all_of(scheme.begin(), scheme.end(), [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

// Returns null when the app context has no entry under key; the pointer refers into the app
// context's own map.
const Json* context_settings(const AppRef& app, const std::string& key) {
  const auto& all = app_context(app).plugin_settings;
  auto it = all.find(key);
  return it == all.end() ? nullptr : &it->second;
}

}  // namespace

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

// Null settings, an absent or null "desktop", and absent "schemes" all give an empty config. A
// null "schemes" is rejected as not a list. The first bad entry fails the whole read, so no
// partial list is returned.
Expected<DeepLinkConfig> read_deep_link_config(const Json& settings) {
  DeepLinkConfig config;
  if (settings.is_null()) return config;
  if (!settings.is_object()) return Error{"deep-link settings: expected an object"};
  auto desktop = settings.find("desktop");
  if (desktop == settings.end() || desktop->is_null()) return config;
  if (!desktop->is_object()) return Error{"deep-link settings: \"desktop\" must be an object"};
  auto schemes = desktop->find("schemes");
  if (schemes == desktop->end()) return config;
  if (!schemes->is_array()) return Error{"deep-link settings: \"schemes\" must be a list of texts"};
  for (const auto& scheme : *schemes) {
    if (!scheme.is_string() || !valid_scheme(scheme.get_ref<const std::string&>()))
      return Error{"deep-link settings: invalid URL scheme " + scheme.dump()};
    config.schemes.push_back(scheme.get<std::string>());
  }
  return config;
}

Plugin deep_link_plugin(DeepLinkSettings) {
  auto config = std::make_shared<DeepLinkConfig>();
  Plugin plugin = unbuilt_plugin("deep-link", Json::object(),
                                 {"get_current", "is_registered", "register", "unregister"});
  // Replaces unbuilt_plugin's setup. On a read error the config keeps its earlier contents and
  // setup returns the error.
  plugin.setup = [config](const AppRef& app) -> Expected<PluginSetupResult> {
    const Json* settings = context_settings(app, "deep-link");
    auto read = read_deep_link_config(settings ? *settings : Json());
    if (!read) return Error{read.error()};
    *config = std::move(*read);
    return PluginSetupResult{};
  };
  return plugin;
}

}  // namespace casement::plugins
