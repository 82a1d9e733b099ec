/*
 * Reads an environment variable with getenv and returns it only when its bytes are valid UTF-8.
 */
#include "lib/env_var.hpp"

#include <platform/utf8.hpp>

#include <cstdlib>

namespace quillmoor {

std::optional<std::string> read_env_var(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string_view text(value);
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace quillmoor
