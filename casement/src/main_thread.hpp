// Work handed to the main thread from wherever an answer is ready. Internal to the shell.
#pragma once

#include "casement/app.hpp"

#include <functional>
#include <utility>

namespace casement {

// Runs `fn` on the main thread: at once when already there; dropped when the loop has gone,
// with the page it would have answered.
inline void on_main(const AppRef& app, std::function<void()> fn) {
  if (on_main_thread(app)) {
    fn();
    return;
  }
  (void)post_to_event_loop(app, std::move(fn));
}

}  // namespace casement
