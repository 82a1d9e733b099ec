/*
 * Writes, removes and checks an XDG autostart desktop entry that starts this program at login,
 * kept as autostart/<identifier>.desktop in the per-user configuration folder. autostart_plugin
 * answers the page's "enable", "disable" and "is_enabled" commands. For each one it builds an
 * entry from the application's context and settings and hands it to the matching function. Exec
 * arguments are quoted and escaped by exec_argument, then the whole value is escaped by
 * entry_value. autostart_enabled counts an entry as its own only when its read-back Exec equals
 * the line built for the current entry.
 */
#include "casement/plugins/autostart.hpp"

#include "casement/ipc.hpp"
#include "casement/user_folders.hpp"

#include <platform/own_executable.hpp>

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace casement::plugins {
namespace {

// Lets GText free strings allocated by GLib, such as the results of g_key_file_get_string, with
// g_free.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

// One Exec argument: quoted when it holds anything the format reserves, with the four
// characters that stay special inside quotes escaped; "%" is doubled in any case.
std::string exec_argument(std::string_view arg) {
  // Any of these forces quoting. For example, a b becomes "a b", while 50% stays unquoted as 50%%.
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string escaped;
  // An empty argument is still written as "" so that it is not lost between the separating spaces.
  bool quote = arg.empty();
  for (char c : arg) {
    if (kReserved.find(c) != std::string_view::npos) quote = true;
    if (c == '"' || c == '`' || c == '$' || c == '\\') escaped += '\\';
    escaped += c;
    if (c == '%') escaped += '%';
  }
  return quote ? "\"" + escaped + "\"" : escaped;
}

std::string exec_line(const AutostartEntry& entry) {
  // The executable comes first, then each argument after one space, all escaped the same way.
  std::string line = exec_argument(entry.executable.string());
  for (const auto& arg : entry.args) line += " " + exec_argument(arg);
  return line;
}

// Text in a desktop entry value: one line, with backslashes escaped.
std::string entry_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      // Newlines, carriage returns and tabs become escape sequences, so a value can never break
      // the key=value line.
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

AutostartEntry entry_for(const AppRef& app, const AutostartSettings& settings) {
  const AppContext& context = app_context(app);
  AutostartEntry entry;
  entry.name = settings.app_name.value_or(context.product_name);
  entry.identifier = context.identifier;
  // An unknown own path is left empty, and enable_autostart then refuses to write.
  entry.executable = platform::own_executable().value_or(std::filesystem::path());
  entry.args = settings.args;
  return entry;
}

}  // namespace

std::filesystem::path autostart_entry_path(std::string_view identifier) {
  return user_config_home() / "autostart" / (std::string(identifier) + ".desktop");
}

std::string autostart_entry_text(const AutostartEntry& entry) {
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += "Name=" + entry_value(entry.name) + "\n";
  text += "Exec=" + entry_value(exec_line(entry)) + "\n";
  // The icon is installed under the application's identifier.
  text += "Icon=" + entry_value(entry.identifier) + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

Expected<void> enable_autostart(const AutostartEntry& entry) {
  if (entry.executable.empty()) return Error{"the program's own path is not known"};
  const auto path = autostart_entry_path(entry.identifier);
  // Missing folders are made with mode 0700; a folder that already exists is not an error.
  if (g_mkdir_with_parents(path.parent_path().c_str(), 0700) != 0) {
    return Error{"cannot create " + path.parent_path().string() + ": " + std::strerror(errno)};
  }
  const std::string text = autostart_entry_text(entry);
  GError* error = nullptr;
  // Written to a temporary file and renamed over the entry: never half an entry.
  if (!g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), &error)) {
    // A failure that leaves error null still gets a message.
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return Error{"cannot write " + path.string() + ": " + message};
  }
  return {};
}

Expected<void> disable_autostart(const AutostartEntry& entry) {
  const auto path = autostart_entry_path(entry.identifier);
  // A missing entry counts as already disabled.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error{"cannot remove " + path.string() + ": " + std::strerror(errno)};
  }
  return {};
}

bool autostart_enabled(const AutostartEntry& entry) {
  const auto path = autostart_entry_path(entry.identifier);
  GKeyFile* file = g_key_file_new();
  bool enabled = false;
  if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
    constexpr const char* kGroup = "Desktop Entry";
    GText exec(g_key_file_get_string(file, kGroup, "Exec", nullptr));
    GText type(g_key_file_get_string(file, kGroup, "Type", nullptr));
    GError* error = nullptr;
    // A missing or non-boolean Hidden key reads as false, and its error is dropped.
    const bool hidden = g_key_file_get_boolean(file, kGroup, "Hidden", &error);
    g_clear_error(&error);
    // Without the GNOME key the entry counts as switched on; with it, the key's boolean decides,
    // and an unreadable value reads as false.
    bool switched_on = true;
    if (g_key_file_has_key(file, kGroup, "X-GNOME-Autostart-enabled", nullptr)) {
      switched_on = g_key_file_get_boolean(file, kGroup, "X-GNOME-Autostart-enabled", &error);
      g_clear_error(&error);
    }
    // An entry written for another executable path or other arguments reads as disabled, because
    // its Exec no longer equals this line.
    enabled = !hidden && switched_on && type && std::strcmp(type.get(), "Application") == 0 &&
              exec && exec.get() == exec_line(entry);
  }
  g_key_file_free(file);
  return enabled;
}

Plugin autostart_plugin(AutostartSettings settings) {
  Plugin plugin;
  plugin.name = "autostart";
  // appName is null unless the settings give a name, which then replaces it.
  plugin.settings = Json{{"args", settings.args}, {"appName", nullptr}};
  if (settings.app_name) plugin.settings["appName"] = *settings.app_name;
  plugin.setup = [](const AppRef&) -> Expected<PluginSetupResult> { return PluginSetupResult{}; };
  // The entry is rebuilt on every command, so each call uses the current context and executable
  // path.
  plugin.command = [settings = std::move(settings)](std::string_view command, CommandCall& call) {
    const AutostartEntry entry = entry_for(call.page.app, settings);
    if (command == "enable" || command == "disable") {
      auto done = command == "enable" ? enable_autostart(entry) : disable_autostart(entry);
      call.answer.send(done ? reply_json(Json(nullptr))
                            : reply_error("failed to " + std::string(command) +
                                          " launch at login: " + done.error()));
      return true;
    }
    if (command == "is_enabled") {
      call.answer.send(reply_json(Json(autostart_enabled(entry))));
      return true;
    }
    // Any other command is left for other handlers.
    return false;
  };
  return plugin;
}

}  // namespace casement::plugins
