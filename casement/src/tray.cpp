/*
 * Builds menus and tray icons for the application, and sets tray tooltips and window overlay
 * icons. Each tray has a record in the application state's registry, guarded by trays_mutex, that
 * holds its tooltip and event handlers. The backend's callbacks know only the tray id, look the
 * handlers up there, and call them outside the lock. Registry and backend changes run on the main
 * thread through call_on_main_thread. Failures of that call and of the backend come back as
 * errors. compose_overlay draws a badge over the default window icon for set_taskbar_overlay.
 */
#include "casement/tray.hpp"

#include "app_state.hpp"
#include "casement/backend.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

namespace casement {

IconPixels copy_image(const Image& image) {
  return IconPixels{image.width, image.height,
                    std::vector<std::uint8_t>(image.rgba.begin(), image.rgba.end())};
}

Expected<MenuItem> build_menu_item(const AppRef& app, std::string id, std::string text,
                                   bool enabled, std::optional<std::string> accelerator) {
  if (!app.valid()) return Error{"no application"};
  if (id.empty()) return Error{"a menu item needs an id"};
  return MenuItem{std::move(id), std::move(text), enabled, std::move(accelerator)};
}

Expected<Menu> build_menu(const AppRef& app, std::vector<MenuItem> items) {
  if (!app.valid()) return Error{"no application"};
  std::set<std::string> ids;
  for (const MenuItem& item : items) {
    // Ids must be unique within one menu; the first repeated id is named in the error.
    if (!ids.insert(item.id).second) return Error{"two menu items share the id " + item.id};
  }
  return Menu{std::move(items)};
}

Expected<TrayIconRef> build_tray_icon(const AppRef& app, TrayIconSettings settings) {
  if (!app.valid()) return Error{"no application"};
  if (settings.id.empty()) return Error{"a tray icon needs an id"};
  AppState& s = app.state();
  {
    std::lock_guard lock(s.trays_mutex);
    // This early check gives a quick error. The emplace on the main thread checks again, since
    // another caller may register the same id in between.
    if (s.trays.count(settings.id)) return Error{"a tray icon " + settings.id + " already exists"};
  }
  // Pixels take four bytes each, so a 16x16 icon needs 1024 bytes. Having no icon at all is
  // accepted.
  if (settings.icon &&
      settings.icon->rgba.size() != std::size_t{settings.icon->width} * settings.icon->height * 4)
    return Error{"the tray icon's pixels do not match its size"};

  TraySpec spec;
  spec.id = settings.id;
  spec.title = app_context(app).product_name;
  spec.icon = std::move(settings.icon);
  spec.tooltip = settings.tooltip;
  spec.menu = std::move(settings.menu);
  spec.menu_on_left_click = settings.menu_on_left_click;

  TrayRecord record;
  record.tooltip = std::move(settings.tooltip);
  record.on_menu_event = std::move(settings.on_menu_event);
  record.on_tray_icon_event = std::move(settings.on_tray_icon_event);

  // The backend's callbacks find the handlers through the registry; they know the id only.
  auto on_event = [app](const std::string& tray_id, const TrayIconEvent& event) {
    // The handler is copied under the lock and called after the lock is released, so it never runs
    // while trays_mutex is held.
    std::function<void(const TrayIconRef&, const TrayIconEvent&)> handler;
    {
      std::lock_guard lock(app.state().trays_mutex);
      auto it = app.state().trays.find(tray_id);
      if (it == app.state().trays.end()) return;
      handler = it->second.on_tray_icon_event;
    }
    if (handler) handler(TrayIconRef{app, tray_id}, event);
  };
  auto on_menu = [app](const std::string& tray_id, const std::string& item_id) {
    std::function<void(const AppRef&, const MenuEvent&)> handler;
    {
      std::lock_guard lock(app.state().trays_mutex);
      auto it = app.state().trays.find(tray_id);
      if (it == app.state().trays.end()) return;
      handler = it->second.on_menu_event;
    }
    if (handler) handler(app, MenuEvent{item_id});
  };

  // The record is registered before create_tray, so events fired during creation find it; a failed
  // creation removes it again.
  auto created = call_on_main_thread(app, [&]() -> Expected<void> {
    {
      std::lock_guard lock(s.trays_mutex);
      if (!s.trays.emplace(spec.id, std::move(record)).second)
        return Error{"a tray icon " + spec.id + " already exists"};
    }
    auto made = app_backend(app).create_tray(spec, on_event, on_menu);
    if (!made) {
      std::lock_guard lock(s.trays_mutex);
      s.trays.erase(spec.id);
    }
    return made;
  });
  // The first check covers the main-thread call itself, the second the result of the work run
  // there.
  if (!created) return Error{created.error()};
  if (!*created) return Error{created->error()};
  return TrayIconRef{app, spec.id};
}

std::optional<TrayIconRef> find_tray_icon(const AppRef& app, std::string_view id) {
  if (!app.valid()) return std::nullopt;
  AppState& s = app.state();
  std::lock_guard lock(s.trays_mutex);
  auto it = s.trays.find(std::string(id));
  if (it == s.trays.end()) return std::nullopt;
  return TrayIconRef{app, it->first};
}

Expected<void> set_tray_tooltip(const TrayIconRef& tray, std::optional<std::string> text) {
  if (!tray.app.valid()) return Error{"no application"};
  auto done = call_on_main_thread(tray.app, [&]() -> Expected<void> {
    AppState& s = tray.app.state();
    {
      std::lock_guard lock(s.trays_mutex);
      auto it = s.trays.find(tray.id);
      if (it == s.trays.end()) return Error{"tray icon not found: " + tray.id};
      it->second.tooltip = text;
    }
    return app_backend(tray.app).set_tray_tooltip(tray.id, text);
  });
  if (!done) return Error{done.error()};
  return *done;
}

std::optional<std::string> tray_tooltip(const TrayIconRef& tray) {
  if (!tray.app.valid()) return std::nullopt;
  AppState& s = tray.app.state();
  std::lock_guard lock(s.trays_mutex);
  auto it = s.trays.find(tray.id);
  if (it == s.trays.end()) return std::nullopt;
  return it->second.tooltip;
}

// The output is twice the badge's size in each direction. A base icon whose pixels match its size
// is scaled into it by nearest neighbour: a 32-wide base in a 16-wide output takes every second
// column. Otherwise the canvas stays transparent. The badge is then drawn into the bottom-right
// quarter.
IconPixels compose_overlay(const std::optional<Image>& base, const IconPixels& badge) {
  IconPixels out;
  out.width = badge.width * 2;
  out.height = badge.height * 2;
  out.rgba.assign(std::size_t{out.width} * out.height * 4, 0);
  if (base && base->width > 0 && base->height > 0 &&
      base->rgba.size() == std::size_t{base->width} * base->height * 4) {
    for (std::uint32_t y = 0; y < out.height; ++y) {
      std::uint32_t sy = static_cast<std::uint32_t>(std::uint64_t{y} * base->height / out.height);
      for (std::uint32_t x = 0; x < out.width; ++x) {
        std::uint32_t sx = static_cast<std::uint32_t>(std::uint64_t{x} * base->width / out.width);
        std::size_t from = (std::size_t{sy} * base->width + sx) * 4;
        std::size_t to = (std::size_t{y} * out.width + x) * 4;
        std::copy_n(base->rgba.begin() + static_cast<std::ptrdiff_t>(from), 4,
                    out.rgba.begin() + static_cast<std::ptrdiff_t>(to));
      }
    }
  }
  for (std::uint32_t y = 0; y < badge.height; ++y) {
    for (std::uint32_t x = 0; x < badge.width; ++x) {
      const std::uint8_t* src = &badge.rgba[(std::size_t{y} * badge.width + x) * 4];
      std::uint8_t* dst =
          &out.rgba[(std::size_t{y + badge.height} * out.width + x + badge.width) * 4];
      // Source-over blending: out alpha = sa + da(1 - sa), and colours are weighted by alpha and
      // divided by it. Over a transparent pixel the badge's colour is copied unchanged. Where both
      // pixels are fully transparent, oa is 0 and the pixel is left as it is.
      const double sa = src[3] / 255.0;
      const double da = dst[3] / 255.0;
      const double oa = sa + da * (1 - sa);
      if (oa <= 0) continue;
      for (int c = 0; c < 3; ++c) {
        const double v = (src[c] * sa + dst[c] * da * (1 - sa)) / oa;
        dst[c] = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
      }
      dst[3] = static_cast<std::uint8_t>(std::lround(oa * 255));
    }
  }
  return out;
}

Expected<void> set_taskbar_overlay(const WindowRef& window, std::optional<TaskbarOverlay> overlay) {
  if (!window.app.valid()) return Error{"no application"};
  // A badge with zero width or height is refused.
  if (overlay &&
      (overlay->badge.width == 0 || overlay->badge.height == 0 ||
       overlay->badge.rgba.size() != std::size_t{overlay->badge.width} * overlay->badge.height * 4))
    return Error{"the overlay's pixels do not match its size"};
  const auto& base = app_context(window.app).default_window_icon;
  auto done = call_on_main_thread(window.app, [&]() -> Expected<void> {
    Backend& backend = app_backend(window.app);
    if (!backend.has_window(window.label)) return Error{"window not found: " + window.label};
    // With no overlay, the plain default icon is restored, or an empty icon when there is none,
    // and the launcher count is cleared.
    IconPixels icon =
        overlay ? compose_overlay(base, overlay->badge) : (base ? copy_image(*base) : IconPixels{});
    // A failed icon change returns before the launcher count is touched.
    if (auto set = backend.set_window_icon(window.label, icon); !set) return set;
    backend.set_launcher_count(overlay ? overlay->count : std::nullopt);
    return {};
  });
  if (!done) return Error{done.error()};
  return *done;
}

}  // namespace casement
