// Base64 (RFC 4648, padded): how bytes cross between the page and the native side.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace casement {

// Appends the Base64 text of `bytes` to `out`.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

// The bytes of a padded Base64 text; none for anything else (a wrong length, a character off
// the alphabet, padding in the middle).
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace casement
