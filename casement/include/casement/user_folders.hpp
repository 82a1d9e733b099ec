// The per-user XDG base folders the shell and its plug-ins keep their files in, and the user
// folders the page may be given.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace casement {

// $<variable> when it holds an absolute path, else $HOME/<under_home> when HOME is absolute;
// none when neither is usable.
std::optional<std::filesystem::path> xdg_base_folder(const char* variable,
                                                     std::string_view under_home);

// ${XDG_CONFIG_HOME:-$HOME/.config}, or /tmp when neither is usable.
std::filesystem::path user_config_home();

// $HOME when it holds an absolute path.
std::optional<std::filesystem::path> home_folder();

// The names of `path` below `folder` when `path` is `folder` or lies beneath it, compared name
// by name ("/a/bc" is not beneath "/a/b"); none otherwise. Both absolute and normalised; an
// empty last name (a trailing separator) of either is no name.
std::optional<std::vector<std::string>> names_below(const std::filesystem::path& folder,
                                                    const std::filesystem::path& path);

// An XDG user folder as configured (downloads, pictures, ...), links resolved. None when it is
// not set, or when it resolves to the home folder, one of the home's ancestors or "/" (how a
// user switches one off, or a slip): "$DOWNLOAD/**" must never widen to the whole home. None
// too when there is no home to compare with.
std::optional<std::filesystem::path> confined_user_folder(const char* configured);

// Where the web engine keeps its own stores (local storage, IndexedDB, HSTS, media keys, ...)
// and its caches: folders beside the application's own, never inside them, since the page is
// given the application's folders. None without usable XDG base folders.
struct WebEngineFolders {
  std::filesystem::path data;   // $XDG_DATA_HOME/<identifier>-webview
  std::filesystem::path cache;  // $XDG_CACHE_HOME/<identifier>-webview
};
std::optional<WebEngineFolders> web_engine_folders(std::string_view identifier);

// Moves the engine's stores that older builds kept in the application's own folders
// ($XDG_DATA_HOME/<identifier>, $XDG_CACHE_HOME/<identifier>) into `folders`, by renaming, so
// the user keeps them: once, when a folder of `folders` is not there yet, which it then makes.
// Otherwise it costs one lstat per folder. Answers what it moved and what it left, for the log.
struct MovedStores {
  std::vector<std::string> moved;
  std::vector<std::string> left;  // "<path>: <reason>"
};
MovedStores move_old_web_engine_stores(std::string_view identifier,
                                       const WebEngineFolders& folders);

}  // namespace casement
