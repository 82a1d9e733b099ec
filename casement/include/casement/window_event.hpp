// What happens to a window, as the windowing system reports it. Shared by the application's
// handlers and the backends, which know windows by label only.
#pragma once

#include <cstdint>
#include <memory>

namespace casement {

struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
};

enum class WindowEventKind {
  CloseRequested,
  Destroyed,
  Focused,
  Resized,
  Moved,
  ScaleFactorChanged
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::CloseRequested;
  bool focused = false;  // Focused
  PhysicalSize size;     // Resized
  // Set by cancel_window_close during a CloseRequested event.
  std::shared_ptr<bool> close_cancelled = std::make_shared<bool>(false);
};

inline void cancel_window_close(const WindowEvent& event) {
  *event.close_cancelled = true;
}

}  // namespace casement
