// The default window icon: the 16 x 16 form of the application's icon, also used for the tray.
#pragma once

#include "casement/context.hpp"

#include <array>
#include <cstdint>

namespace quillmoor::config {

inline constexpr std::uint32_t kWindowIconSize = 16;

// RGBA, rows from the top.
extern const std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> kWindowIconRgba;

// Refers to the constant pixels; nothing is copied.
casement::Image window_icon();

}  // namespace quillmoor::config
