// The global-shortcut plug-in "global-shortcut": system-wide keyboard shortcuts. A press of a
// registered shortcut reaches the pages as the event "global-shortcut://triggered" with
// {"shortcut": the text it was registered with, "state": "Pressed"}.
#pragma once

#include "casement/app.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace casement::plugins {

struct GlobalShortcutSettings {
  std::vector<std::string> shortcuts{};  // registered at set-up
};
Plugin global_shortcut_plugin(GlobalShortcutSettings settings = {});

// "CommandOrControl+Shift+K" -> "<Control><Shift>k"; an error text naming what does not parse.
// A key needs a modifier beside it unless it is a function key (F1 to F24) or a
// media key ("MediaPlayPause", "VolumeUp", ...). Never throws on any text. Defined in
// global_shortcut_text.cpp, which needs nothing else of the shell.
Expected<std::string> parse_accelerator(std::string_view text);

}  // namespace casement::plugins
