// Window geometry and system-wide shortcuts on GTK, for the backend's overrides.
#pragma once

#include "casement/backend.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace casement::gtk {

// What the window looked like when it was last neither maximised nor full screen.
struct NormalGeometry {
  bool known = false;
  int x = 0, y = 0;
  int width = 0, height = 0;
};

// Call from the window's configure and state events.
void track_normal_geometry(GtkWindow* window, NormalGeometry& normal);

WindowGeometry read_window_geometry(GtkWindow* window, const NormalGeometry& normal);
void apply_window_geometry(GtkWindow* window, const WindowGeometry& geometry, std::uint32_t flags,
                           bool can_position);

std::vector<MonitorArea> display_monitors();
bool display_places_windows();

Expected<void> grab_shortcut(const std::string& accelerator, std::function<void()> pressed);
void release_shortcut(const std::string& accelerator);

}  // namespace casement::gtk
