#include "platform/own_executable.hpp"

#include <sys/stat.h>

namespace platform {
namespace {

std::optional<std::filesystem::path> read_own_executable() {
  constexpr const char* kLink = "/proc/self/exe";
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink(kLink, ec);
  if (ec || path.empty() || !path.is_absolute()) return std::nullopt;
  // The link's text is only the file's name: it must still be the very file that runs.
  struct stat running = {};
  struct stat named = {};
  if (::stat(kLink, &running) != 0 || ::stat(path.c_str(), &named) != 0 ||
      running.st_dev != named.st_dev || running.st_ino != named.st_ino) {
    return std::nullopt;
  }
  return path;
}

// Read before main runs, long before an update could replace the file.
[[maybe_unused]] const bool kReadAtStart = own_executable().has_value();

}  // namespace

const std::optional<std::filesystem::path>& own_executable() {
  static const std::optional<std::filesystem::path> path = read_own_executable();
  return path;
}

}  // namespace platform
