/*
 * Hooks the shell calls for window closing, tray clicks, tray menu items, deep links and later
 * launches, plus three page commands for the tray and screen switches. The window-close hook, the
 * tray menu and set_minimize_to_tray share MINIMIZE_TO_TRAY: while it is true, a close request is
 * cancelled and the window hidden, and the quit item clears it before asking the app to exit.
 * Every window lookup uses the window labelled "main" and returns quietly when that window is
 * gone. Failures of show, restore, focus and hide are ignored.
 */
#include "lib/handlers.hpp"

#include <casement/plugins/log.hpp>

#include <utility>

namespace quillmoor {

// Starts true in each process and is only loaded and exchanged atomically, never guarded by a
// lock.
std::atomic<bool> MINIMIZE_TO_TRAY{true};

namespace {

constexpr const char* kMainWindow = "main";

void answer(casement::CommandCall& call, casement::Reply reply) {
  casement::answer_command(call.answer, std::move(reply));
}

}  // namespace

void handle_window_close(const casement::WindowRef& window, const casement::WindowEvent& event) {
  if (event.kind != casement::WindowEventKind::CloseRequested) return;
  // The close is cancelled before the hide, so the window stays alive for the tray click or the
  // menu's show item to bring back.
  if (MINIMIZE_TO_TRAY.load()) {
    casement::cancel_window_close(event);
    (void)casement::hide_window(window);
    return;
  }
  (void)emit_cleanup_event(window);
}

casement::Expected<void> emit_cleanup_event(const casement::WindowRef& window) {
  constexpr const char* kName = "quillmoor:cleanup";
  // The fixed name is still checked, so a rejected name comes back as an Error value instead of
  // reaching the emit call.
  if (!casement::validate_event_name(kName)) {
    return casement::Error{std::string("invalid event name: ") + kName};
  }
  return casement::emit_to_all_pages(window.app, kName, casement::Json(nullptr));
}

void handle_tray_click(const casement::TrayIconRef& tray, const casement::TrayIconEvent& event) {
  // Press and release both act; repeating the steps does no harm.
  if (event.kind != casement::TrayEventKind::Click || event.button != casement::MouseButton::Left)
    return;
  auto window = casement::find_window(tray.app, kMainWindow);
  if (!window) return;
  (void)casement::show_window(*window);
  (void)casement::restore_window(*window);
  (void)casement::focus_window(*window);
}

void handle_tray_menu(const casement::AppRef& app, const casement::MenuEvent& event) {
  // Menu ids other than "show" and "quit" fall through and do nothing.
  if (event.id == "show") {
    auto window = casement::find_window(app, kMainWindow);
    if (!window) return;
    (void)casement::show_window(*window);
    (void)casement::focus_window(*window);
  } else if (event.id == "quit") {
    // Cleared before exit_app, so any close request raised while exiting takes the close path in
    // handle_window_close instead of being hidden.
    MINIMIZE_TO_TRAY.exchange(false);
    casement::exit_app(app, 0);
  }
}

void handle_deep_link(const casement::AppRef& app, const casement::Event& event) {
  // The payload is logged as it arrives, before the window lookup, so it is logged even when no
  // window is there to receive it.
  casement::log::write_log_line("quillmoor_desktop", spdlog::level::info,
                                "Deep link received: " + event.payload);
  auto window = casement::find_window(app, kMainWindow);
  if (!window) return;
  (void)casement::show_window(*window);
  (void)casement::focus_window(*window);
  constexpr const char* kName = "quillmoor:deep-link";
  if (!casement::validate_event_name(kName)) return;
  // The page gets the plug-in's JSON text as a string and parses it itself.
  (void)casement::emit_to_all_pages(window->app, kName, casement::Json(event.payload));
}

void handle_second_instance(casement::AppRef app, std::vector<std::string> args, std::string cwd) {
  // The hand-over carries nothing the program reads.
  std::vector<std::string> released_args = std::move(args);
  std::string released_cwd = std::move(cwd);
  auto window = casement::find_window(app, kMainWindow);
  if (!window) return;
  (void)casement::show_window(*window);
  (void)casement::restore_window(*window);
  (void)casement::focus_window(*window);
}

void set_minimize_to_tray(casement::CommandCall call) {
  auto enabled = casement::read_command_arg<bool>(call, "set_minimize_to_tray", "enabled");
  if (!enabled) {
    answer(call, casement::reply_error(enabled.error()));
    return;
  }
  // Only the in-memory flag changes; the next close request reads the new value.
  MINIMIZE_TO_TRAY.exchange(*enabled);
  answer(call, casement::reply_json(casement::Json(nullptr)));
}

void set_secure_screen(casement::CommandCall call) {
  casement::AppRef app = casement::command_app_ref(call);
  // The argument is still read, so a missing or non-bool "enabled" is answered with an error even
  // though its value is not used.
  auto enabled = casement::read_command_arg<bool>(call, "set_secure_screen", "enabled");
  if (!enabled) {
    answer(call, casement::reply_error(enabled.error()));
    return;
  }
  // Nothing on this platform keeps other programs from capturing the window.
  answer(call, casement::reply_json(casement::Json(nullptr)));
}

void get_secure_screen(casement::CommandCall call) {
  // Always false, matching set_secure_screen, which applies nothing.
  answer(call, casement::reply_json(casement::Json(false)));
}

}  // namespace quillmoor
