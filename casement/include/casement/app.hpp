// The window shell's application: builder, shared handle, windows, events, main-thread
// posting and exit.
#pragma once

#include "casement/context.hpp"
#include "casement/json.hpp"
#include "casement/result.hpp"
#include "casement/window_event.hpp"

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace casement {

class Backend;
struct AppState;
struct CommandCall;

// Cheap shared handle to the running application.
class AppRef {
 public:
  AppRef() = default;
  explicit AppRef(std::shared_ptr<AppState> state) : state_(std::move(state)) {}
  AppState& state() const { return *state_; }
  bool valid() const { return static_cast<bool>(state_); }

 private:
  std::shared_ptr<AppState> state_;
};

inline AppRef clone_app_ref(const AppRef& app) {
  return app;
}

const AppContext& app_context(const AppRef& app);
Backend& app_backend(const AppRef& app);

// A window with its page, by label.
struct WindowRef {
  AppRef app;
  std::string label;
};

// None when no window of that label exists (callers then skip their window work).
std::optional<WindowRef> find_window(const AppRef& app, std::string_view label);

// Window operations. Each is carried to the main thread (at once when already there).
Expected<void> show_window(const WindowRef& window);
Expected<void> hide_window(const WindowRef& window);
Expected<void> restore_window(const WindowRef& window);  // out of minimised state
Expected<void> focus_window(const WindowRef& window);
Expected<bool> window_has_focus(const WindowRef& window);
Expected<PhysicalSize> get_window_size(const WindowRef& window);  // inner size
Expected<void> resize_window(const WindowRef& window, PhysicalSize inner);
Expected<void> close_window(const WindowRef& window);  // a close request, as if by the user
// Evaluates a script once in the page loaded at this moment (top frame).
Expected<void> run_page_script(const WindowRef& window, std::string script);

// Exit the event loop with `code`; run_event_loop then returns it.
void exit_app(const AppRef& app, int code);

// Posts `fn` to the main thread. An error when the event loop is gone.
Expected<void> post_to_event_loop(const AppRef& app, std::function<void()> fn);
bool on_main_thread(const AppRef& app);

// Runs `fn` on the main thread and waits for its result; runs it at once when already there.
template <class F>
auto call_on_main_thread(const AppRef& app, F fn) -> Expected<decltype(fn())> {
  using R = decltype(fn());
  if (on_main_thread(app)) {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return fn();
    }
  }
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  auto posted = post_to_event_loop(app, [promise, fn = std::move(fn)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      promise->set_value();
    } else {
      promise->set_value(fn());
    }
  });
  if (!posted) return Error{posted.error()};
  try {
    if constexpr (std::is_void_v<R>) {
      future.get();
      return {};
    } else {
      return future.get();
    }
  } catch (const std::future_error&) {
    return Error{"the event loop ended before answering"};
  }
}

// Events. Names are non-empty and made of alphanumerics, "-", "/", ":" and "_".
bool validate_event_name(std::string_view name);

struct Event {
  std::string name;
  std::string payload;  // JSON text
};

using ListenerId = std::uint64_t;
ListenerId subscribe_event(const AppRef& app, std::string name,
                           std::function<void(const Event&)> handler);
void unsubscribe_event(const AppRef& app, ListenerId id);
// Delivers to every native listener of that name and into every window's page.
Expected<void> emit_to_all_pages(const AppRef& app, std::string_view name, const Json& payload);
Expected<void> emit_to_all_pages_text(const AppRef& app, std::string_view name,
                                      std::string payload_json);

// Plug-ins.
struct PluginSetupResult {
  // Set when the plug-in ends the process during set-up (a second instance hands over).
  std::optional<int> exit_code;
};

struct Plugin {
  std::string name;  // "plugin:<name>|<command>" keys are routed to it
  Json settings;
  std::function<Expected<PluginSetupResult>(const AppRef&)> setup;
  // Serves "plugin:<name>|<command>"; false when the plug-in has no such command.
  std::function<bool(std::string_view command, CommandCall& call)> command;
  // Main thread, before a window of the context is created: may change its settings.
  std::function<void(const AppRef&, WindowSettings&)> adjust_window;
  // Main thread, every window event, before the application's handler sees it.
  std::function<void(const AppRef&, const std::string& label, const WindowEvent&)> window_event;
  // Main thread, once when the event loop has ended (an exit was asked for, or the last
  // window went), before the process ends; windows not destroyed are still there.
  std::function<void(const AppRef&)> loop_ended;
};

using SetupHook = std::function<Expected<void>(const AppRef&)>;
using WindowEventHandler = std::function<void(const WindowRef&, const WindowEvent&)>;
using CommandHandler = std::function<bool(CommandCall)>;

class AppBuilder {
 public:
  AppBuilder();  // the shell's defaults
  AppBuilder& register_plugin(Plugin plugin);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& on_window_event(WindowEventHandler handler);
  AppBuilder& invoke_handler(CommandHandler handler);
  // The windowing system the application runs on (the GTK backend, or a test's).
  AppBuilder& with_backend(std::unique_ptr<Backend> backend);

  const std::vector<Plugin>& plugins() const { return plugins_; }

 private:
  friend Expected<AppRef> build_app(AppBuilder builder, AppContext context);
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  WindowEventHandler window_event_;
  CommandHandler command_;
  std::unique_ptr<Backend> backend_;
};

// What the builder installed, for the shell's own routing.
const std::vector<Plugin>& app_plugins(const AppRef& app);
const CommandHandler& app_command_handler(const AppRef& app);

// Consumes the builder and the context; sets the plug-ins up in registration order.
Expected<AppRef> build_app(AppBuilder builder, AppContext context);

// Runs the event loop on the calling (main) thread: creates the context's windows, calls the
// set-up hook once, and returns the exit code once an exit is requested.
int run_event_loop(AppRef app);

// The page URL a window of `settings` loads: its path resolved against the front-end
// address, or the development address in a development build.
std::string window_page_url(const AppContext& context, const WindowSettings& settings);

std::string_view casement_version();

}  // namespace casement
