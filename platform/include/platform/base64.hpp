// Base64 with the standard alphabet and "=" padding. Encoding always pads; decoding accepts
// canonical text only (correct padding, zero spare bits, nothing outside the alphabet).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

struct Base64Error {
  enum class Kind { InvalidSymbol, InvalidLength, InvalidLastSymbol, InvalidPadding };
  Kind kind = Kind::InvalidPadding;
  std::uint8_t byte = 0;    // InvalidSymbol, InvalidLastSymbol
  std::size_t offset = 0;   // InvalidSymbol, InvalidLastSymbol: counted from 0
  std::size_t symbols = 0;  // InvalidLength: the symbols read
};

std::string encode_base64(std::span<const std::uint8_t> bytes);

// Appends the Base64 text of `bytes` to `out`, for callers that build a larger text.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

// The decoded bytes, or the first fault found.
std::variant<std::vector<std::uint8_t>, Base64Error> decode_base64(std::string_view text);

// "Invalid symbol 10, offset 43.", "Invalid input length: 5", "Invalid last symbol 66, offset
// 3.", "Invalid padding".
std::string describe_base64_error(const Base64Error& error);

}  // namespace platform
