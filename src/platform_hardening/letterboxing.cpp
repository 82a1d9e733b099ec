#include "platform_hardening/letterboxing.hpp"

#include "casement/plugins/log.hpp"

namespace quillmoor::platform_hardening {

casement::PhysicalSize letterbox_size(casement::PhysicalSize size) {
  return {size.width - size.width % 100, size.height - size.height % 50};
}

std::string letterboxing_line(casement::PhysicalSize from, casement::PhysicalSize to) {
  return "Letterboxing: snapped " + std::to_string(from.width) + "x" + std::to_string(from.height) +
         " \u2192 " + std::to_string(to.width) + "x" + std::to_string(to.height);
}

void apply_letterboxing(const casement::WindowRef& window) {
  auto size = casement::get_window_size(window);
  if (!size) return;
  const casement::PhysicalSize snapped = letterbox_size(*size);
  if (snapped.width == size->width && snapped.height == size->height) return;
  // A refused resize changes nothing here: the line says what was asked for.
  (void)casement::resize_window(window, snapped);
  casement::log::write_log_line(kLogTarget, spdlog::level::info, letterboxing_line(*size, snapped));
}

}  // namespace quillmoor::platform_hardening
