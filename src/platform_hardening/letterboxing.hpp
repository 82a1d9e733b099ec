// Window sizes on a coarse grid, so that the page's size says little about the screen.
#pragma once

#include <casement/app.hpp>

#include <string>

namespace quillmoor::platform_hardening {

inline constexpr const char* kLogTarget = "quillmoor_desktop::platform_hardening";

// The largest size not above `size` whose width is a multiple of 100 and height of 50.
casement::PhysicalSize letterbox_size(casement::PhysicalSize size);

// "Letterboxing: snapped 1366x768 → 1300x750"
std::string letterboxing_line(casement::PhysicalSize from, casement::PhysicalSize to);

// Snaps the window's inner size (physical pixels) down to the grid and logs it; a size on the
// grid already is left alone, and a size that cannot be read skips the whole step.
void apply_letterboxing(const casement::WindowRef& window);

}  // namespace quillmoor::platform_hardening
