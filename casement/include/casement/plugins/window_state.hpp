// The window-state plug-in "window-state": saves each window's geometry and state to a file
// in the per-user configuration folder (on a close request, on request, and when the event
// loop ends) and restores it when the window is created and on request. A damaged, oversized or
// unreadable file is ignored (the window's own settings apply) and replaced by the next save; saves
// are atomic.
#pragma once

#include "casement/app.hpp"
#include "casement/backend.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace casement::plugins {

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

// One window's saved record; a part the file does not hold is none.
struct SavedWindowState {
  std::optional<double> width, height;
  std::optional<int> x, y;
  std::optional<bool> maximized, visible, decorated, fullscreen;
};
using SavedWindowStates = std::map<std::string, SavedWindowState>;

// Larger files are not read.
inline constexpr std::uintmax_t kMaxWindowStateFileBytes = 1024 * 1024;

// The file's records; empty when it is missing, too large or not what a save writes.
SavedWindowStates read_window_states(const std::filesystem::path& file);
// Writes the whole file anew: a temporary file beside it, flushed to disk, renamed over it.
Expected<void> write_window_states(const std::filesystem::path& file,
                                   const SavedWindowStates& states);

// Whether a window of that position and size shows on at least one of the monitors.
bool on_some_monitor(int x, int y, double width, double height,
                     const std::vector<MonitorArea>& monitors);

}  // namespace casement::plugins
