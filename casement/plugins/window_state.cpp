/*
 * Keeps each window's size, position and mode flags across runs in a JSON file under the user's
 * config folder, with one record per window label. The plug-in's setup fixes the file path from
 * the app identifier. A window's creation settings are then overwritten from its record before it
 * is created. Close requests and the end of the event loop save the windows, and two page commands
 * save or restore on demand. Every read parses the whole file and every save rewrites it from the
 * records just read, so records of windows not open now are kept. A bit mask of kWindowState flags
 * picks the parts involved, and a saved position is applied only when it lands on a current
 * monitor.
 */
#include "casement/plugins/window_state.hpp"

#include "casement/ipc.hpp"
#include "casement/plugins/fs.hpp"
#include "casement/plugins/log.hpp"
#include "casement/user_folders.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

namespace casement::plugins {

// The per-user config home joined with the app identifier; window_state_file puts the configured
// file name below it.
std::filesystem::path user_config_folder(std::string_view identifier) {
  return user_config_home() / std::string(identifier);
}

std::filesystem::path window_state_file(std::string_view identifier,
                                        const WindowStateSettings& settings) {
  return user_config_folder(identifier) / settings.filename;
}

namespace {

template <class T>
std::optional<T> field(const Json& object, const char* key) {
  // A missing key, a value of the wrong type and a value out of range all give nullopt, so a bad
  // value drops one part of a record but never the whole load.
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) return it->get<bool>();
  } else if constexpr (std::is_same_v<T, int>) {
    // Positions must be JSON integers within ±1,000,000, so 10.5 or 2000000 is dropped.
    if (it->is_number_integer() && it->get<std::int64_t>() >= -1000000 &&
        it->get<std::int64_t>() <= 1000000) {
      return static_cast<int>(it->get<std::int64_t>());
    }
  } else {
    // Any other T is read as a size between 1 and 100,000: 1280.5 is kept, while 0 or 200000 gives
    // nullopt.
    if (it->is_number() && std::isfinite(it->get<double>()) && it->get<double>() >= 1 &&
        it->get<double>() <= 100000) {
      return it->get<double>();
    }
  }
  return std::nullopt;
}

// Each part is read on its own, so a record may hold any subset of parts; usable_parts later
// decides which of them can be applied.
SavedWindowState state_from_json(const Json& object) {
  SavedWindowState s;
  s.width = field<double>(object, "width");
  s.height = field<double>(object, "height");
  s.x = field<int>(object, "x");
  s.y = field<int>(object, "y");
  s.maximized = field<bool>(object, "maximized");
  s.visible = field<bool>(object, "visible");
  s.decorated = field<bool>(object, "decorated");
  s.fullscreen = field<bool>(object, "fullscreen");
  return s;
}

// Only the parts the record holds are written, so a record saved with the size flag alone has no x
// or y keys; OrderedJson keeps the keys in this order in the file.
OrderedJson state_to_json(const SavedWindowState& s) {
  OrderedJson object = OrderedJson::object();
  if (s.width) object["width"] = *s.width;
  if (s.height) object["height"] = *s.height;
  if (s.x) object["x"] = *s.x;
  if (s.y) object["y"] = *s.y;
  if (s.maximized) object["maximized"] = *s.maximized;
  if (s.visible) object["visible"] = *s.visible;
  if (s.decorated) object["decorated"] = *s.decorated;
  if (s.fullscreen) object["fullscreen"] = *s.fullscreen;
  return object;
}

void log_warning(const std::string& text) {
  log::write_log_line("casement::window_state", spdlog::level::warn, text);
}

}  // namespace

// A missing or unreadable file (file_size fails) gives an empty map silently; an oversized or
// unparsable one gives an empty map with a logged warning. No error is ever returned to the
// caller.
SavedWindowStates read_window_states(const std::filesystem::path& file) {
  SavedWindowStates states;
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return states;
  // The size is checked before reading, so an oversized file is never loaded into memory.
  if (size > kMaxWindowStateFileBytes) {
    log_warning("window state file " + file.string() + " is too large; ignored");
    return states;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return states;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions disabled, bad JSON yields a discarded value instead of throwing.
  Json parsed = Json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    log_warning("window state file " + file.string() + " is damaged; ignored");
    return states;
  }
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    // Entries whose value is not an object are skipped, so one bad entry does not cost the others.
    if (it.value().is_object()) states[it.key()] = state_from_json(it.value());
  }
  return states;
}

// The file is rebuilt from `states` alone, so any label missing from the map disappears from the
// file. The folder is created first because on a first run the per-app config folder may not exist
// yet.
Expected<void> write_window_states(const std::filesystem::path& file,
                                   const SavedWindowStates& states) {
  OrderedJson all = OrderedJson::object();
  for (const auto& [label, state] : states) all[label] = state_to_json(state);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return Error{"cannot create " + file.parent_path().string() + ": " + ec.message()};
  // The text has two-space indentation and a trailing newline.
  if (auto written = write_file_atomically(file, all.dump(2) + "\n"); !written) {
    return Error{"cannot write " + file.string() + ": " + written.error()};
  }
  return {};
}

// True when the rectangle overlaps some monitor by a positive area; the strict comparisons mean
// that only touching an edge does not count. For an 800x600 window at (1900,100) and a monitor at
// (0,0) sized 1920x1080, 1900 < 1920 and 2700 > 0 hold, so it counts even though most of it is off
// screen. With no monitors the result is false.
bool on_some_monitor(int x, int y, double width, double height,
                     const std::vector<MonitorArea>& monitors) {
  const double right = x + width, bottom = y + height;
  return std::any_of(monitors.begin(), monitors.end(), [&](const MonitorArea& m) {
    return x < m.x + m.width && right > m.x && y < m.y + m.height && bottom > m.y;
  });
}

namespace {

// One instance is shared by all of the plug-in's callbacks; each read or write of the window state
// uses `file`, which is empty until setup has run.
struct WindowStatePlugin {
  WindowStateSettings settings;
  std::filesystem::path file;  // known once the plug-in is set up

  // An exact, case-sensitive match against the denylist.
  bool denied(const std::string& label) const {
    return std::find(settings.denylist.begin(), settings.denylist.end(), label) !=
           settings.denylist.end();
  }
};

// The parts of the record that `flags` names, taken from the window as it is now.
void record_parts(SavedWindowState& s, const WindowGeometry& g, std::uint32_t flags) {
  // Parts outside `flags` are not touched, so they keep what the file held for this label, or stay
  // unset for a new label.
  if (flags & kWindowStateSize) {
    s.width = g.width;
    s.height = g.height;
  }
  if (flags & kWindowStatePosition) {
    s.x = g.x;
    s.y = g.y;
  }
  if (flags & kWindowStateMaximized) s.maximized = g.maximized;
  if (flags & kWindowStateVisible) s.visible = g.visible;
  if (flags & kWindowStateDecorations) s.decorated = g.decorated;
  if (flags & kWindowStateFullscreen) s.fullscreen = g.fullscreen;
}

// The parts of the record that `flags` names, over `g`; each part must be held (usable_parts).
void apply_parts(const SavedWindowState& s, WindowGeometry& g, std::uint32_t flags) {
  // Size and position are set in pairs; usable_parts sets either bit only when both halves of the
  // pair are held.
  if (flags & kWindowStateSize) {
    g.width = *s.width;
    g.height = *s.height;
  }
  if (flags & kWindowStatePosition) {
    g.x = *s.x;
    g.y = *s.y;
  }
  if (flags & kWindowStateMaximized) g.maximized = *s.maximized;
  if (flags & kWindowStateVisible) g.visible = *s.visible;
  if (flags & kWindowStateDecorations) g.decorated = *s.decorated;
  if (flags & kWindowStateFullscreen) g.fullscreen = *s.fullscreen;
}

// Of the parts `flags` names, those the record holds and that may be applied: a position only
// where windows can be placed and where the window would show on a monitor.
std::uint32_t usable_parts(const SavedWindowState& s, std::uint32_t flags, Backend& backend,
                           double width, double height) {
  // `held` collects every part the record has; the final mask with `flags` keeps only the
  // requested ones.
  std::uint32_t held = 0;
  if (s.width && s.height) held |= kWindowStateSize;
  // Position is tested against `flags` first, so the backend's monitors are queried only when
  // position is wanted. The monitor test uses the saved size when there is one and the window's
  // size otherwise: a record at x=3000 with no size, for an 800-wide window, is tested as spanning
  // 3000 to 3800.
  if ((flags & kWindowStatePosition) && s.x && s.y && backend.can_position_windows() &&
      on_some_monitor(*s.x, *s.y, s.width.value_or(width), s.height.value_or(height),
                      backend.monitors())) {
    held |= kWindowStatePosition;
  }
  if (s.maximized) held |= kWindowStateMaximized;
  if (s.visible) held |= kWindowStateVisible;
  if (s.decorated) held |= kWindowStateDecorations;
  if (s.fullscreen) held |= kWindowStateFullscreen;
  return flags & held;
}

enum class HiddenWindows { Saved, Kept };

// Saves the windows' current state (the parts `flags` names) over what the file holds. With
// `Kept`, a hidden window keeps its record (closing it to the tray saved it as the user last
// saw it), so it does not come back hidden; nothing is written when no window is saved.
Expected<void> save_windows(const AppRef& app, const WindowStatePlugin& plugin, std::uint32_t flags,
                            HiddenWindows hidden) {
  Backend& backend = app_backend(app);
  // Without positioning, the position bit is cleared, so any position already in the file is left
  // as it is.
  if (!backend.can_position_windows()) flags &= ~std::uint32_t(kWindowStatePosition);
  // Starting from the file's contents keeps the records of windows that are closed or denied.
  SavedWindowStates states = read_window_states(plugin.file);
  bool saved_any = false;
  for (const std::string& label : backend.window_labels()) {
    if (plugin.denied(label)) continue;
    auto geometry = backend.window_geometry(label);
    // A window whose geometry cannot be read is skipped rather than failing the whole save.
    if (!geometry || (hidden == HiddenWindows::Kept && !geometry->visible)) continue;
    record_parts(states[label], *geometry, flags);
    saved_any = true;
  }
  // With Saved, the file is written even when no window was recorded.
  if (!saved_any && hidden == HiddenWindows::Kept) return {};
  return write_window_states(plugin.file, states);
}

// Runs on a copy of the configured settings before the window exists, so the saved state becomes
// the window's first state. Labels in skip_initial_state and labels with no record keep their
// configured settings.
void adjust_at_creation(const AppRef& app, const WindowStatePlugin& plugin,
                        WindowSettings& window) {
  const auto& skip = plugin.settings.skip_initial_state;
  if (std::find(skip.begin(), skip.end(), window.label) != skip.end()) return;
  SavedWindowStates states = read_window_states(plugin.file);
  auto it = states.find(window.label);
  if (it == states.end()) return;
  const std::uint32_t flags = usable_parts(it->second, plugin.settings.state_flags,
                                           app_backend(app), window.width, window.height);
  // Seeding g from the settings means that parts not applied still hold their configured values
  // when they are copied back below. An unset x or y becomes 0 here but is written back only when
  // the position is applied.
  WindowGeometry g{.x = window.x.value_or(0),
                   .y = window.y.value_or(0),
                   .width = window.width,
                   .height = window.height,
                   .maximized = window.maximized,
                   .visible = window.visible,
                   .decorated = window.decorations,
                   .fullscreen = window.fullscreen};
  apply_parts(it->second, g, flags);
  if (flags & kWindowStateSize) {
    // A saved size is raised to the window's minimum, or to 1 when there is none: a record 200
    // wide with min_width 400 gives 400.
    window.width = std::max(g.width, window.min_width.value_or(1.0));
    window.height = std::max(g.height, window.min_height.value_or(1.0));
  }
  if (flags & kWindowStatePosition) {
    window.x = g.x;
    window.y = g.y;
  }
  // These four are copied back whether or not their bits are set; without the bit, g still holds
  // the configured value, so nothing changes.
  window.maximized = g.maximized;
  window.visible = g.visible;
  window.decorations = g.decorated;
  window.fullscreen = g.fullscreen;
}

// A missing window is an error, but a missing record is success with nothing done. The live
// geometry supplies the fallback size for the monitor test and the values of the parts not
// restored, and `usable` tells the backend which parts changed.
Expected<void> restore_window_state(const AppRef& app, const WindowStatePlugin& plugin,
                                    const std::string& label, std::uint32_t flags) {
  Backend& backend = app_backend(app);
  if (!backend.has_window(label)) return Error{"window not found: " + label};
  SavedWindowStates states = read_window_states(plugin.file);
  auto it = states.find(label);
  if (it == states.end()) return {};
  auto current = backend.window_geometry(label);
  if (!current) return Error{current.error()};
  WindowGeometry g = *current;
  const std::uint32_t usable = usable_parts(it->second, flags, backend, g.width, g.height);
  apply_parts(it->second, g, usable);
  return backend.apply_window_geometry(label, g, usable);
}

// Any mask greater than kWindowStateAll is refused with an error that names the value.
Expected<std::uint32_t> read_flags(const CommandCall& call, std::string_view command) {
  auto flags = read_command_arg<std::uint32_t>(call, command, "flags");
  if (!flags) return Error{flags.error()};
  if (*flags > kWindowStateAll) {
    return Error{"invalid args `flags` for command `" + std::string(command) +
                 "`: unknown state flags " + std::to_string(*flags)};
  }
  return *flags;
}

}  // namespace

// All callbacks share one WindowStatePlugin through `state`; its file path is filled in by setup,
// which build_app runs before the event loop. The settings are also published as JSON with
// camelCase keys.
Plugin window_state_plugin(WindowStateSettings settings) {
  auto state = std::make_shared<WindowStatePlugin>();
  state->settings = settings;
  Plugin plugin;
  plugin.name = "window-state";
  plugin.settings = Json{{"filename", settings.filename},
                         {"stateFlags", settings.state_flags},
                         {"denylist", settings.denylist},
                         {"skipInitialState", settings.skip_initial_state}};
  plugin.setup = [state](const AppRef& app) -> Expected<PluginSetupResult> {
    state->file = window_state_file(app_context(app).identifier, state->settings);
    return PluginSetupResult{};
  };
  plugin.adjust_window = [state](const AppRef& app, WindowSettings& window) {
    adjust_at_creation(app, *state, window);
  };
  plugin.window_event = [state](const AppRef& app, const std::string& label,
                                const WindowEvent& event) {
    // A close request from an allowed window saves every allowed window, hidden ones included, not
    // only the one closing.
    if (event.kind != WindowEventKind::CloseRequested || state->denied(label)) return;
    if (auto saved = save_windows(app, *state, state->settings.state_flags, HiddenWindows::Saved);
        !saved) {
      log_warning("the window state was not saved: " + saved.error());
    }
  };
  // Quitting from the tray, the process plug-in's exit and restart end the loop without a
  // close request: the windows are saved then too.
  plugin.loop_ended = [state](const AppRef& app) {
    if (auto saved = save_windows(app, *state, state->settings.state_flags, HiddenWindows::Kept);
        !saved) {
      log_warning("the window state was not saved: " + saved.error());
    }
  };
  // Returns true for the three commands it answers, each with exactly one reply, and false for any
  // other command.
  plugin.command = [state](std::string_view command, CommandCall& call) {
    const AppRef app = call.page.app;
    if (command == "save_window_state") {
      auto flags = read_flags(call, command);
      if (!flags) {
        call.answer.send(reply_error(flags.error()));
      } else if (auto saved = save_windows(app, *state, *flags, HiddenWindows::Saved); !saved) {
        call.answer.send(reply_error("failed to save the window state: " + saved.error()));
      } else {
        // Success is answered with JSON null.
        call.answer.send(reply_json(Json(nullptr)));
      }
      return true;
    }
    if (command == "restore_state") {
      auto label = read_command_arg<std::string>(call, command, "label");
      if (!label) {
        call.answer.send(reply_error(label.error()));
        return true;
      }
      auto flags = read_flags(call, command);
      if (!flags) {
        call.answer.send(reply_error(flags.error()));
        return true;
      }
      auto restored = restore_window_state(app, *state, *label, *flags);
      call.answer.send(
          restored ? reply_json(Json(nullptr))
                   : reply_error("failed to restore the window state: " + restored.error()));
      return true;
    }
    // Answers with the configured file name only, not the full path.
    if (command == "filename") {
      call.answer.send(reply_json(Json(state->settings.filename)));
      return true;
    }
    return false;
  };
  return plugin;
}

}  // namespace casement::plugins
