// The unread badge: a red disc with a white digit, or a plus sign from 10 on.
#pragma once

#include <array>
#include <cstdint>

namespace quillmoor {

inline constexpr std::uint32_t kBadgeSize = 16;
inline constexpr std::size_t kBadgeBytes = kBadgeSize * kBadgeSize * 4;

// Glyphs of 7 rows of 5 cells, row by row, 1 for a lit cell: the digits 1 to 9, then "+".
extern const std::array<std::array<std::uint8_t, 35>, 10> BADGE_GLYPHS;

// 16 x 16 RGBA, rows from the top. `count` is at least 1 (0 gives the bare disc).
std::array<std::uint8_t, kBadgeBytes> render_badge_icon(std::uint32_t count);

}  // namespace quillmoor
