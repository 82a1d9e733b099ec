#include "lib/setup.hpp"

#include <casement/fatal.hpp>
#include "casement/plugins/log.hpp"

namespace quillmoor {

casement::Expected<void> setup_app(const casement::AppRef& app) {
  auto window = casement::find_window(app, "main");
  if (!window) casement::abort_with_message("main window not found");
  casement::log::write_log_line("quillmoor_desktop", spdlog::level::info,
                                "QuillMoor desktop initialized");
  return {};
}

}  // namespace quillmoor
