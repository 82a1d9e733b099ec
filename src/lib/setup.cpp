#include "lib/setup.hpp"

#include <casement/fatal.hpp>
#include "casement/plugins/log.hpp"
#include "lib/tray_setup.hpp"

namespace quillmoor {

casement::Expected<void> setup_app(const casement::AppRef& app) {
  auto window = casement::find_window(app, "main");
  if (!window) casement::abort_with_message("main window not found");

  // Deep links, then the tray menu and icon.
  subscribe_deep_links(app);
  if (auto tray = create_tray_icon(app); !tray) return tray;

  casement::log::write_log_line("quillmoor_desktop", spdlog::level::info,
                                "QuillMoor desktop initialized");
  return {};
}

}  // namespace quillmoor
