/*
 * Holds the application's runtime state. build_app turns an AppBuilder into a shared AppState that
 * lives for the whole process, runs plug-in setup, opens the backend and installs the bridge.
 * run_event_loop creates the configured windows inside the loop, runs the setup hook and then
 * shows them. Window operations from any thread go to the main thread through on_main, which also
 * checks that the label still names a window. Events reach native listeners held in a
 * mutex-guarded map first, then pages on the main thread; plug-in hooks run in registration order
 * at setup, at window creation, on window events and after the loop ends.
 */
#include "casement/app.hpp"

#include "app_state.hpp"
#include "casement/backend.hpp"
#include "casement/bridge.hpp"
#include "casement/fatal.hpp"
#include "casement/startup_marks.hpp"
#include "casement/tray.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace casement {
namespace {

// The application lives until the process ends; keeping every state reachable from here
// means no teardown order to get wrong and no reference cycle reported as a leak.
std::vector<std::shared_ptr<AppState>>& live_apps() {
  // Made with new and never deleted, so neither the vector nor the states in it are destroyed
  // during static destruction at exit.
  static auto* apps = new std::vector<std::shared_ptr<AppState>>();
  return *apps;
}
std::mutex& live_apps_mutex() {
  // Never deleted, like the vector, so the mutex stays usable for as long as the vector does.
  static auto* m = new std::mutex();
  return *m;
}

// Runs a backend window call on the main thread and flattens the two layers of errors.
template <class T, class F>
Expected<T> on_main(const WindowRef& window, F fn) {
  // The label is checked on the main thread just before the call, so a window closed since its
  // WindowRef was taken gives "window not found" instead of reaching the backend.
  auto r = call_on_main_thread(window.app, [&window, &fn]() -> Expected<T> {
    Backend& backend = app_backend(window.app);
    if (!backend.has_window(window.label)) return Error{"window not found: " + window.label};
    return fn(backend);
  });
  if (!r) return Error{r.error()};
  return std::move(r).value();
}

// Tests of a development build replace the capture devices with WebKit's fakes.
bool mock_capture_devices_asked() {
  // Only the exact value "1" turns the fakes on; an unset variable or any other value does not.
  const char* value = std::getenv("CASEMENT_MOCK_CAPTURE_DEVICES");
  return value && std::string_view(value) == "1";
}

}  // namespace

// Unlike find_window and post_to_event_loop, these accessors do not check app.valid().
const AppContext& app_context(const AppRef& app) {
  return app.state().context;
}
Backend& app_backend(const AppRef& app) {
  return *app.state().backend;
}
const std::vector<Plugin>& app_plugins(const AppRef& app) {
  return app.state().plugins;
}
const CommandHandler& app_command_handler(const AppRef& app) {
  return app.state().command;
}

// Gives nullopt for an invalid app, for a label with no window, and when the main-thread call
// itself fails; the returned WindowRef holds its own copy of the label.
std::optional<WindowRef> find_window(const AppRef& app, std::string_view label) {
  if (!app.valid()) return std::nullopt;
  std::string wanted(label);
  auto exists =
      call_on_main_thread(app, [&app, &wanted] { return app_backend(app).has_window(wanted); });
  if (!exists || !*exists) return std::nullopt;
  return WindowRef{app, wanted};
}

Expected<void> show_window(const WindowRef& w) {
  return on_main<void>(w, [&](Backend& b) { return b.show(w.label); });
}
Expected<void> hide_window(const WindowRef& w) {
  return on_main<void>(w, [&](Backend& b) { return b.hide(w.label); });
}
Expected<void> restore_window(const WindowRef& w) {
  return on_main<void>(w, [&](Backend& b) { return b.restore(w.label); });
}
Expected<void> focus_window(const WindowRef& w) {
  return on_main<void>(w, [&](Backend& b) { return b.focus(w.label); });
}
Expected<bool> window_has_focus(const WindowRef& w) {
  return on_main<bool>(w, [&](Backend& b) { return b.has_focus(w.label); });
}
Expected<PhysicalSize> get_window_size(const WindowRef& w) {
  return on_main<PhysicalSize>(w, [&](Backend& b) { return b.inner_size(w.label); });
}
Expected<void> resize_window(const WindowRef& w, PhysicalSize inner) {
  return on_main<void>(w, [&](Backend& b) { return b.resize(w.label, inner); });
}
Expected<void> close_window(const WindowRef& w) {
  return on_main<void>(w, [&](Backend& b) { return b.request_close(w.label); });
}
Expected<void> run_page_script(const WindowRef& w, std::string script) {
  return on_main<void>(w, [&](Backend& b) { return b.eval_script(w.label, std::move(script)); });
}

// The exit is requested directly on the main thread; from any other thread it is posted to the
// loop, and the result of the post is ignored.
void exit_app(const AppRef& app, int code) {
  Backend& backend = app_backend(app);
  if (backend.is_main_thread()) {
    backend.request_exit(code);
    return;
  }
  backend.post([&backend, code] { backend.request_exit(code); });
}

Expected<void> post_to_event_loop(const AppRef& app, std::function<void()> fn) {
  if (!app.valid()) return Error{"no application"};
  // A false result from post is reported as the loop having ended.
  if (!app_backend(app).post(std::move(fn))) return Error{"the event loop has ended"};
  return {};
}

bool on_main_thread(const AppRef& app) {
  return app_backend(app).is_main_thread();
}

// Only ASCII letters, digits and the characters - / : _ are allowed: "app:ready" passes, "app
// ready" fails on the space, and an empty name fails.
bool validate_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

ListenerId subscribe_event(const AppRef& app, std::string name,
                           std::function<void(const Event&)> handler) {
  AppState& s = app.state();
  // The id comes from an atomic counter before the lock is taken, so concurrent subscribers still
  // get distinct ids.
  ListenerId id = s.next_listener.fetch_add(1);
  std::lock_guard lock(s.listeners_mutex);
  s.listeners.emplace(id, Listener{std::move(name), std::move(handler)});
  return id;
}

void unsubscribe_event(const AppRef& app, ListenerId id) {
  AppState& s = app.state();
  std::lock_guard lock(s.listeners_mutex);
  s.listeners.erase(id);
}

Expected<void> emit_to_all_pages(const AppRef& app, std::string_view name, const Json& payload) {
  return emit_to_all_pages_text(app, name, payload.dump());
}

Expected<void> emit_to_all_pages_text(const AppRef& app, std::string_view name,
                                      std::string payload_json) {
  // The name is checked before any listener runs, so an invalid name reaches neither native
  // listeners nor pages.
  if (!validate_event_name(name)) return Error{"invalid event name: " + std::string(name)};
  AppState& s = app.state();
  // Handlers are copied under the lock and called after it is released, so a handler can subscribe
  // or unsubscribe without blocking on listeners_mutex.
  std::vector<std::function<void(const Event&)>> handlers;
  {
    std::lock_guard lock(s.listeners_mutex);
    for (const auto& [id, listener] : s.listeners) {
      if (listener.name == name) handlers.push_back(listener.handler);
    }
  }
  Event event{std::string(name), payload_json};
  // Native listeners run on the emitting thread, outside the lock.
  for (const auto& handler : handlers) handler(event);

  // Pages are reached only on the main thread: directly when already there, otherwise through a
  // posted task that owns copies of the name and payload, because `name` is a view that may not
  // outlive this call.
  std::string event_name(name);
  if (on_main_thread(app)) {
    deliver_event_to_pages(app, event_name, payload_json);
    return {};
  }
  return post_to_event_loop(app, [app, event_name, payload = std::move(payload_json)] {
    deliver_event_to_pages(app, event_name, payload);
  });
}

AppBuilder::AppBuilder() = default;

AppBuilder& AppBuilder::register_plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
  window_event_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  command_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::with_backend(std::unique_ptr<Backend> backend) {
  backend_ = std::move(backend);
  return *this;
}

// Fails before keeping any state when no backend was chosen. The state enters live_apps before
// plug-ins run, so it stays alive even when a later step returns an error.
Expected<AppRef> build_app(AppBuilder builder, AppContext context) {
  if (!builder.backend_) return Error{"no windowing backend was chosen"};
  auto state = std::make_shared<AppState>();
  state->context = std::move(context);
  state->backend = std::move(builder.backend_);
  state->plugins = std::move(builder.plugins_);
  state->setup = std::move(builder.setup_);
  state->window_event = std::move(builder.window_event_);
  state->command = std::move(builder.command_);
  {
    std::lock_guard lock(live_apps_mutex());
    live_apps().push_back(state);
  }
  AppRef app(state);

  // Plug-ins first, in registration order: a second instance hands over and ends here,
  // before the display is opened or any later plug-in has run.
  for (const Plugin& plugin : state->plugins) {
    if (!plugin.setup) continue;
    auto result = plugin.setup(app);
    if (!result) return Error{"plugin " + plugin.name + " failed to set up: " + result.error()};
    // A plug-in that returns an exit code ends the process right here through exit_process.
    if (result->exit_code) exit_process(*result->exit_code);
    startup_mark(plugin.name.c_str());
  }

  // The application id is given to the backend before init opens the display.
  state->backend->set_application_id(state->context.identifier);
  if (auto init = state->backend->init(); !init) return Error{init.error()};
  startup_mark("display open");
  install_bridge(app);
  startup_mark("bridge");
  return app;
}

// Dev builds resolve the window's url against dev_url, other builds against frontend_url.
std::string window_page_url(const AppContext& context, const WindowSettings& settings) {
  const Url& base = context.dev_build ? context.dev_url : context.frontend_url;
  return resolve_url(base, settings.url);
}

// Blocks inside the backend's loop, and the closure runs once the loop has started. The loop_ended
// hooks run after run returns, whatever code it gives.
int run_event_loop(AppRef app) {
  AppState& s = app.state();
  const int code = s.backend->run([app] {
    startup_mark("loop started");
    AppState& st = app.state();
    // Windows are shown once the set-up hook has run: what it changes, the size among them,
    // is then the window's first look, not a resize on screen.
    std::vector<std::string> to_show;
    // `settings` is a copy, so plug-in adjustments and the visibility change below leave
    // context.windows untouched.
    for (WindowSettings settings : st.context.windows) {
      for (const Plugin& plugin : st.plugins) {
        if (plugin.adjust_window) plugin.adjust_window(app, settings);
      }
      PageSetup page;
      page.url = window_page_url(st.context, settings);
      page.init_scripts = page_init_scripts(st.context, settings);
      page.write_console_messages = st.context.dev_build;
      page.mock_capture_devices = st.context.dev_build && mock_capture_devices_asked();
      page.on_message = [app](PageMessage message) {
        handle_page_message(app, std::move(message));
      };
      page.max_message_bytes = kMaxPageMessageBytes;
      // What the page before left unanswered is for nobody now.
      page.on_committed = [app, label = settings.label] { forget_page_answers(app, label); };
      // Plug-in hooks see each event before the application's handler; on Destroyed, the page's
      // unanswered calls for that label are dropped first.
      auto on_event = [app](const std::string& label, const WindowEvent& event) {
        if (event.kind == WindowEventKind::Destroyed) forget_page_answers(app, label);
        for (const Plugin& plugin : app.state().plugins) {
          if (plugin.window_event) plugin.window_event(app, label, event);
        }
        // The backend knows labels only; the handler gets a window of this application.
        const auto& handler = app.state().window_event;
        if (handler) handler(WindowRef{app, label}, event);
      };
      if (settings.visible) to_show.push_back(settings.label);
      // Each window is created hidden, and its label is remembered only if the settings, after
      // plug-in adjustment, asked for it to be visible; a window a plug-in made invisible is
      // therefore never shown here.
      settings.visible = false;
      if (auto created = st.backend->create_window(settings, std::move(page), on_event); !created) {
        // A failed window creation, like a failing setup hook, ends the process with a message.
        abort_with_message("Failed to setup app: " + created.error());
      }
      startup_mark("window created");
      // A failure to set the default icon is ignored.
      if (st.context.default_window_icon) {
        (void)st.backend->set_window_icon(settings.label,
                                          copy_image(*st.context.default_window_icon));
      }
    }
    if (st.setup) {
      if (auto done = st.setup(app); !done) {
        abort_with_message("Failed to setup app: error encountered during setup hook: " +
                           done.error());
      }
      startup_mark("setup hook");
    }
    // Results of show are ignored, so a window that cannot be shown does not stop the others.
    for (const std::string& label : to_show) (void)st.backend->show(label);
  });
  for (const Plugin& plugin : s.plugins) {
    if (plugin.loop_ended) plugin.loop_ended(app);
  }
  return code;
}

std::string_view casement_version() {
  return "1.0.0";
}

}  // namespace casement
