#include "lib/handlers.hpp"

#include <utility>

namespace quillmoor {

void handle_second_instance(casement::AppRef app, std::vector<std::string> args, std::string cwd) {
  // The hand-over carries nothing the program reads.
  std::vector<std::string> released_args = std::move(args);
  std::string released_cwd = std::move(cwd);
  auto window = casement::find_window(app, "main");
  if (!window) return;
  (void)casement::show_window(*window);
  (void)casement::restore_window(*window);
  (void)casement::focus_window(*window);
}

void handle_window_close(const casement::WindowRef&, const casement::WindowEvent&) {
  // Closing goes ahead as the window shell does it by default; hiding to the tray comes with
  // the tray icon.
}

}  // namespace quillmoor
