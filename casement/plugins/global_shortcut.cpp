/*
 * Serves the page's global-shortcut commands: page texts are turned into accelerator form, grabbed
 * through the backend, and recorded in one ShortcutState that the command closure shares across
 * every call. Registering parses and checks the whole list before grabbing anything. A failed grab
 * releases those already taken, so a list is recorded whole or not at all. Each grabbed key calls
 * emit_triggered, which sends the press, spelled as the page wrote it, to all pages. Unregistering
 * and unregister_all drop entries under the mutex and release the grabs only after unlocking.
 */
#include "casement/plugins/global_shortcut.hpp"

#include "casement/backend.hpp"
#include "casement/ipc.hpp"
#include "casement/plugins/log.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace casement::plugins {
namespace {

struct Registered {
  std::string text;  // as the page registered it
};

struct ShortcutState {
  std::mutex mutex;
  // Keyed by accelerator form, so two spellings of one key, such as Ctrl+K and Control+K, both
  // land on "<Control>k" and count as one shortcut.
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
  // A null value counts as absent. An empty array passes and yields an empty list, which register
  // and unregister then treat as nothing to do.
  if (it == body->end() || it->is_null()) return fail("missing required key shortcuts");
  if (!it->is_array()) return fail("invalid type: expected a sequence");
  std::vector<std::string> list;
  for (const auto& item : *it) {
    // One non-string element rejects the whole list, so no shortcut of it is touched.
    if (!item.is_string()) return fail("invalid type: expected a string");
    list.push_back(item.get<std::string>());
  }
  return list;
}

// Runs from the key grabber's callback on the main loop, so nothing may escape it: a press
// that cannot be delivered is logged and the program goes on.
void emit_triggered(const AppRef& app, const std::string& text) noexcept {
  // The payload always reports "Pressed"; only presses are sent from here.
  try {
    (void)emit_to_all_pages(app, "global-shortcut://triggered",
                            Json{{"shortcut", text}, {"state", "Pressed"}});
  } catch (const std::exception& e) {
    log::write_log_line("casement::global_shortcut", spdlog::level::err,
                        "the press of shortcut " + text + " was not delivered: " + e.what());
  } catch (...) {
    log::write_log_line("casement::global_shortcut", spdlog::level::err,
                        "the press of shortcut " + text + " was not delivered");
  }
}

// Grabs every shortcut of the list or none of them.
Expected<void> register_list(const AppRef& app, ShortcutState& state,
                             const std::vector<std::string>& texts) {
  std::vector<std::pair<std::string, std::string>> parsed;
  for (const auto& text : texts) {
    auto accelerator = parse_accelerator(text);
    if (!accelerator) return Error{accelerator.error()};
    // The lock is held per text only for the lookup. A text already in the map, or repeated
    // earlier in the same list, fails the call before any grab is made.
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
    // The callback keeps its own copies of app and text, since it runs later from the main loop,
    // after this call and its list are gone.
    auto grab = backend.grab_global_shortcut(accelerator,
                                             [app, text = text] { emit_triggered(app, text); });
    if (!grab) {
      // Only the grabs that succeeded are released; the failing one was never taken.
      for (const auto& done : grabbed) backend.release_global_shortcut(done);
      return Error{"failed to register shortcut " + text + ": " + grab.error()};
    }
    grabbed.push_back(accelerator);
  }
  // The map is written only after every grab succeeded, so a failed call leaves no entry behind.
  std::lock_guard lock(state.mutex);
  for (const auto& [accelerator, text] : parsed) state.by_accelerator[accelerator] = {text};
  return {};
}

Expected<void> unregister_list(const AppRef& app, ShortcutState& state,
                               const std::vector<std::string>& texts) {
  // All texts are parsed first, so one malformed text fails the call before any shortcut is
  // released.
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
      // Unknown shortcuts are skipped without error. Only an accelerator this plugin recorded is
      // released, so a grab it never took is left alone.
      known = state.by_accelerator.erase(accelerator) > 0;
    }
    if (known) app_backend(app).release_global_shortcut(accelerator);
  }
  return {};
}

}  // namespace

Plugin global_shortcut_plugin(GlobalShortcutSettings settings) {
  auto state = std::make_shared<ShortcutState>();
  Plugin plugin;
  plugin.name = "global-shortcut";
  plugin.settings = Json{{"shortcuts", settings.shortcuts}};
  plugin.setup = [](const AppRef&) -> Expected<PluginSetupResult> { return PluginSetupResult{}; };
  // Returns true for each command it answers, whether with a result or an error, and false for any
  // other name.
  plugin.command = [state](std::string_view command, CommandCall& call) {
    const AppRef app = call.page.app;
    if (command == "register" || command == "unregister") {
      auto list = read_shortcut_list(call, command);
      if (!list) {
        call.answer.send(reply_error(list.error()));
        return true;
      }
      auto done = command == "register" ? register_list(app, *state, *list)
                                        : unregister_list(app, *state, *list);
      call.answer.send(done ? reply_json(Json(nullptr)) : reply_error(done.error()));
      return true;
    }
    if (command == "is_registered") {
      auto text = read_command_arg<std::string>(call, command, "shortcut");
      if (!text) {
        call.answer.send(reply_error(text.error()));
        return true;
      }
      // The answer compares accelerator forms, so any spelling that parses to a recorded one
      // answers true.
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
        // The map is emptied under the lock, but the backend is called only after unlocking.
        std::lock_guard lock(state->mutex);
        for (const auto& [accelerator, registered] : state->by_accelerator)
          all.push_back(accelerator);
        state->by_accelerator.clear();
      }
      for (const auto& accelerator : all) app_backend(app).release_global_shortcut(accelerator);
      call.answer.send(reply_json(Json(nullptr)));
      return true;
    }
    if (command == "register_all") {
      // Answered with an error rather than false, so the page still gets a reply.
      call.answer.send(reply_error("plugin:global-shortcut|register_all is not available"));
      return true;
    }
    return false;
  };
  return plugin;
}

}  // namespace casement::plugins
