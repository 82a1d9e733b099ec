// The per-user XDG base folders the shell and its plug-ins keep their files in.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace casement {

// $<variable> when it holds an absolute path, else $HOME/<under_home> when HOME is absolute;
// none when neither is usable.
std::optional<std::filesystem::path> xdg_base_folder(const char* variable,
                                                     std::string_view under_home);

// ${XDG_CONFIG_HOME:-$HOME/.config}, or /tmp when neither is usable.
std::filesystem::path user_config_home();

}  // namespace casement
