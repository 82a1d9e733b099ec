// The set-up hook's deep-link subscription, tray menu and tray icon.
#pragma once

#include <casement/app.hpp>
#include <casement/result.hpp>

namespace quillmoor {

// Passes every later "deep-link://new-url" event to handle_deep_link; never removed.
void subscribe_deep_links(const casement::AppRef& app);

// The menu "show" / "quit" and the tray icon "main" with the default window icon. An error
// when a menu item, the menu or the icon cannot be made; no default window icon is a fatal
// stop.
casement::Expected<void> create_tray_icon(const casement::AppRef& app);

}  // namespace quillmoor
