// The real backend: GTK 3 windows, each filled by one WebKitGTK 4.1 web view.
#include "casement/gtk/gtk_backend.hpp"
#include "window_geometry.hpp"

#include "native_dialogs.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace casement {
namespace {

constexpr const char* kMessageHandler = "casement";

template <class T>
struct GFree {
  void operator()(T* p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFree<char>>;

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

void set_env_default(const char* name, const char* value) {
  if (!g_getenv(name)) g_setenv(name, value, FALSE);
}

// A session bus is there when its address is given or the usual socket exists. Without one,
// GLib would try to autolaunch a bus through X11 and the accessibility bridge would wait for
// a bus that never answers.
bool session_bus_present() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  std::error_code ec;
  return std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec);
}

// Keeps start-up off services that may not exist. Only variables the user has not set (an
// empty bus address counts as unset).
void prepare_environment() {
  // The portal file chooser and friends wait on xdg-desktop-portal, which a plain X session
  // or a test display does not have; the in-process dialogs always work.
  set_env_default("GTK_USE_PORTAL", "0");
  if (!session_bus_present()) {
    set_env_default("NO_AT_BRIDGE", "1");
    // An address no transport accepts: bus connections fail at once instead of GDBus
    // autolaunching a bus through dbus-launch on the X display, which spawns a daemon that
    // outlives us and costs a few hundred milliseconds.
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", TRUE);
    // dconf writes need the bus; they would only fail, with a warning each time.
    set_env_default("GSETTINGS_BACKEND", "memory");
  }
  // Accelerated compositing depends on the display's GL stack; on software-only X servers
  // such as Xvfb it can leave pages blank. The non-composited path renders everywhere.
  set_env_default("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
}

class GtkBackend;

struct WindowEntry {
  GtkBackend* backend = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  PageSetup page;
  WindowEventHandler on_event;
  bool closable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool resizable = true;
  PhysicalSize last_size;
  gint last_x = G_MININT, last_y = G_MININT;
  gint last_scale = 0;
  gtk::NormalGeometry normal;
};

class GtkBackend final : public Backend {
 public:
  ~GtkBackend() override;

  Expected<void> init() override;
  int run(std::function<void()> started) override;
  void request_exit(int code) override;
  bool post(std::function<void()> fn) override;
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  void register_uri_scheme(const std::string& scheme, SchemeHandler handler) override;

  Expected<void> create_window(const WindowSettings& settings, PageSetup page,
                               WindowEventHandler on_event) override;
  bool has_window(const std::string& label) const override { return windows_.count(label) > 0; }
  Expected<void> show(const std::string& label) override;
  Expected<void> hide(const std::string& label) override;
  Expected<void> restore(const std::string& label) override;
  Expected<void> focus(const std::string& label) override;
  Expected<bool> has_focus(const std::string& label) override;
  Expected<PhysicalSize> inner_size(const std::string& label) override;
  Expected<void> resize(const std::string& label, PhysicalSize size) override;
  Expected<void> request_close(const std::string& label) override;
  Expected<void> eval_script(const std::string& label, std::string script) override;
  std::vector<std::string> window_labels() const override;

  void open_file_dialog(FileDialogOptions options,
                        std::function<void(std::optional<std::string>)> done) override;

  Expected<WindowGeometry> window_geometry(const std::string& label) override {
    WindowEntry* e = find(label);
    if (!e) return Error{"window not found: " + label};
    return gtk::read_window_geometry(GTK_WINDOW(e->window), e->normal);
  }
  Expected<void> apply_window_geometry(const std::string& label, const WindowGeometry& geometry,
                                       std::uint32_t flags) override {
    WindowEntry* e = find(label);
    if (!e) return Error{"window not found: " + label};
    gtk::apply_window_geometry(GTK_WINDOW(e->window), geometry, flags,
                               gtk::display_places_windows());
    return {};
  }
  std::vector<MonitorArea> monitors() override { return gtk::display_monitors(); }
  bool can_position_windows() override { return gtk::display_places_windows(); }
  Expected<void> grab_global_shortcut(const std::string& accelerator,
                                      std::function<void()> pressed) override {
    return gtk::grab_shortcut(accelerator, std::move(pressed));
  }
  void release_global_shortcut(const std::string& accelerator) override {
    gtk::release_shortcut(accelerator);
  }
  void show_file_dialog(FileDialogRequest request,
                        std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void show_message_dialog(MessageDialogRequest request, std::function<void(bool)> done) override;
  Expected<void> write_clipboard_text(const std::string& text) override;
  void read_clipboard_text(std::function<void(std::optional<std::string>)> done) override;

  // Signal plumbing.
  void drain_posted();
  void emit(WindowEntry& entry, WindowEvent event);
  void close_requested(WindowEntry& entry);
  void window_destroyed(WindowEntry* entry);

 private:
  WindowEntry* find(const std::string& label) const;
  static void disconnect(WindowEntry* entry);

  std::thread::id main_thread_ = std::this_thread::get_id();
  bool initialised_ = false;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> exit_requested_{false};
  std::atomic<int> exit_code_{0};
  std::atomic<bool> ended_{false};

  std::mutex post_mutex_;
  std::deque<std::function<void()>> posted_;
  guint drain_source_ = 0;
  bool post_closed_ = false;

  std::map<std::string, std::unique_ptr<WindowEntry>> windows_;
  std::unique_ptr<gtk::NativeDialogs> dialogs_;
};

// --- signal handlers -----------------------------------------------------------------------

PhysicalSize view_size(const WindowEntry& entry) {
  gint scale = gtk_widget_get_scale_factor(GTK_WIDGET(entry.view));
  if (scale < 1) scale = 1;
  gint w = 0, h = 0;
  if (gtk_widget_get_mapped(GTK_WIDGET(entry.view))) {
    w = gtk_widget_get_allocated_width(GTK_WIDGET(entry.view));
    h = gtk_widget_get_allocated_height(GTK_WIDGET(entry.view));
  } else {
    // Not on screen yet: the size the window will ask for.
    gtk_window_get_size(GTK_WINDOW(entry.window), &w, &h);
  }
  return PhysicalSize{static_cast<std::uint32_t>(std::max(w, 0) * scale),
                      static_cast<std::uint32_t>(std::max(h, 0) * scale)};
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  entry->backend->close_requested(*entry);
  return TRUE;  // close_requested destroys the window itself unless the close was cancelled
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  entry->backend->window_destroyed(entry);
}

gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  WindowEvent ev;
  ev.kind = WindowEventKind::Focused;
  ev.focused = event->in != 0;
  entry->backend->emit(*entry, ev);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  gtk::track_normal_geometry(GTK_WINDOW(entry->window), entry->normal);
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  gtk::track_normal_geometry(GTK_WINDOW(entry->window), entry->normal);
  if (event->x != entry->last_x || event->y != entry->last_y) {
    bool first = entry->last_x == G_MININT;
    entry->last_x = event->x;
    entry->last_y = event->y;
    if (!first) {
      WindowEvent ev;
      ev.kind = WindowEventKind::Moved;
      entry->backend->emit(*entry, ev);
    }
  }
  return FALSE;
}

void on_view_allocate(GtkWidget*, GdkRectangle*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  PhysicalSize size = view_size(*entry);
  if (size.width == entry->last_size.width && size.height == entry->last_size.height) return;
  entry->last_size = size;
  WindowEvent ev;
  ev.kind = WindowEventKind::Resized;
  ev.size = size;
  entry->backend->emit(*entry, ev);
}

void on_scale_changed(GObject*, GParamSpec*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  gint scale = gtk_widget_get_scale_factor(GTK_WIDGET(entry->view));
  if (scale == entry->last_scale) return;
  entry->last_scale = scale;
  WindowEvent ev;
  ev.kind = WindowEventKind::ScaleFactorChanged;
  entry->backend->emit(*entry, ev);
}

void on_realize(GtkWidget* widget, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  if (entry->maximizable && entry->minimizable && entry->closable) return;
  int functions = GDK_FUNC_MOVE;
  if (entry->resizable) functions |= GDK_FUNC_RESIZE;
  if (entry->minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (entry->maximizable) functions |= GDK_FUNC_MAXIMIZE;
  if (entry->closable) functions |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  std::string text;
  if (jsc_value_is_string(value)) {
    GChars s(jsc_value_to_string(value));
    if (s) text = s.get();
  } else {
    GChars json(jsc_value_to_json(value, 0));
    if (!json) return;  // undefined, functions and the like carry nothing to send on
    text = json.get();
  }
  if (!entry->page.on_message) return;
  const char* uri = webkit_web_view_get_uri(entry->view);
  // The handler may close this very window; keep what it needs in locals.
  auto handler = entry->page.on_message;
  std::string label = entry->label;
  handler(label, text, uri ? uri : "");
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  spdlog::error("web process of window {} ended ({})", entry->label,
                reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
}

void on_eval_done(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    spdlog::debug("page script failed: {}", error->message);
    g_error_free(error);
  }
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* handler = static_cast<SchemeHandler*>(data);
  SchemeRequest req;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.uri = uri ? uri : "";
  req.method = method ? method : "GET";
  SchemeResponse res;
  try {
    res = (*handler)(req);
  } catch (const std::exception& e) {
    spdlog::error("custom scheme handler failed for {}: {}", req.uri, e.what());
    res = SchemeResponse{500, "text/plain", {}, "internal error"};
  }
  // The stream owns the body as it is: large replies are served from here, so no copy.
  const auto body_size = static_cast<gint64>(res.body.size());
  auto* body = new std::string(std::move(res.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  std::unique_ptr<GInputStream, GObjectUnref> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  std::unique_ptr<WebKitURISchemeResponse, GObjectUnref> response(
      webkit_uri_scheme_response_new(stream.get(), body_size));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(res.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), res.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : res.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean drain_cb(gpointer data) {
  static_cast<GtkBackend*>(data)->drain_posted();
  return G_SOURCE_REMOVE;
}

// --- GtkBackend ------------------------------------------------------------------------------

GtkBackend::~GtkBackend() {
  {
    std::lock_guard lock(post_mutex_);
    post_closed_ = true;
    if (drain_source_) g_source_remove(drain_source_);
    drain_source_ = 0;
  }
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(post_mutex_);
    dropped.swap(posted_);
  }
  dropped.clear();
  // Tear down quietly: no events reach a shell that is going away, no dialog is answered.
  dialogs_.reset();
  for (auto& [label, entry] : windows_) {
    disconnect(entry.get());
    gtk_widget_destroy(entry->window);
    g_object_unref(entry->content);
  }
  windows_.clear();
  if (loop_) g_main_loop_unref(loop_);
}

Expected<void> GtkBackend::init() {
  main_thread_ = std::this_thread::get_id();
  if (initialised_) return {};
  prepare_environment();
  int argc = 0;
  char** argv = nullptr;
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = g_getenv("DISPLAY");
    return Error{std::string("cannot open display: ") + (display && *display ? display : "")};
  }
  initialised_ = true;
  dialogs_ = std::make_unique<gtk::NativeDialogs>([this](const std::string& label) -> GtkWindow* {
    WindowEntry* e = find(label);
    return e ? GTK_WINDOW(e->window) : nullptr;
  });
  return {};
}

int GtkBackend::run(std::function<void()> started) {
  main_thread_ = std::this_thread::get_id();
  if (ended_) return exit_code_;
  if (!initialised_) {
    spdlog::error("the event loop was run before the display was opened");
    return 1;
  }
  if (!exit_requested_) {
    loop_ = g_main_loop_new(nullptr, FALSE);
    auto* start = new std::function<void()>(std::move(started));
    // Higher than the posted functions, so `started` comes first.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          auto* fn = static_cast<std::function<void()>*>(data);
          if (*fn) (*fn)();
          return G_SOURCE_REMOVE;
        },
        start, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_main_loop_run(loop_);
  }
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(post_mutex_);
    ended_ = true;
    post_closed_ = true;
    dropped.swap(posted_);
    if (drain_source_) g_source_remove(drain_source_);
    drain_source_ = 0;
  }
  dropped.clear();
  // Dialogs still open are answered "cancelled", so every caller hears back once.
  if (dialogs_) dialogs_->cancel_all();
  return exit_code_;
}

void GtkBackend::request_exit(int code) {
  // Quitting a loop that another thread is about to start can be lost, so the request is
  // carried to the loop's own thread. After the loop there is nothing left to end.
  if (!is_main_thread()) {
    post([this, code] { request_exit(code); });
    return;
  }
  if (exit_requested_.exchange(true)) return;  // the first request decides the code
  exit_code_ = code;
  if (loop_) g_main_loop_quit(loop_);
}

bool GtkBackend::post(std::function<void()> fn) {
  std::unique_lock lock(post_mutex_);
  if (post_closed_) {
    lock.unlock();
    fn = nullptr;  // dropped outside the lock: its captures may post again
    return false;
  }
  posted_.push_back(std::move(fn));
  if (!drain_source_) drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, drain_cb, this, nullptr);
  return true;
}

void GtkBackend::drain_posted() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(post_mutex_);
    drain_source_ = 0;
    batch.swap(posted_);
  }
  for (auto& fn : batch) {
    if (ended_ || exit_requested_) break;
    try {
      fn();
    } catch (const std::exception& e) {
      spdlog::error("a function posted to the main thread threw: {}", e.what());
    }
  }
}

void GtkBackend::register_uri_scheme(const std::string& scheme, SchemeHandler handler) {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), on_scheme_request, new SchemeHandler(std::move(handler)),
      [](gpointer data) { delete static_cast<SchemeHandler*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

WindowEntry* GtkBackend::find(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

Expected<void> GtkBackend::create_window(const WindowSettings& settings, PageSetup page,
                                         WindowEventHandler on_event) {
  if (!initialised_) return Error{"the display is not open"};
  if (settings.label.empty()) return Error{"a window needs a label"};
  if (find(settings.label)) return Error{"a window labelled " + settings.label + " already exists"};

  auto entry = std::make_unique<WindowEntry>();
  WindowEntry* e = entry.get();
  e->backend = this;
  e->label = settings.label;
  e->page = std::move(page);
  e->on_event = std::move(on_event);
  e->closable = settings.closable;
  e->maximizable = settings.maximizable;
  e->minimizable = settings.minimizable;
  e->resizable = settings.resizable;

  e->content = webkit_user_content_manager_new();
  for (const auto& source : e->page.init_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(e->content, script);
    webkit_user_script_unref(script);
  }
  webkit_user_content_manager_register_script_message_handler(e->content, kMessageHandler);
  g_signal_connect(e->content, "script-message-received::casement", G_CALLBACK(on_script_message),
                   e);

  e->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", e->content, nullptr));
  // Our own reference to the manager is kept to disconnect from it when the window goes.
  dialogs_->attach_script_dialogs(e->view);
  if (e->page.write_console_messages) {
    WebKitSettings* web_settings = webkit_web_view_get_settings(e->view);
    webkit_settings_set_enable_write_console_messages_to_stdout(web_settings, TRUE);
  }

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  e->window = GTK_WIDGET(window);
  gtk_window_set_title(window, settings.title.c_str());
  auto logical = [](double v) { return std::max(1, static_cast<int>(std::lround(v))); };
  gtk_window_set_default_size(window, logical(settings.width), logical(settings.height));
  GdkGeometry geometry{};
  int hints = 0;
  if (settings.min_width || settings.min_height) {
    geometry.min_width = settings.min_width ? logical(*settings.min_width) : 1;
    geometry.min_height = settings.min_height ? logical(*settings.min_height) : 1;
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (settings.max_width || settings.max_height) {
    geometry.max_width = settings.max_width ? logical(*settings.max_width) : G_MAXSHORT;
    geometry.max_height = settings.max_height ? logical(*settings.max_height) : G_MAXSHORT;
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(window, nullptr, &geometry, GdkWindowHints(hints));
  if (settings.x && settings.y && gtk::display_places_windows()) {
    gtk_window_move(window, *settings.x, *settings.y);
  } else if (settings.center) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  gtk_window_set_resizable(window, settings.resizable);
  gtk_window_set_decorated(window, settings.decorations);
  gtk_window_set_deletable(window, settings.closable);
  gtk_window_set_focus_on_map(window, settings.focus);
  if (settings.maximized) gtk_window_maximize(window);
  if (settings.fullscreen) gtk_window_fullscreen(window);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(e->view));
  gtk_widget_show(GTK_WIDGET(e->view));

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), e);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), e);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_change), e);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_change), e);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), e);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), e);
  g_signal_connect(window, "realize", G_CALLBACK(on_realize), e);
  g_signal_connect(e->view, "size-allocate", G_CALLBACK(on_view_allocate), e);
  g_signal_connect(e->view, "notify::scale-factor", G_CALLBACK(on_scale_changed), e);
  g_signal_connect(e->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), e);
  e->last_scale = gtk_widget_get_scale_factor(GTK_WIDGET(e->view));

  windows_.emplace(e->label, std::move(entry));
  webkit_web_view_load_uri(e->view, e->page.url.c_str());
  if (settings.visible) gtk_widget_show(e->window);
  return {};
}

void GtkBackend::disconnect(WindowEntry* entry) {
  g_signal_handlers_disconnect_by_data(entry->window, entry);
  g_signal_handlers_disconnect_by_data(entry->view, entry);
  g_signal_handlers_disconnect_by_data(entry->content, entry);
}

void GtkBackend::emit(WindowEntry& entry, WindowEvent event) {
  if (!entry.on_event) return;
  auto handler = entry.on_event;  // the handler may destroy the entry
  handler(WindowRef{AppRef{}, entry.label}, event);
}

void GtkBackend::close_requested(WindowEntry& entry) {
  WindowEvent event;
  event.kind = WindowEventKind::CloseRequested;
  std::string label = entry.label;
  emit(entry, event);
  if (*event.close_cancelled) return;
  if (WindowEntry* still = find(label)) gtk_widget_destroy(still->window);
}

void GtkBackend::window_destroyed(WindowEntry* entry) {
  auto it = windows_.find(entry->label);
  if (it == windows_.end() || it->second.get() != entry) return;
  std::unique_ptr<WindowEntry> owned = std::move(it->second);
  windows_.erase(it);
  disconnect(owned.get());
  g_object_unref(owned->content);
  WindowEvent event;
  event.kind = WindowEventKind::Destroyed;
  if (owned->on_event) owned->on_event(WindowRef{AppRef{}, owned->label}, event);
  if (windows_.empty()) request_exit(0);
}

Expected<void> GtkBackend::show(const std::string& label) {
  WindowEntry* e = find(label);
  if (!e) return Error{"window not found: " + label};
  gtk_widget_show(e->window);
  return {};
}

Expected<void> GtkBackend::hide(const std::string& label) {
  WindowEntry* e = find(label);
  if (!e) return Error{"window not found: " + label};
  gtk_widget_hide(e->window);
  return {};
}

Expected<void> GtkBackend::restore(const std::string& label) {
  WindowEntry* e = find(label);
  if (!e) return Error{"window not found: " + label};
  gtk_window_deiconify(GTK_WINDOW(e->window));
  return {};
}

Expected<void> GtkBackend::focus(const std::string& label) {
  WindowEntry* e = find(label);
  if (!e) return Error{"window not found: " + label};
  gtk_window_present(GTK_WINDOW(e->window));
  return {};
}

Expected<bool> GtkBackend::has_focus(const std::string& label) {
  WindowEntry* e = find(label);
  if (!e) return Error{"window not found: " + label};
  return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(e->window)));
}

Expected<PhysicalSize> GtkBackend::inner_size(const std::string& label) {
  WindowEntry* e = find(label);
  if (!e) return Error{"window not found: " + label};
  return view_size(*e);
}

Expected<void> GtkBackend::resize(const std::string& label, PhysicalSize size) {
  WindowEntry* e = find(label);
  if (!e) return Error{"window not found: " + label};
  if (size.width == 0 || size.height == 0) return Error{"a window size must not be zero"};
  gint scale = std::max(1, gtk_widget_get_scale_factor(e->window));
  auto logical = [scale](std::uint32_t px) {
    return static_cast<gint>(std::max<std::uint32_t>(1, (px + scale - 1) / scale));
  };
  gtk_window_resize(GTK_WINDOW(e->window), logical(size.width), logical(size.height));
  return {};
}

Expected<void> GtkBackend::request_close(const std::string& label) {
  if (!find(label)) return Error{"window not found: " + label};
  // Like the window manager's close button, the request is handled from the loop, so a
  // caller inside one of the window's own signals never sees the window vanish under it.
  if (!post([this, label] {
        if (WindowEntry* e = find(label)) close_requested(*e);
      }))
    return Error{"the event loop has ended"};
  return {};
}

Expected<void> GtkBackend::eval_script(const std::string& label, std::string script) {
  WindowEntry* e = find(label);
  if (!e) return Error{"window not found: " + label};
  // Fire and forget: a completion callback costs every reply one more trip back from the web
  // process, and its result is only worth reading in a development build.
  webkit_web_view_evaluate_javascript(
      e->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      e->page.write_console_messages ? on_eval_done : nullptr, nullptr);
  return {};
}

std::vector<std::string> GtkBackend::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, entry] : windows_) labels.push_back(label);
  return labels;
}

void GtkBackend::open_file_dialog(FileDialogOptions options,
                                  std::function<void(std::optional<std::string>)> done) {
  FileDialogRequest request;
  request.title = std::move(options.title);
  request.filters = std::move(options.filters);
  request.multiple = options.multiple;
  show_file_dialog(std::move(request),
                   [done = std::move(done)](std::optional<std::vector<std::string>> paths) {
                     if (!done) return;
                     if (!paths || paths->empty()) return done(std::nullopt);
                     done(std::move(paths->front()));
                   });
}

void GtkBackend::show_file_dialog(
    FileDialogRequest request, std::function<void(std::optional<std::vector<std::string>>)> done) {
  if (!initialised_ || ended_ || !dialogs_) {
    if (done) done(std::nullopt);
    return;
  }
  dialogs_->show_file(std::move(request), std::move(done));
}

void GtkBackend::show_message_dialog(MessageDialogRequest request, std::function<void(bool)> done) {
  if (!initialised_ || ended_ || !dialogs_) {
    if (done) done(false);
    return;
  }
  dialogs_->show_message(std::move(request), std::move(done));
}

Expected<void> GtkBackend::write_clipboard_text(const std::string& text) {
  if (!initialised_) return Error{"the display is not open"};
  return gtk::write_clipboard_text(text);
}

void GtkBackend::read_clipboard_text(std::function<void(std::optional<std::string>)> done) {
  if (!initialised_ || ended_ || !dialogs_) {
    if (done) done(std::nullopt);
    return;
  }
  dialogs_->read_clipboard_text(std::move(done));
}

}  // namespace

std::unique_ptr<Backend> make_gtk_backend() {
  return std::make_unique<GtkBackend>();
}

}  // namespace casement
