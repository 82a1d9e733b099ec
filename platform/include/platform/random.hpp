// The operating system's random generator.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace platform {

struct RandomError {
  int code = 0;  // errno
  std::string message() const { return "OS Error: " + std::to_string(code); }
};

// Fills `out` from getrandom(2), or from /dev/urandom where getrandom is unavailable.
// Nothing on success; on failure `out` must not be used.
std::optional<RandomError> fill_random_bytes(std::span<std::uint8_t> out);

}  // namespace platform
