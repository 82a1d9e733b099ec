#include "lib/unread.hpp"

#include "platform_hardening/badge.hpp"

#include <casement/tray.hpp>

#include <utility>

namespace quillmoor {
namespace {

void answer(casement::CommandCall& call, casement::Reply reply) {
  casement::answer_command(call.answer, std::move(reply));
}

}  // namespace

std::string tray_tooltip_text(std::uint32_t count) {
  if (count == 0) return "QuillMoor";
  std::string text = "QuillMoor \u2014 " + std::to_string(count) + " unread message";
  if (count > 1) text += "s";
  return text;
}

void update_tray_tooltip(casement::AppRef app, std::uint32_t count) {
  casement::AppRef owned = std::move(app);
  auto tray = casement::find_tray_icon(owned, "main");
  if (!tray) return;
  std::string text = tray_tooltip_text(count);
  auto done = casement::call_on_main_thread(
      owned, [&tray, &text] { return casement::set_tray_tooltip(*tray, text); });
  (void)done;
}

void set_badge_count(casement::CommandCall call) {
  casement::AppRef app = casement::command_app_ref(call);
  auto count = casement::read_command_arg<std::uint32_t>(call, "set_badge_count", "count");
  if (!count) {
    answer(call, casement::reply_error(count.error()));
    return;
  }
  update_tray_tooltip(casement::clone_app_ref(app), *count);
  if (auto window = casement::find_window(app, "main")) {
    std::optional<casement::TaskbarOverlay> overlay;
    if (*count != 0) {
      auto pixels = render_badge_icon(*count);
      overlay = casement::TaskbarOverlay{
          casement::IconPixels{kBadgeSize, kBadgeSize, {pixels.begin(), pixels.end()}}, *count};
    }
    (void)casement::set_taskbar_overlay(*window, std::move(overlay));
  }
  answer(call, casement::reply_json(casement::Json(nullptr)));
}

void set_tray_unread(casement::CommandCall call) {
  casement::AppRef app = casement::command_app_ref(call);
  auto count = casement::read_command_arg<std::uint32_t>(call, "set_tray_unread", "count");
  if (!count) {
    answer(call, casement::reply_error(count.error()));
    return;
  }
  update_tray_tooltip(std::move(app), *count);
  answer(call, casement::reply_json(casement::Json(nullptr)));
}

}  // namespace quillmoor
