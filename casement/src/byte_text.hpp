// A byte list as reply text. Script message replies carry no typed arrays, and a text the
// script engine holds at one byte per character is the leanest thing they do carry: an
// ASCII one. Each group of up to seven bytes becomes their low seven bits, one character
// each, followed by one character of their high bits (bit k for the group's byte k); a last
// group of r < 7 bytes gives r + 1 characters.
#pragma once

#include "casement/bridge.hpp"
#include "casement/ipc.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace casement {

// The tag of a call's own answer that is a byte list: the byte text follows it.
inline constexpr char kByteAnswerTag = 'b';

// The number of characters `byte_count` bytes take.
constexpr std::size_t byte_text_length(std::size_t byte_count) {
  return byte_count / 7 * 8 + (byte_count % 7 == 0 ? 0 : byte_count % 7 + 1);
}

// Appends the text of `bytes` to `out`.
void append_byte_text(std::string& out, std::span<const std::uint8_t> bytes);

// Appends the text of `count` bytes of `source` from `offset` on, in `form`, reading a piece at a
// time; the source's rejection text when they cannot be read.
std::optional<std::string> append_source_text(std::string& out, const ByteSource& source,
                                              std::uint64_t offset, std::uint64_t count,
                                              ByteForm form);

}  // namespace casement
