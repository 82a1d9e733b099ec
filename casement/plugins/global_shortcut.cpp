#include "casement/plugins/global_shortcut.hpp"

#include "casement/backend.hpp"
#include "casement/ipc.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace casement::plugins {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Modifier names, as written in shortcut texts, and their accelerator form.
std::optional<std::string_view> modifier(std::string_view name) {
  static const std::map<std::string, std::string_view> kModifiers = {
      {"commandorcontrol", "<Control>"},
      {"commandorctrl", "<Control>"},
      {"cmdorctrl", "<Control>"},
      {"cmdorcontrol", "<Control>"},
      {"control", "<Control>"},
      {"ctrl", "<Control>"},
      {"command", "<Super>"},
      {"cmd", "<Super>"},
      {"super", "<Super>"},
      {"meta", "<Super>"},
      {"alt", "<Alt>"},
      {"option", "<Alt>"},
      {"shift", "<Shift>"},
  };
  auto it = kModifiers.find(lower(name));
  if (it == kModifiers.end()) return std::nullopt;
  return it->second;
}

// Key names and their key symbol names.
std::optional<std::string> key(std::string_view name) {
  if (name.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(name[0]);
    if (std::isalnum(c)) return std::string(1, static_cast<char>(std::tolower(c)));
    static const std::map<char, std::string> kPunctuation = {
        {',', "comma"},       {'.', "period"},      {'/', "slash"},        {';', "semicolon"},
        {'\'', "apostrophe"}, {'[', "bracketleft"}, {']', "bracketright"}, {'\\', "backslash"},
        {'`', "grave"},       {'=', "equal"},       {'-', "minus"},
    };
    auto it = kPunctuation.find(static_cast<char>(c));
    if (it != kPunctuation.end()) return it->second;
    return std::nullopt;
  }
  const std::string n = lower(name);
  if (n.size() >= 2 && n[0] == 'f' &&
      std::all_of(n.begin() + 1, n.end(), [](unsigned char c) { return std::isdigit(c); })) {
    const int number = std::stoi(n.substr(1));
    if (number >= 1 && number <= 24 && n[1] != '0') return "F" + std::to_string(number);
    return std::nullopt;
  }
  static const std::map<std::string, std::string> kNamed = {
      {"space", "space"},
      {"enter", "Return"},
      {"return", "Return"},
      {"tab", "Tab"},
      {"escape", "Escape"},
      {"esc", "Escape"},
      {"backspace", "BackSpace"},
      {"delete", "Delete"},
      {"del", "Delete"},
      {"insert", "Insert"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},
      {"up", "Up"},
      {"down", "Down"},
      {"left", "Left"},
      {"right", "Right"},
      {"arrowup", "Up"},
      {"arrowdown", "Down"},
      {"arrowleft", "Left"},
      {"arrowright", "Right"},
      {"plus", "plus"},
      {"minus", "minus"},
      {"printscreen", "Print"},
      {"pause", "Pause"},
  };
  auto it = kNamed.find(n);
  if (it == kNamed.end()) return std::nullopt;
  return it->second;
}

struct Registered {
  std::string text;  // as the page registered it
};

struct ShortcutState {
  std::mutex mutex;
  std::map<std::string, Registered> by_accelerator;
};

Expected<std::vector<std::string>> read_shortcut_list(const CommandCall& call,
                                                      std::string_view command) {
  auto fail = [&](std::string reason) -> Expected<std::vector<std::string>> {
    return Error{"invalid args `shortcuts` for command `" + std::string(command) +
                 "`: " + std::move(reason)};
  };
  const Json* body = std::get_if<Json>(&call.body);
  if (body == nullptr || !body->is_object()) return fail("missing required key shortcuts");
  auto it = body->find("shortcuts");
  if (it == body->end() || it->is_null()) return fail("missing required key shortcuts");
  if (!it->is_array()) return fail("invalid type: expected a sequence");
  std::vector<std::string> list;
  for (const auto& item : *it) {
    if (!item.is_string()) return fail("invalid type: expected a string");
    list.push_back(item.get<std::string>());
  }
  return list;
}

void emit_triggered(const AppRef& app, const std::string& text) {
  (void)emit_to_all_pages(app, "global-shortcut://triggered",
                          Json{{"shortcut", text}, {"state", "Pressed"}});
}

// Grabs every shortcut of the list or none of them.
Expected<void> register_all(const AppRef& app, ShortcutState& state,
                            const std::vector<std::string>& texts) {
  std::vector<std::pair<std::string, std::string>> parsed;
  for (const auto& text : texts) {
    auto accelerator = parse_accelerator(text);
    if (!accelerator) return Error{accelerator.error()};
    std::lock_guard lock(state.mutex);
    if (state.by_accelerator.count(*accelerator) ||
        std::any_of(parsed.begin(), parsed.end(),
                    [&](const auto& p) { return p.first == *accelerator; })) {
      return Error{"shortcut " + text + " is already registered"};
    }
    parsed.emplace_back(*accelerator, text);
  }
  Backend& backend = app_backend(app);
  std::vector<std::string> grabbed;
  for (const auto& [accelerator, text] : parsed) {
    auto grab = backend.grab_global_shortcut(accelerator,
                                             [app, text = text] { emit_triggered(app, text); });
    if (!grab) {
      for (const auto& done : grabbed) backend.release_global_shortcut(done);
      return Error{"failed to register shortcut " + text + ": " + grab.error()};
    }
    grabbed.push_back(accelerator);
  }
  std::lock_guard lock(state.mutex);
  for (const auto& [accelerator, text] : parsed) state.by_accelerator[accelerator] = {text};
  return {};
}

Expected<void> unregister_all(const AppRef& app, ShortcutState& state,
                              const std::vector<std::string>& texts) {
  std::vector<std::string> accelerators;
  for (const auto& text : texts) {
    auto accelerator = parse_accelerator(text);
    if (!accelerator) return Error{accelerator.error()};
    accelerators.push_back(*accelerator);
  }
  for (const auto& accelerator : accelerators) {
    bool known = false;
    {
      std::lock_guard lock(state.mutex);
      known = state.by_accelerator.erase(accelerator) > 0;
    }
    if (known) app_backend(app).release_global_shortcut(accelerator);
  }
  return {};
}

}  // namespace

Expected<std::string> parse_accelerator(std::string_view text) {
  if (text.empty()) return Error{"invalid shortcut \"\": it names no key"};
  if (text.size() > 256) return Error{"invalid shortcut: too long"};
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  const std::string quoted = "\"" + std::string(text) + "\"";
  std::string modifiers;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto m = modifier(parts[i]);
    if (!m)
      return Error{"invalid shortcut " + quoted + ": unknown modifier \"" + std::string(parts[i]) +
                   "\""};
    if (modifiers.find(*m) != std::string::npos) {
      return Error{"invalid shortcut " + quoted + ": modifier given twice"};
    }
    modifiers += *m;
  }
  auto k = key(parts.back());
  if (!k)
    return Error{"invalid shortcut " + quoted + ": unknown key \"" + std::string(parts.back()) +
                 "\""};
  return modifiers + *k;
}

Plugin global_shortcut_plugin(GlobalShortcutSettings settings) {
  auto state = std::make_shared<ShortcutState>();
  Plugin plugin;
  plugin.name = "global-shortcut";
  plugin.settings = Json{{"shortcuts", settings.shortcuts}};
  plugin.setup = [](const AppRef&) -> Expected<PluginSetupResult> { return PluginSetupResult{}; };
  plugin.command = [state](std::string_view command, CommandCall& call) {
    const AppRef app = call.page.app;
    if (command == "register" || command == "unregister") {
      auto list = read_shortcut_list(call, command);
      if (!list) {
        call.answer.send(reply_error(list.error()));
        return true;
      }
      auto done = command == "register" ? register_all(app, *state, *list)
                                        : unregister_all(app, *state, *list);
      call.answer.send(done ? reply_json(Json(nullptr)) : reply_error(done.error()));
      return true;
    }
    if (command == "is_registered") {
      auto text = read_command_arg<std::string>(call, command, "shortcut");
      if (!text) {
        call.answer.send(reply_error(text.error()));
        return true;
      }
      auto accelerator = parse_accelerator(*text);
      if (!accelerator) {
        call.answer.send(reply_error(accelerator.error()));
        return true;
      }
      std::lock_guard lock(state->mutex);
      call.answer.send(reply_json(Json(state->by_accelerator.count(*accelerator) > 0)));
      return true;
    }
    if (command == "unregister_all") {
      std::vector<std::string> all;
      {
        std::lock_guard lock(state->mutex);
        for (const auto& [accelerator, registered] : state->by_accelerator)
          all.push_back(accelerator);
        state->by_accelerator.clear();
      }
      for (const auto& accelerator : all) app_backend(app).release_global_shortcut(accelerator);
      call.answer.send(reply_json(Json(nullptr)));
      return true;
    }
    return false;
  };
  return plugin;
}

}  // namespace casement::plugins
