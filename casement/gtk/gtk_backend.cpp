// The real backend: GTK 3 windows, each filled by one WebKitGTK 4.1 web view.
#include "casement/gtk/gtk_backend.hpp"
#include "native_webview.hpp"
#include "window_geometry.hpp"

#include "native_dialogs.hpp"
#include "new_windows.hpp"
#include "tray_host.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "casement/boundary.hpp"
#include "casement/plugins/log.hpp"
#include "casement/startup_marks.hpp"
#include "casement/user_folders.hpp"

#include <platform/secret_bytes.hpp>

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
constexpr std::string_view kLogTarget = "casement::gtk";

void log_line(spdlog::level::level_enum level, const std::string& text) {
  log::write_log_line(kLogTarget, level, text);
}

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
  BackendWindowEventHandler on_event;
  // The address of the document on screen: taken when a load commits, so it never names a
  // page that is still loading while the previous one runs.
  std::string committed_uri;
  bool closable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool resizable = true;
  PhysicalSize last_size;
  gint last_x = G_MININT, last_y = G_MININT;
  gint last_scale = 0;
  gtk::NormalGeometry normal;

  // Scripts evaluated before the window's first page has committed wait for that page:
  // until then the view holds only its initial empty document.
  bool committed = false;
  std::vector<std::string> held_scripts;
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
                               BackendWindowEventHandler on_event) override;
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
  void set_application_id(const std::string& id) override { app_id_ = id; }
  Expected<void> create_tray(
      const TraySpec& spec,
      std::function<void(const std::string& tray_id, const TrayIconEvent& event)> on_event,
      std::function<void(const std::string& tray_id, const std::string& item_id)> on_menu) override;
  Expected<void> set_tray_tooltip(const std::string& tray_id,
                                  const std::optional<std::string>& text) override;
  Expected<void> set_window_icon(const std::string& label, const IconPixels& icon) override;
  void set_launcher_count(std::optional<std::uint64_t> count) override;
  void on_new_window_request(NewWindowHandler handler) override {
    new_window_handler_ = std::move(handler);
  }

  Expected<void> with_native_webview(const std::string& label,
                                     const std::function<void(NativeWebView&)>& fn) override;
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
  WindowEntry* find_view(WebKitWebView* view) const;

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

  std::string app_id_;
  // Made at first use, with the engine's stores in folders of their own.
  WebKitWebContext* web_context();
  WebKitWebContext* web_context_ = nullptr;
  // Connected when a tray or a badge first needs it, not before the window: none without a
  // session bus.
  GDBusConnection* session_bus();
  GDBusConnection* bus_ = nullptr;
  bool bus_asked_ = false;
  std::map<std::string, std::unique_ptr<gtk::TrayHost>> trays_;
  NewWindowHandler new_window_handler_;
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

constexpr std::size_t kOwnContextAnswerBytes = std::size_t{1} << 20;

// The reply of one script message, with the script context its value is made in. WebKit's
// objects are touched on the main thread only, so the last reference, wherever it is
// dropped, is released there.
struct HeldReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  bool answered = false;
};

void release_reply(HeldReply* held) {
  webkit_script_message_reply_unref(held->reply);
  g_object_unref(held->context);
  delete held;
}

std::shared_ptr<HeldReply> hold_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto* held = new HeldReply{webkit_script_message_reply_ref(reply),
                             JSC_CONTEXT(g_object_ref(context)), false};
  const std::thread::id main_thread = std::this_thread::get_id();
  return std::shared_ptr<HeldReply>(held, [main_thread](HeldReply* h) {
    if (std::this_thread::get_id() == main_thread) {
      release_reply(h);
      return;
    }
    // Runs when the loop next turns; if it never does, the process is ending anyway.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          release_reply(static_cast<HeldReply*>(data));
          return G_SOURCE_REMOVE;
        },
        h, nullptr);
  });
}

void answer_reply(HeldReply& held, std::string answer) {
  if (held.answered) return;
  held.answered = true;
  // The script value takes the text without another copy on our side.
  auto* body = new std::string(std::move(answer));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(),
      [](gpointer p) {
        // An answer may carry a secret (an unwrapped seed): wiped before it is freed.
        auto* text = static_cast<std::string*>(p);
        platform::wipe_text(*text);
        delete text;
      },
      body);
  // A large answer's script string is made in a context of its own, dropped once the reply
  // has taken it: in the shared one it would stay until that engine next collects, and a read
  // in parts would pile them up.
  JSCContext* own = body->size() >= kOwnContextAnswerBytes ? jsc_context_new() : nullptr;
  JSCValue* value = jsc_value_new_string_from_bytes(own != nullptr ? own : held.context, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(held.reply, value);
  g_object_unref(value);
  if (own != nullptr) g_object_unref(own);
}

// A length property read without copying the text out of the script engine.
std::optional<double> string_length(JSCValue* value) {
  JSCValue* length = jsc_value_object_get_property(value, "length");
  if (length == nullptr) return std::nullopt;
  std::optional<double> out;
  if (jsc_value_is_number(length)) out = jsc_value_to_double(length);
  g_object_unref(length);
  return out;
}

void script_message(WindowEntry* entry, JSCValue* value, WebKitScriptMessageReply* reply) {
  // Left unanswered, a refused message settles in the page with no value.
  if (!entry->page.on_message || !jsc_value_is_string(value)) return;
  const std::size_t limit = entry->page.max_message_bytes;
  // A UTF-8 text is at least as long as its UTF-16 length: too long a text is refused
  // before it is copied out.
  if (limit > 0) {
    auto units = string_length(value);
    if (!units || *units > static_cast<double>(limit)) {
      log_line(spdlog::level::debug,
               "refused a page message from window " + entry->label + ": too large");
      return;
    }
  }
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  if (bytes == nullptr) return;
  gsize size = 0;
  const auto* data_ptr = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  if (limit > 0 && size > limit) {
    g_bytes_unref(bytes);
    log_line(spdlog::level::debug,
             "refused a page message from window " + entry->label + ": too large");
    return;
  }
  PageMessage message;
  message.window_label = entry->label;
  message.page_url = entry->committed_uri;
  message.text.assign(data_ptr, size);
  g_bytes_unref(bytes);
  auto held = hold_reply(reply, jsc_value_get_context(value));
  message.reply = [held](std::string answer) { answer_reply(*held, std::move(answer)); };
  // The handler may close this very window; keep what it needs in locals.
  auto handler = entry->page.on_message;
  handler(std::move(message));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  // A message the handler threw on settles in the page with no value, as a refused one does.
  guard_boundary("a page message",
                 [&] { script_message(static_cast<WindowEntry*>(data), value, reply); });
  return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  log_line(spdlog::level::err,
           "web process of window " + entry->label + " ended (" +
               (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory") + ")");
}

void evaluate(WindowEntry& entry, const std::string& script);

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* entry = static_cast<WindowEntry*>(data);
  // Messages are judged by the page that has committed, not by one still loading.
  const char* uri = webkit_web_view_get_uri(view);
  entry->committed_uri = uri ? uri : "";
  if (entry->page.on_committed) guard_boundary("a page commit", entry->page.on_committed);
  if (entry->committed) return;
  entry->committed = true;
  auto held = std::move(entry->held_scripts);
  entry->held_scripts.clear();
  for (const auto& script : held) evaluate(*entry, script);
}

struct SchemeEntry {
  GtkBackend* backend = nullptr;
  SchemeHandler handler;
};

// Fire and forget: a completion callback costs every script a trip back from the web process,
// and the first result's value would make this process's first script context just when the
// page's isolation frame is loading.
void evaluate(WindowEntry& entry, const std::string& script) {
  webkit_web_view_evaluate_javascript(entry.view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* scheme = static_cast<SchemeEntry*>(data);
  SchemeRequest req;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.uri = uri ? uri : "";
  req.method = method ? method : "GET";
  if (WindowEntry* entry =
          scheme->backend->find_view(webkit_uri_scheme_request_get_web_view(request))) {
    req.window_label = entry->label;
    req.page_url = entry->committed_uri;
  }
  SchemeResponse res = guard_boundary("the custom scheme handler for " + req.uri,
                                      SchemeResponse{500, "text/plain", {}, "internal error"},
                                      [&] { return scheme->handler(req); });
  // The stream owns the body as it is, so no copy.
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
  trays_.clear();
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
  if (bus_) g_object_unref(bus_);
  if (web_context_) g_object_unref(web_context_);
}

Expected<void> GtkBackend::init() {
  main_thread_ = std::this_thread::get_id();
  if (initialised_) return {};
  prepare_environment();
  // The window class and the Wayland application id name the desktop entry.
  if (!app_id_.empty() && !g_get_prgname()) g_set_prgname(app_id_.c_str());
  int argc = 0;
  char** argv = nullptr;
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = g_getenv("DISPLAY");
    return Error{std::string("cannot open display: ") + (display && *display ? display : "")};
  }
  if (!app_id_.empty()) gdk_set_program_class(app_id_.c_str());
  initialised_ = true;
  dialogs_ = std::make_unique<gtk::NativeDialogs>([this](const std::string& label) -> GtkWindow* {
    WindowEntry* e = find(label);
    return e ? GTK_WINDOW(e->window) : nullptr;
  });
  return {};
}

GDBusConnection* GtkBackend::session_bus() {
  if (bus_asked_) return bus_;
  bus_asked_ = true;
  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus_) {
    // The bus going away must not end the program: trays and badges just stop showing.
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
  } else {
    g_clear_error(&error);
  }
  return bus_;
}

int GtkBackend::run(std::function<void()> started) {
  main_thread_ = std::this_thread::get_id();
  if (ended_) return exit_code_;
  if (!initialised_) {
    log_line(spdlog::level::err, "the event loop was run before the display was opened");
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
          if (*fn) guard_boundary("the start of the event loop", *fn);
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
    guard_boundary("a function posted to the main thread", fn);
  }
}

// The engine keeps every origin's stored data and its own live databases outside the
// application's folders, which the page is given. Without usable base folders nothing is kept.
WebKitWebContext* GtkBackend::web_context() {
  if (web_context_) return web_context_;
  WebKitWebsiteDataManager* manager = nullptr;
  if (auto folders = web_engine_folders(app_id_)) {
    MovedStores moved = move_old_web_engine_stores(app_id_, *folders);
    for (const auto& path : moved.moved)
      log_line(spdlog::level::info,
               "moved the web engine's " + path + " beside the application's folders");
    for (const auto& text : moved.left)
      log_line(spdlog::level::warn, "left the web engine's " + text);
    manager =
        webkit_website_data_manager_new("base-data-directory", folders->data.c_str(),
                                        "base-cache-directory", folders->cache.c_str(), nullptr);
  } else {
    log_line(spdlog::level::warn, "no folder for the web engine's stores: nothing is kept");
    manager = webkit_website_data_manager_new_ephemeral();
  }
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return web_context_;
}

void GtkBackend::register_uri_scheme(const std::string& scheme, SchemeHandler handler) {
  WebKitWebContext* context = web_context();
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), on_scheme_request, new SchemeEntry{this, std::move(handler)},
      [](gpointer data) { delete static_cast<SchemeEntry*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

WindowEntry* GtkBackend::find(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

WindowEntry* GtkBackend::find_view(WebKitWebView* view) const {
  if (view == nullptr) return nullptr;
  for (const auto& [label, entry] : windows_) {
    if (entry->view == view) return entry.get();
  }
  return nullptr;
}

Expected<void> GtkBackend::create_window(const WindowSettings& settings, PageSetup page,
                                         BackendWindowEventHandler on_event) {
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
  // With a reply: each call is answered through its own message, so the answer reaches only
  // the script that sent it.
  webkit_user_content_manager_register_script_message_handler_with_reply(e->content,
                                                                         kMessageHandler, nullptr);
  g_signal_connect(e->content, "script-message-with-reply-received::casement",
                   G_CALLBACK(on_script_message), e);

  e->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                         "user-content-manager", e->content, nullptr));
  // Our own reference to the manager is kept to disconnect from it when the window goes.
  dialogs_->attach_script_dialogs(e->view);
  if (e->page.write_console_messages) {
    WebKitSettings* web_settings = webkit_web_view_get_settings(e->view);
    webkit_settings_set_enable_write_console_messages_to_stdout(web_settings, TRUE);
  }
  gtk::enable_media_capture(e->view, e->page.mock_capture_devices);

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
  g_signal_connect(e->view, "load-changed", G_CALLBACK(on_load_changed), e);
  e->last_scale = gtk_widget_get_scale_factor(GTK_WIDGET(e->view));
  gtk::refuse_new_windows(e->view, e->label, &new_window_handler_);

  windows_.emplace(e->label, std::move(entry));
  startup_mark("load_uri");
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
  std::string label = entry.label;
  guard_boundary("a window event", [&] { handler(label, event); });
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
  if (owned->on_event) {
    guard_boundary("a window event", [&] { owned->on_event(owned->label, event); });
  }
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
  if (!e->committed) {
    e->held_scripts.push_back(std::move(script));
    return {};
  }
  evaluate(*e, script);
  return {};
}

Expected<void> GtkBackend::with_native_webview(const std::string& label,
                                               const std::function<void(NativeWebView&)>& fn) {
  WindowEntry* e = find(label);
  if (!e) return Error{"window not found: " + label};
  gtk::GtkNativeWebView native(e->view);
  if (fn) fn(native);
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
  dialogs_->show_file(std::move(request), guarded("a file dialog's answer", std::move(done)));
}

void GtkBackend::show_message_dialog(MessageDialogRequest request, std::function<void(bool)> done) {
  if (!initialised_ || ended_ || !dialogs_) {
    if (done) done(false);
    return;
  }
  dialogs_->show_message(std::move(request), guarded("a message dialog's answer", std::move(done)));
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
  dialogs_->read_clipboard_text(guarded("the clipboard's answer", std::move(done)));
}

Expected<void> GtkBackend::create_tray(
    const TraySpec& spec,
    std::function<void(const std::string& tray_id, const TrayIconEvent& event)> on_event,
    std::function<void(const std::string& tray_id, const std::string& item_id)> on_menu) {
  if (!initialised_) return Error{"the display is not open"};
  if (trays_.count(spec.id)) return Error{"a tray icon " + spec.id + " already exists"};
  gtk::TrayCallbacks callbacks{guarded("a tray icon event", std::move(on_event)),
                               guarded("a tray menu choice", std::move(on_menu))};
  trays_.emplace(spec.id, std::make_unique<gtk::TrayHost>(session_bus(), spec, app_id_, callbacks));
  return {};
}

Expected<void> GtkBackend::set_tray_tooltip(const std::string& tray_id,
                                            const std::optional<std::string>& text) {
  auto it = trays_.find(tray_id);
  if (it == trays_.end()) return Error{"tray icon not found: " + tray_id};
  it->second->set_tooltip(text);
  return {};
}

Expected<void> GtkBackend::set_window_icon(const std::string& label, const IconPixels& icon) {
  WindowEntry* e = find(label);
  if (!e) return Error{"window not found: " + label};
  if (icon.width == 0 || icon.height == 0) {
    gtk_window_set_icon(GTK_WINDOW(e->window), nullptr);
    return {};
  }
  if (icon.rgba.size() != std::size_t{icon.width} * icon.height * 4)
    return Error{"the icon's pixels do not match its size"};
  // The pixbuf keeps its own copy; X11 gets it as _NET_WM_ICON.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  gtk_window_set_icon(GTK_WINDOW(e->window), pixbuf);
  g_object_unref(pixbuf);
  return {};
}

void GtkBackend::set_launcher_count(std::optional<std::uint64_t> count) {
  gtk::emit_launcher_entry(session_bus(), app_id_, count);
}

}  // namespace

std::unique_ptr<Backend> make_gtk_backend() {
  return std::make_unique<GtkBackend>();
}

}  // namespace casement
