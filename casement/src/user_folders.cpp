#include "casement/user_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

namespace casement {
namespace {

namespace fs = std::filesystem;

// The folder beside the application's own one that the engine's stores live in.
constexpr std::string_view kWebEngineSuffix = "-webview";

// What the engine puts in its base data folder and in its base cache folder. An older build
// let it use the application's own folders, so these are the names to bring over from there.
constexpr const char* kEngineDataNames[] = {"databases",
                                            "deviceidhashsalts",
                                            "hsts-storage.sqlite",
                                            "hsts-storage.sqlite-shm",
                                            "hsts-storage.sqlite-wal",
                                            "itp",
                                            "localstorage",
                                            "mediakeys",
                                            "pcm",
                                            "serviceworkers",
                                            "storage"};
constexpr const char* kEngineCacheNames[] = {"WebKitCache", "CacheStorage", "applications"};

fs::path without_trailing_separator(fs::path path) {
  if (path.has_relative_path() && !path.has_filename()) path = path.parent_path();
  return path;
}

std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return without_trailing_separator(std::move(out));
}

// Creates `folder` and its missing parents, each readable by the user alone.
bool make_private_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return true;
  fs::path parent = folder.parent_path();
  if (parent != folder && !make_private_folder(parent)) return false;
  return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

// Moves the named entries of `from` into `to`, when `to` is not there yet: once, at the first
// start that keeps the stores apart. From then on what the page puts in its own folder under
// one of these names stays the page's.
void move_stores(const fs::path& from, const fs::path& to, std::span<const char* const> names,
                 MovedStores& report) {
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) return;
  if (!make_private_folder(to)) {
    report.left.push_back(from.string() + ": " + std::strerror(errno));
    return;
  }
  int dir = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir < 0) return;  // no old folder: nothing to move
  int target = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  for (const char* name : names) {
    if (target < 0) break;
    if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const fs::path old_path = from / name;
    // The new folder is fresh, so nothing is replaced; a file system without the flag renames.
    if (::renameat2(dir, name, target, name, RENAME_NOREPLACE) == 0 ||
        (errno == EINVAL && ::renameat(dir, name, target, name) == 0)) {
      report.moved.push_back(old_path.string());
    } else {
      report.left.push_back(old_path.string() + ": " + std::strerror(errno));
    }
  }
  if (target >= 0) ::close(target);
  ::close(dir);
}

}  // namespace

std::optional<fs::path> xdg_base_folder(const char* variable, std::string_view under_home) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return fs::path(value);
  auto home = home_folder();
  if (home) return *home / under_home;
  return std::nullopt;
}

fs::path user_config_home() {
  return xdg_base_folder("XDG_CONFIG_HOME", ".config").value_or("/tmp");
}

std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return fs::path(home);
  return std::nullopt;
}

std::optional<std::vector<std::string>> names_below(const fs::path& folder, const fs::path& path) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return std::nullopt;
    ++p;
  }
  std::vector<std::string> names;
  for (; p != path.end(); ++p) {
    if (!p->empty()) names.push_back(p->string());
  }
  return names;
}

std::optional<fs::path> confined_user_folder(const char* configured) {
  if (configured == nullptr || configured[0] != '/') return std::nullopt;
  auto folder = resolved(configured);
  auto home = home_folder();
  if (!folder || !home) return std::nullopt;
  auto resolved_home = resolved(*home);
  if (!resolved_home) return std::nullopt;
  // The home, "/" or any folder between them holds the whole home.
  if (*folder == folder->root_path() || names_below(*folder, *resolved_home)) return std::nullopt;
  return folder;
}

std::optional<WebEngineFolders> web_engine_folders(std::string_view identifier) {
  if (identifier.empty()) return std::nullopt;
  auto data = xdg_base_folder("XDG_DATA_HOME", ".local/share");
  auto cache = xdg_base_folder("XDG_CACHE_HOME", ".cache");
  if (!data || !cache) return std::nullopt;
  const std::string name = std::string(identifier) + std::string(kWebEngineSuffix);
  return WebEngineFolders{without_trailing_separator(*data) / name,
                          without_trailing_separator(*cache) / name};
}

MovedStores move_old_web_engine_stores(std::string_view identifier,
                                       const WebEngineFolders& folders) {
  MovedStores report;
  if (identifier.empty()) return report;
  const std::string app(identifier);
  if (auto data = xdg_base_folder("XDG_DATA_HOME", ".local/share"))
    move_stores(*data / app, folders.data, kEngineDataNames, report);
  if (auto cache = xdg_base_folder("XDG_CACHE_HOME", ".cache"))
    move_stores(*cache / app, folders.cache, kEngineCacheNames, report);
  return report;
}

}  // namespace casement
