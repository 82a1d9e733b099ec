// UTF-16 forms of text, as the data-protection description and the credential blob hold it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The UTF-16 code units of well-formed UTF-8; none for ill-formed input.
std::optional<std::u16string> to_utf16_units(std::string_view utf8);

// The units as little-endian bytes.
std::vector<std::uint8_t> utf16le_bytes(std::u16string_view units);

// The text of little-endian UTF-16 bytes; none for an odd length or a lone surrogate.
// Zero units are kept.
std::optional<std::string> utf16le_to_utf8(std::span<const std::uint8_t> bytes);

}  // namespace platform
