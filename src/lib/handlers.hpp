#pragma once

#include <casement/app.hpp>

#include <string>
#include <vector>

namespace quillmoor {

// A later launch handed over: bring the window back. Its arguments are not used.
void handle_second_instance(casement::AppRef app, std::vector<std::string> args, std::string cwd);

// The application's window-event handler.
void handle_window_close(const casement::WindowRef& window, const casement::WindowEvent& event);

}  // namespace quillmoor
