/*
 * Reads and applies GTK window geometry, lists the display's monitors, tells whether the display
 * lets a program place its windows, and grabs system-wide shortcuts through the keybinder library.
 * The caller owns a NormalGeometry, which track_normal_geometry updates only while the window is
 * in its normal state. read_window_geometry reports those normal bounds together with the current
 * maximised and full-screen flags. Shortcut handlers live in one process-wide map keyed by
 * accelerator. A single on_shortcut callback looks them up, and grab_shortcut and release_shortcut
 * keep the map and the grabs in step.
 */
#include "window_geometry.hpp"

#include "casement/boundary.hpp"
#include "keybinder_library.hpp"

#include <gdk/gdkx.h>

#include <map>
#include <memory>

namespace casement::gtk {

namespace {

bool state_has(GtkWindow* window, GdkWindowState flag) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // Before the window is realised there is no GdkWindow, so every state reads as unset.
  return gdk != nullptr && (gdk_window_get_state(gdk) & flag) != 0;
}

}  // namespace

void track_normal_geometry(GtkWindow* window, NormalGeometry& normal) {
  // A maximised, full-screen or minimised window keeps its previous bounds, so the stored values
  // remain the ones to restore to.
  if (state_has(window, GdkWindowState(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                                       GDK_WINDOW_STATE_ICONIFIED))) {
    return;
  }
  gtk_window_get_size(window, &normal.width, &normal.height);
  gtk_window_get_position(window, &normal.x, &normal.y);
  normal.known = true;
}

WindowGeometry read_window_geometry(GtkWindow* window, const NormalGeometry& normal) {
  WindowGeometry g;
  NormalGeometry now = normal;
  if (!now.known) track_normal_geometry(window, now);
  // When tracking also skipped, for example a window first read while maximised, the current,
  // maximised size and position are reported.
  if (!now.known) {
    gtk_window_get_size(window, &now.width, &now.height);
    gtk_window_get_position(window, &now.x, &now.y);
  }
  g.x = now.x;
  g.y = now.y;
  g.width = now.width;
  g.height = now.height;
  g.maximized = state_has(window, GDK_WINDOW_STATE_MAXIMIZED);
  g.fullscreen = state_has(window, GDK_WINDOW_STATE_FULLSCREEN);
  g.visible = gtk_widget_get_visible(GTK_WIDGET(window));
  g.decorated = gtk_window_get_decorated(window);
  return g;
}

void apply_window_geometry(GtkWindow* window, const WindowGeometry& g, std::uint32_t flags,
                           bool can_position) {
  // The flag bits are 1 size, 2 position, 4 maximised, 8 visibility, 16 decoration and 32 full
  // screen. Decoration is applied first and visibility last.
  if (flags & 16u) gtk_window_set_decorated(window, g.decorated);
  // A zero width or height leaves the size untouched.
  if ((flags & 1u) && g.width >= 1 && g.height >= 1) {
    gtk_window_resize(window, static_cast<int>(g.width), static_cast<int>(g.height));
  }
  // When can_position is false, the move is skipped even if the position bit is set.
  if ((flags & 2u) && can_position) gtk_window_move(window, g.x, g.y);
  if (flags & 4u) {
    if (g.maximized) {
      gtk_window_maximize(window);
    } else {
      gtk_window_unmaximize(window);
    }
  }
  if (flags & 32u) {
    if (g.fullscreen) {
      gtk_window_fullscreen(window);
    } else {
      gtk_window_unfullscreen(window);
    }
  }
  if (flags & 8u) {
    if (g.visible) {
      gtk_widget_show(GTK_WIDGET(window));
    } else {
      gtk_widget_hide(GTK_WIDGET(window));
    }
  }
}

std::vector<MonitorArea> display_monitors() {
  std::vector<MonitorArea> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) continue;
    GdkRectangle r;
    gdk_monitor_get_geometry(monitor, &r);
    out.push_back({r.x, r.y, r.width, r.height});
  }
  return out;
}

bool display_places_windows() {
  GdkDisplay* display = gdk_display_get_default();
  // A Wayland client cannot place its own windows.
  return display != nullptr && g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkWaylandDisplay") != 0;
}

namespace {

// accelerator -> what a press runs. Main thread only.
std::map<std::string, std::function<void()>>& shortcut_handlers() {
  // The map is allocated once and never destroyed, so it stays usable even during static
  // destruction.
  static auto* handlers = new std::map<std::string, std::function<void()>>();
  return *handlers;
}

void on_shortcut(const char* keystring, void*) {
  auto& handlers = shortcut_handlers();
  auto it = handlers.find(keystring);
  if (it == handlers.end()) return;
  auto pressed = it->second;  // the handler may unregister itself
  guard_boundary("a global shortcut", pressed);
}

}  // namespace

Expected<void> grab_shortcut(const std::string& accelerator, std::function<void()> pressed) {
  // Initialisation is done once per process, and only after the library loaded and the session
  // supports grabs.
  static bool initialised = false;
  const KeybinderLoad& keybinder = keybinder_library();
  if (!keybinder.library) {
    return Error{"system-wide shortcuts are not available: " + keybinder.error};
  }
  const KeybinderLibrary& kb = *keybinder.library;
  if (!kb.supported()) {
    return Error{"this desktop session does not let programs grab system-wide shortcuts"};
  }
  if (!initialised) {
    kb.init();
    // Modifiers as pressed: cooked accelerators fold Shift into the key and never match
    // "<Control><Shift>k".
    kb.set_use_cooked_accelerators(FALSE);
    initialised = true;
  }
  auto& handlers = shortcut_handlers();
  // Grabbing an accelerator that is already held only swaps its handler, without binding twice.
  if (handlers.count(accelerator)) {
    handlers[accelerator] = std::move(pressed);
    return {};
  }
  // Display errors are trapped while grabbing: a combination another program holds fails
  // the grab instead of ending the process.
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  gboolean bound = kb.bind(accelerator.c_str(), on_shortcut, nullptr);
  gdk_display_flush(gdk_display_get_default());
  gint error = gdk_x11_display_error_trap_pop(gdk_display_get_default());
  if (!bound || error != 0) {
    // A bind that succeeded but raised an X error is undone, so neither the map nor the library
    // keeps a half-made grab.
    if (bound) kb.unbind(accelerator.c_str(), on_shortcut);
    return Error{"the shortcut is held by another program"};
  }
  handlers[accelerator] = std::move(pressed);
  return {};
}

void release_shortcut(const std::string& accelerator) {
  auto& handlers = shortcut_handlers();
  // An accelerator that was never grabbed, or was already released, has nothing to unbind.
  if (handlers.erase(accelerator) == 0) return;
  // A grab was made, so the library is loaded.
  const KeybinderLoad& keybinder = keybinder_library();
  if (keybinder.library && keybinder.library->supported()) {
    keybinder.library->unbind(accelerator.c_str(), on_shortcut);
  }
}

}  // namespace casement::gtk
