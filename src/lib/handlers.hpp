// The shell's reactions to what happens outside the page: closing the window, the tray icon
// and its menu, deep links and later launches; and the page's tray and screen switches.
#pragma once

#include <casement/app.hpp>
#include <casement/ipc.hpp>
#include <casement/tray.hpp>

#include <atomic>
#include <string>
#include <vector>

namespace quillmoor {

// True: closing the window hides it to the tray. True at every start, never stored.
extern std::atomic<bool> MINIMIZE_TO_TRAY;

// The application's window-event handler.
void handle_window_close(const casement::WindowRef& window, const casement::WindowEvent& event);
// "quillmoor:cleanup" with null to every listener.
casement::Expected<void> emit_cleanup_event(const casement::WindowRef& window);

void handle_tray_click(const casement::TrayIconRef& tray, const casement::TrayIconEvent& event);
void handle_tray_menu(const casement::AppRef& app, const casement::MenuEvent& event);
// A "deep-link://new-url" event: its payload goes to the page as one JSON string.
void handle_deep_link(const casement::AppRef& app, const casement::Event& event);

// A later launch handed over: bring the window back. Its arguments are not used.
void handle_second_instance(casement::AppRef app, std::vector<std::string> args, std::string cwd);

void set_minimize_to_tray(casement::CommandCall call);
void set_secure_screen(casement::CommandCall call);
void get_secure_screen(casement::CommandCall call);

}  // namespace quillmoor
