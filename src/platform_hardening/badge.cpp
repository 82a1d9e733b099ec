#include "platform_hardening/badge.hpp"

namespace quillmoor {
namespace {

constexpr std::uint8_t kDisc[4] = {220, 38, 38, 255};
constexpr std::uint8_t kGlyph[4] = {255, 255, 255, 255};

void paint(std::array<std::uint8_t, kBadgeBytes>& image, int x, int y,
           const std::uint8_t (&colour)[4]) {
  std::size_t at = 4 * (kBadgeSize * static_cast<std::size_t>(y) + static_cast<std::size_t>(x));
  for (int i = 0; i < 4; ++i) image[at + static_cast<std::size_t>(i)] = colour[i];
}

}  // namespace

// clang-format off
const std::array<std::array<std::uint8_t, 35>, 10> BADGE_GLYPHS = {{
    {0,1,0,0,0, 1,1,0,0,0, 0,1,0,0,0, 0,1,0,0,0, 0,1,0,0,0, 0,1,0,0,0, 1,1,1,0,0},  // 1
    {1,1,1,0,0, 0,0,0,1,0, 0,0,0,1,0, 0,1,1,0,0, 1,0,0,0,0, 1,0,0,0,0, 1,1,1,1,0},  // 2
    {1,1,1,0,0, 0,0,0,1,0, 0,0,0,1,0, 0,1,1,0,0, 0,0,0,1,0, 0,0,0,1,0, 1,1,1,0,0},  // 3
    {1,0,0,1,0, 1,0,0,1,0, 1,0,0,1,0, 1,1,1,1,0, 0,0,0,1,0, 0,0,0,1,0, 0,0,0,1,0},  // 4
    {1,1,1,1,0, 1,0,0,0,0, 1,0,0,0,0, 1,1,1,0,0, 0,0,0,1,0, 0,0,0,1,0, 1,1,1,0,0},  // 5
    {0,1,1,0,0, 1,0,0,0,0, 1,0,0,0,0, 1,1,1,0,0, 1,0,0,1,0, 1,0,0,1,0, 0,1,1,0,0},  // 6
    {1,1,1,1,0, 0,0,0,1,0, 0,0,1,0,0, 0,0,1,0,0, 0,1,0,0,0, 0,1,0,0,0, 0,1,0,0,0},  // 7
    {0,1,1,0,0, 1,0,0,1,0, 1,0,0,1,0, 0,1,1,0,0, 1,0,0,1,0, 1,0,0,1,0, 0,1,1,0,0},  // 8
    {0,1,1,0,0, 1,0,0,1,0, 1,0,0,1,0, 0,1,1,1,0, 0,0,0,1,0, 0,0,0,1,0, 0,1,1,0,0},  // 9
    {0,0,0,0,0, 0,0,1,0,0, 0,0,1,0,0, 0,1,1,1,0, 0,0,1,0,0, 0,0,1,0,0, 0,0,0,0,0},  // +
}};
// clang-format on

std::array<std::uint8_t, kBadgeBytes> render_badge_icon(std::uint32_t count) {
  std::array<std::uint8_t, kBadgeBytes> image{};
  for (int y = 0; y < static_cast<int>(kBadgeSize); ++y) {
    for (int x = 0; x < static_cast<int>(kBadgeSize); ++x) {
      float dx = static_cast<float>(x - 8);
      float dy = static_cast<float>(y - 8);
      if (dx * dx + dy * dy <= 49.0f) paint(image, x, y, kDisc);
    }
  }
  if (count == 0) return image;
  const auto& glyph = BADGE_GLYPHS[count >= 10 ? 9 : count - 1];
  for (int r = 0; r < 7; ++r) {
    for (int c = 0; c < 5; ++c) {
      if (glyph[static_cast<std::size_t>(r * 5 + c)] == 1) paint(image, 5 + c, 4 + r, kGlyph);
    }
  }
  return image;
}

}  // namespace quillmoor
