#include "config/window_icon.hpp"

#include <string_view>

namespace quillmoor::config {
namespace {

// The icon drawn as text so that it can be read and changed: a dark square with cut
// corners and a faint blue rim, carrying a grey speech bubble with three blue dots.
//   . transparent   o rim #7b8ff5 at alpha 100   # inside #0f0f0f
//   g bubble #9aa0a6   b dots #7b8ff5
// clang-format off
constexpr std::array<std::string_view, kWindowIconSize> kArt = {
    "................",
    "...ooooooooooo..",
    "..o###########o.",
    ".o#############o",
    ".o#############o",
    ".o###ggggggg###o",
    ".o##g#######g##o",
    ".o##g#b#b#b#g##o",
    ".o##g#######g##o",
    ".o##gggggggg###o",
    ".o##g##########o",
    ".o#############o",
    ".o#############o",
    ".o#############o",
    "..o###########o.",
    "...ooooooooooo..",
};
// clang-format on

struct Rgba {
  std::uint8_t r, g, b, a;
};

constexpr Rgba colour_of(char c) {
  switch (c) {
    case 'o':
      return {0x7b, 0x8f, 0xf5, 100};
    case '#':
      return {0x0f, 0x0f, 0x0f, 255};
    case 'g':
      return {0x9a, 0xa0, 0xa6, 255};
    case 'b':
      return {0x7b, 0x8f, 0xf5, 255};
    default:
      return {0, 0, 0, 0};
  }
}

constexpr std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> draw() {
  std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> out{};
  std::size_t i = 0;
  for (std::string_view row : kArt) {
    for (char c : row) {
      Rgba px = colour_of(c);
      out[i++] = px.r;
      out[i++] = px.g;
      out[i++] = px.b;
      out[i++] = px.a;
    }
  }
  return out;
}

constexpr bool art_is_square() {
  for (std::string_view row : kArt) {
    if (row.size() != kWindowIconSize) return false;
  }
  return true;
}
static_assert(art_is_square());

}  // namespace

// Computed at compile time; lies in the executable's read-only data.
constinit const std::array<std::uint8_t, kWindowIconSize* kWindowIconSize* 4> kWindowIconRgba =
    draw();

casement::Image window_icon() {
  return casement::Image{kWindowIconSize, kWindowIconSize, kWindowIconRgba};
}

}  // namespace quillmoor::config
