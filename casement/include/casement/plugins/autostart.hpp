// The launch-at-login plug-in "autostart": an XDG autostart entry for the program, written by
// "enable", removed by "disable" and read by "is_enabled". An entry the user disabled
// (Hidden=true, or the desktop's own switch off) or edited to start something else counts as
// not enabled.
#pragma once

#include "casement/app.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace casement::plugins {

struct AutostartSettings {
  std::vector<std::string> args{};        // given to the program when launched at login
  std::optional<std::string> app_name{};  // none: the product name
};
Plugin autostart_plugin(AutostartSettings settings);

struct AutostartEntry {
  std::string name;                  // the entry's Name
  std::string identifier;            // names the file: <identifier>.desktop
  std::filesystem::path executable;  // this program
  std::vector<std::string> args;
};

// ${XDG_CONFIG_HOME:-$HOME/.config}/autostart/<identifier>.desktop
std::filesystem::path autostart_entry_path(std::string_view identifier);
// The entry's text; the Exec line quotes what the desktop entry format needs quoted.
std::string autostart_entry_text(const AutostartEntry& entry);
Expected<void> enable_autostart(const AutostartEntry& entry);
Expected<void> disable_autostart(const AutostartEntry& entry);
bool autostart_enabled(const AutostartEntry& entry);

}  // namespace casement::plugins
