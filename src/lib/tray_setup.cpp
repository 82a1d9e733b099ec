#include "lib/tray_setup.hpp"

#include "lib/handlers.hpp"

#include <casement/fatal.hpp>
#include <casement/tray.hpp>

#include <utility>

namespace quillmoor {

void subscribe_deep_links(const casement::AppRef& app) {
  casement::subscribe_event(
      app, "deep-link://new-url",
      [listener = casement::clone_app_ref(app)](const casement::Event& event) {
        handle_deep_link(listener, event);
      });
}

casement::Expected<void> create_tray_icon(const casement::AppRef& app) {
  auto show = casement::build_menu_item(app, "show", "Show QuillMoor", true, std::nullopt);
  if (!show) return casement::Error{show.error()};
  auto quit = casement::build_menu_item(app, "quit", "Quit", true, std::nullopt);
  if (!quit) return casement::Error{quit.error()};
  auto menu = casement::build_menu(app, {std::move(*show), std::move(*quit)});
  if (!menu) return casement::Error{menu.error()};

  const auto& icon = casement::app_context(app).default_window_icon;
  if (!icon) casement::abort_with_message("the application has no default window icon");

  casement::TrayIconSettings settings;
  settings.id = "main";
  settings.icon = casement::copy_image(*icon);
  settings.tooltip = "QuillMoor";
  settings.menu = std::move(*menu);
  settings.menu_on_left_click = true;
  settings.on_menu_event = handle_tray_menu;
  settings.on_tray_icon_event = handle_tray_click;
  auto tray = casement::build_tray_icon(app, std::move(settings));
  if (!tray) return casement::Error{tray.error()};
  // The registry keeps the icon; update_tray_tooltip finds it there again.
  return {};
}

}  // namespace quillmoor
