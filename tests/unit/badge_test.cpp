// The badge against a drawing made here from the glyph art, and its place over the icon.
#include "platform_hardening/badge.hpp"
#include "config/window_icon.hpp"

#include <casement/tray.hpp>

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace {

// One column per glyph ("1" to "9", then "+"), 7 rows; X lit, . dark.
constexpr std::array<std::array<std::string_view, 10>, 7> kArt = {{
    {".X...", "XXX..", "XXX..", "X..X.", "XXXX.", ".XX..", "XXXX.", ".XX..", ".XX..", "....."},
    {"XX...", "...X.", "...X.", "X..X.", "X....", "X....", "...X.", "X..X.", "X..X.", "..X.."},
    {".X...", "...X.", "...X.", "X..X.", "X....", "X....", "..X..", "X..X.", "X..X.", "..X.."},
    {".X...", ".XX..", ".XX..", "XXXX.", "XXX..", "XXX..", "..X..", ".XX..", ".XXX.", ".XXX."},
    {".X...", "X....", "...X.", "...X.", "...X.", "X..X.", ".X...", "X..X.", "...X.", "..X.."},
    {".X...", "X....", "...X.", "...X.", "...X.", "X..X.", ".X...", "X..X.", "...X.", "..X.."},
    {"XXX..", "XXXX.", "XXX..", "...X.", "XXX..", ".XX..", ".X...", ".XX..", ".XX..", "....."},
}};

using Pixel = std::array<int, 4>;

// Counts 1 to 9 pick art columns 0 to 8, and any count of 10 or more the last; the 5×7 glyph spans
// x 5–9, y 4–10, its lit cells white above a red disc of radius 7 centred at (8, 8), all else
// transparent. For (7, 1): 1 + 49 = 50 > 49, so transparent.
Pixel expected_pixel(std::uint32_t count, int x, int y) {
  int glyph = count >= 10 ? 9 : static_cast<int>(count) - 1;
  if (x >= 5 && x <= 9 && y >= 4 && y <= 10 && kArt[y - 4][glyph][x - 5] == 'X')
    return {255, 255, 255, 255};
  if ((x - 8) * (x - 8) + (y - 8) * (y - 8) <= 49) return {220, 38, 38, 255};
  return {0, 0, 0, 0};
}

Pixel pixel(const std::array<std::uint8_t, quillmoor::kBadgeBytes>& image, int x, int y) {
  // Rows of 16 RGBA pixels: (8, 15) starts at byte 4 × (16 × 15 + 8) = 992.
  std::size_t at = 4 * (16 * static_cast<std::size_t>(y) + static_cast<std::size_t>(x));
  return {image[at], image[at + 1], image[at + 2], image[at + 3]};
}

TEST(Badge, EveryGlyphMatchesTheArtOverTheDisc) {
  for (std::uint32_t count : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 99u, 4294967295u}) {
    auto image = quillmoor::render_badge_icon(count);
    int disc = 0;
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        ASSERT_EQ(pixel(image, x, y), expected_pixel(count, x, y))
            << "count " << count << " at (" << x << ", " << y << ")";
        if (pixel(image, x, y)[3] == 255) ++disc;
      }
    }
    // The count is 149 for every count value, since every glyph cell lies inside the disc and only
    // changes its colour.
    EXPECT_EQ(disc, 149) << count;
  }
}

TEST(Badge, NamedPixelsOfFive) {
  auto image = quillmoor::render_badge_icon(5);
  EXPECT_EQ(pixel(image, 0, 0), (Pixel{0, 0, 0, 0}));
  EXPECT_EQ(pixel(image, 8, 1), (Pixel{220, 38, 38, 255}));
  // Art row 0 of the glyph for 5 is lit at column 0, so (5, 4) is white; column 4 is dark, so (9,
  // 4) falls to the disc, 1 + 16 = 17 ≤ 49.
  EXPECT_EQ(pixel(image, 5, 4), (Pixel{255, 255, 255, 255}));
  EXPECT_EQ(pixel(image, 9, 4), (Pixel{220, 38, 38, 255}));
  EXPECT_EQ(pixel(image, 7, 1), (Pixel{0, 0, 0, 0}));
  // These points lie exactly 7 from the centre, 49 ≤ 49, so the disc's edge is included.
  EXPECT_EQ(pixel(image, 1, 8), (Pixel{220, 38, 38, 255}));
  EXPECT_EQ(pixel(image, 15, 8), (Pixel{220, 38, 38, 255}));
  EXPECT_EQ(pixel(image, 8, 15), (Pixel{220, 38, 38, 255}));
}

TEST(Badge, OverlayTakesTheBottomRightQuarterOfTheDoubledIcon) {
  auto base = quillmoor::config::window_icon();
  auto badge = quillmoor::render_badge_icon(5);
  auto out =
      casement::compose_overlay(base, casement::IconPixels{16, 16, {badge.begin(), badge.end()}});
  ASSERT_EQ(out.width, 32u);
  ASSERT_EQ(out.height, 32u);
  ASSERT_EQ(out.rgba.size(), 32u * 32 * 4);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const std::uint8_t* got = &out.rgba[(32 * static_cast<std::size_t>(y) + x) * 4];
      // The base icon is doubled by repeating each pixel 2×2: output (x, y) takes base (x / 2, y /
      // 2).
      const std::uint8_t* under = &base.rgba[(16 * static_cast<std::size_t>(y / 2) + x / 2) * 4];
      Pixel want = {under[0], under[1], under[2], under[3]};
      if (x >= 16 && y >= 16) {
        Pixel b = pixel(badge, x - 16, y - 16);
        // Only fully opaque badge pixels replace the base; the transparent corners outside the
        // disc leave it showing.
        if (b[3] == 255) want = b;
      }
      ASSERT_EQ((Pixel{got[0], got[1], got[2], got[3]}), want) << x << ", " << y;
    }
  }
  // No base icon: the badge on a transparent canvas.
  auto bare = casement::compose_overlay(std::nullopt,
                                        casement::IconPixels{16, 16, {badge.begin(), badge.end()}});
  EXPECT_EQ(bare.rgba[0 + 3], 0);
  // (24, 24) is badge pixel (8, 8), the disc's centre, so it is opaque, while the canvas corner
  // stays transparent.
  EXPECT_EQ(bare.rgba[(32 * 24 + 24) * 4 + 3], 255);
}

}  // namespace
