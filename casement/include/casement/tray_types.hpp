// Plain records of tray icons, menus and window icons, shared by the shell and its backends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace casement {

// Owned RGBA pixels, rows from the top, 4 bytes a pixel, not premultiplied.
struct IconPixels {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const IconPixels&) const = default;
};

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
};

struct Menu {
  std::vector<MenuItem> items;
};

enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };  // released, pressed

struct TrayIconEvent {
  TrayEventKind kind = TrayEventKind::Click;
  MouseButton button = MouseButton::Left;  // Click and DoubleClick
  MouseButtonState button_state = MouseButtonState::Up;
};

// What a backend shows for one tray icon.
struct TraySpec {
  std::string id;
  std::string title;  // the application's name, for trays that list items
  std::optional<IconPixels> icon;
  std::optional<std::string> tooltip;
  std::optional<Menu> menu;
  bool menu_on_left_click = true;
};

}  // namespace casement
