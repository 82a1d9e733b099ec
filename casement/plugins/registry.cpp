#include "casement/plugins/registry.hpp"

#include "casement/ipc.hpp"
#include "casement/url.hpp"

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

}  // namespace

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

Plugin clipboard_plugin(ClipboardSettings) {
  return unbuilt_plugin(
      "clipboard-manager", Json::object(),
      {"clear", "read_image", "read_text", "write_html", "write_image", "write_text"});
}

}  // namespace casement::plugins
