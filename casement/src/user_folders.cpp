#include "casement/user_folders.hpp"

#include <cstdlib>

namespace casement {

std::optional<std::filesystem::path> xdg_base_folder(const char* variable,
                                                     std::string_view under_home) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return std::filesystem::path(value);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / under_home;
  return std::nullopt;
}

std::filesystem::path user_config_home() {
  return xdg_base_folder("XDG_CONFIG_HOME", ".config").value_or("/tmp");
}

}  // namespace casement
