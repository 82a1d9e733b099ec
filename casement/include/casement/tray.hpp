// Tray icons with their menus, and the badge over a window's taskbar entry.
#pragma once

#include "casement/app.hpp"
#include "casement/context.hpp"
#include "casement/result.hpp"
#include "casement/tray_types.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace casement {

IconPixels copy_image(const Image& image);

// An enabled item has no accelerator unless one is given. Ids must be non-empty.
Expected<MenuItem> build_menu_item(const AppRef& app, std::string id, std::string text,
                                   bool enabled, std::optional<std::string> accelerator);
// The items in their order; their ids must differ.
Expected<Menu> build_menu(const AppRef& app, std::vector<MenuItem> items);

// A tray icon of the application, by id.
struct TrayIconRef {
  AppRef app;
  std::string id;
};

struct MenuEvent {
  std::string id;  // the chosen item's
};

struct TrayIconSettings {
  std::string id;
  std::optional<IconPixels> icon;
  std::optional<std::string> tooltip;
  std::optional<Menu> menu;
  bool menu_on_left_click = true;
  // Both run on the main thread.
  std::function<void(const AppRef&, const MenuEvent&)> on_menu_event;
  std::function<void(const TrayIconRef&, const TrayIconEvent&)> on_tray_icon_event;
};

// Creates the icon and keeps it in the application's registry until the process ends.
// An error when the id is taken or the windowing system cannot make one.
Expected<TrayIconRef> build_tray_icon(const AppRef& app, TrayIconSettings settings);
// None when the application has no tray icon of that id.
std::optional<TrayIconRef> find_tray_icon(const AppRef& app, std::string_view id);
// Carried to the main thread; none clears the tooltip.
Expected<void> set_tray_tooltip(const TrayIconRef& tray, std::optional<std::string> text);
// The tooltip the icon carries now.
std::optional<std::string> tray_tooltip(const TrayIconRef& tray);

// The badge laid over a window's taskbar entry: its pixels, and the count that docks show
// as a number where they can.
struct TaskbarOverlay {
  IconPixels badge;
  std::optional<std::uint64_t> count;
};

// Sets the badge over the window's icon, or with none removes it (the plain icon comes
// back and docks stop showing a count).
Expected<void> set_taskbar_overlay(const WindowRef& window, std::optional<TaskbarOverlay> overlay);

// The window icon with a badge: the base icon scaled to twice the badge's size (nearest
// neighbour), the badge drawn over its bottom-right quarter (source over). Without a base
// icon the badge sits on a transparent canvas.
IconPixels compose_overlay(const std::optional<Image>& base, const IconPixels& badge);

}  // namespace casement
