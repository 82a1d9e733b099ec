/*
 * Keeps windows, trays, dialogs, the clipboard and global shortcuts in plain containers under one
 * mutex, so tests can drive a shell without a window system. run() drains a queue of posted
 * functions on the calling thread until request_exit() sets a code; close_queue() then marks the
 * backend ended, after which post() refuses work and dialog calls are answered at once. The
 * simulate_* methods play the window system's part. Handlers are copied out under the lock and
 * called after it is released, so they may call back into the backend. Dialog answers queued by
 * the test are paired with open dialogs and delivered through post(), or inline once the loop has
 * gone.
 */
#include "casement/testing/headless_backend.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <memory>
#include <utility>

namespace casement::testing {
namespace {

Error not_found(const std::string& label) {
  return Error{"window not found: " + label};
}

// Rounds to the nearest pixel and never returns less than 1: 0.4 gives 1, 799.5 gives 800, and a
// negative size also gives 1.
std::uint32_t logical_px(double v) {
  return static_cast<std::uint32_t>(std::max(1.0, std::round(v)));
}

// What a window system does with size hints.
PhysicalSize clamp_size(const WindowSettings& s, PhysicalSize size) {
  // Minimums are applied before maximums, so a maximum below its minimum wins: min_width 500,
  // max_width 400 and a request of 300 give 500, then 400.
  if (s.min_width) size.width = std::max(size.width, logical_px(*s.min_width));
  if (s.min_height) size.height = std::max(size.height, logical_px(*s.min_height));
  if (s.max_width) size.width = std::min(size.width, logical_px(*s.max_width));
  if (s.max_height) size.height = std::min(size.height, logical_px(*s.max_height));
  return size;
}

// Collects the handlers it is given; the backend files them under their window.
class HeadlessNativeWebView final : public NativeWebView {
 public:
  // Holds a reference to the caller's vector, which must outlive this object; with_native_webview
  // keeps its `added` alive across the whole call.
  explicit HeadlessNativeWebView(std::vector<PermissionHandler>& added) : added_(added) {}
  // An empty handler is refused and not stored.
  Expected<void> add_permission_handler(PermissionHandler handler) override {
    if (!handler) return Error{"no permission handler"};
    added_.push_back(std::move(handler));
    return {};
  }

 private:
  std::vector<PermissionHandler>& added_;
};

}  // namespace

// The constructing thread counts as the main thread until init() or run() records another.
HeadlessBackend::HeadlessBackend() : main_thread_(std::this_thread::get_id()) {}

// close_queue() marks the backend ended and destroys queued functions unrun; it releases the lock
// itself.
HeadlessBackend::~HeadlessBackend() {
  std::unique_lock lock(mutex_);
  close_queue(lock);
}

// An error set by fail_init() is not cleared, so every later init() fails with the same message.
Expected<void> HeadlessBackend::init() {
  std::lock_guard lock(mutex_);
  if (init_error_) return Error{*init_error_};
  main_thread_ = std::this_thread::get_id();
  return {};
}

void HeadlessBackend::fail_init(std::string message) {
  std::lock_guard lock(mutex_);
  init_error_ = std::move(message);
}

// Records the calling thread as main before anything else, so is_main_thread() holds inside
// `started` and inside every queued function.
int HeadlessBackend::run(std::function<void()> started) {
  {
    std::unique_lock lock(mutex_);
    main_thread_ = std::this_thread::get_id();
    // A loop that has already ended, from an earlier run or the destructor, is not restarted; the
    // stored code, or 0, is returned.
    if (ended_) return exit_code_.value_or(0);
    if (exit_code_) {
      // An exit requested before the loop began: it never starts.
      close_queue(lock);
      return *exit_code_;
    }
    running_ = true;
  }
  // Called without the lock and after running_ is set, so it may post work or request an exit.
  if (started) started();
  std::unique_lock lock(mutex_);
  for (;;) {
    // The exit code is checked before the queue, so work still queued when an exit is requested is
    // dropped, not run.
    wake_.wait(lock, [this] { return exit_code_.has_value() || !queue_.empty(); });
    if (exit_code_) break;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    // The lock is released while the function runs so it can post or call any other locking
    // method.
    lock.unlock();
    fn();
    // Destroys the function's captures before relocking, since their destructors may post.
    fn = nullptr;
    lock.lock();
  }
  int code = *exit_code_;
  // close_queue() leaves the lock released, which is why it is taken again just below.
  close_queue(lock);
  // Dialogs still open when the loop ends are answered "cancelled", so each call is answered.
  std::deque<std::function<void(std::optional<std::string>)>> dialogs;
  lock.lock();
  // Once ended_ is set, open_file_dialog answers inline, so no new pending dialog can appear after
  // this swap.
  dialogs.swap(pending_dialogs_);
  lock.unlock();
  for (auto& done : dialogs)
    if (done) done(std::nullopt);
  // Native file dialogs still open are answered with no paths and message dialogs with false,
  // outside the lock.
  std::deque<PendingFileDialog> files;
  std::deque<PendingMessageDialog> messages;
  lock.lock();
  files.swap(native_file_dialogs_);
  messages.swap(message_dialogs_);
  lock.unlock();
  for (auto& d : files)
    if (d.done) d.done(std::nullopt);
  for (auto& d : messages)
    if (d.done) d.done(false);
  return code;
}

// Expects `lock` to be held and returns with it released; from here on post() returns false.
void HeadlessBackend::close_queue(std::unique_lock<std::mutex>& lock) {
  ended_ = true;
  running_ = false;
  std::deque<std::function<void()>> dropped;
  dropped.swap(queue_);
  lock.unlock();
  dropped.clear();  // outside the lock: destructors of captures may post
}

// notify_all wakes run() even when the queue is empty; a request made before run() makes it return
// at once without calling `started`.
void HeadlessBackend::request_exit(int code) {
  std::lock_guard lock(mutex_);
  if (!exit_code_) exit_code_ = code;  // the first request decides the code
  wake_.notify_all();
}

// After the end the function is refused and destroyed outside the lock, for the same reason as in
// close_queue().
bool HeadlessBackend::post(std::function<void()> fn) {
  std::unique_lock lock(mutex_);
  if (ended_) {
    lock.unlock();
    fn = nullptr;
    return false;
  }
  queue_.push_back(std::move(fn));
  wake_.notify_all();
  return true;
}

// Compares with the thread last recorded by the constructor, init() or run().
bool HeadlessBackend::is_main_thread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == main_thread_;
}

// The key is lower-cased to match fetch(), which lower-cases its scheme; registering the same
// scheme again replaces the handler.
void HeadlessBackend::register_uri_scheme(const std::string& scheme, SchemeHandler handler) {
  std::string key = scheme;
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::lock_guard lock(mutex_);
  schemes_[key] = std::move(handler);
}

// Sets the page URL first and then calls on_committed outside the lock, so the callback already
// sees the new URL; false for an unknown label.
bool HeadlessBackend::simulate_navigation(const std::string& label, const std::string& url) {
  std::function<void()> committed;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    it->second.state.page.url = url;
    committed = it->second.state.page.on_committed;
  }
  if (committed) committed();
  return true;
}

Expected<SchemeResponse> HeadlessBackend::fetch(const std::string& uri, const std::string& method,
                                                const std::optional<std::string>& from_window) {
  auto colon = uri.find(':');
  if (colon == std::string::npos || colon == 0) return Error{"not an absolute URI: " + uri};
  std::string scheme = uri.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  SchemeHandler handler;
  SchemeRequest request{uri, method, {}, {}};
  {
    std::lock_guard lock(mutex_);
    auto it = schemes_.find(scheme);
    if (it == schemes_.end()) return Error{"no handler for the scheme " + scheme};
    handler = it->second;
    // An unknown from_window leaves window_label and page_url empty instead of failing the
    // request.
    if (from_window) {
      auto window = windows_.find(*from_window);
      if (window != windows_.end()) {
        request.window_label = *from_window;
        request.page_url = window->second.state.page.url;
      }
    }
  }
  // The handler is a copy taken under the lock and runs without it.
  return handler(request);
}

// Labels must be non-empty and unique. A window starts focused only when both visible and focus
// are set, and taking focus removes it from every other window, so at most one window is focused.
Expected<void> HeadlessBackend::create_window(const WindowSettings& settings, PageSetup page,
                                              BackendWindowEventHandler on_event) {
  std::string lost_focus;
  {
    std::lock_guard lock(mutex_);
    if (settings.label.empty()) return Error{"a window needs a label"};
    if (windows_.count(settings.label))
      return Error{"a window labelled " + settings.label + " already exists"};
    Window w;
    w.state.settings = settings;
    w.state.page = std::move(page);
    w.state.visible = settings.visible;
    w.state.geometry.x = settings.x.value_or(0);
    w.state.geometry.y = settings.y.value_or(0);
    w.state.geometry.maximized = settings.maximized;
    w.state.geometry.fullscreen = settings.fullscreen;
    w.state.geometry.decorated = settings.decorations;
    w.state.focused = settings.visible && settings.focus;
    w.state.inner = clamp_size(settings, {logical_px(settings.width), logical_px(settings.height)});
    w.on_event = std::move(on_event);
    if (w.state.focused) {
      for (auto& [label, other] : windows_) {
        if (other.state.focused) {
          other.state.focused = false;
          lost_focus = label;
        }
      }
    }
    windows_.emplace(settings.label, std::move(w));
  }
  // Only the window that lost focus hears of it; the new window gets no event. emit() takes the
  // lock itself, so it runs after the block.
  if (!lost_focus.empty()) {
    WindowEvent ev;
    ev.kind = WindowEventKind::Focused;
    emit(lost_focus, ev);
  }
  return {};
}

bool HeadlessBackend::has_window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return windows_.count(label) > 0;
}

// Returns a copy of the state, which later changes do not affect.
std::optional<HeadlessWindow> HeadlessBackend::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.state;
}

std::vector<std::string> HeadlessBackend::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, w] : windows_) labels.push_back(label);
  return labels;
}

// Copies the handler under the lock and calls it without the lock; an unknown label is ignored
// silently.
void HeadlessBackend::emit(const std::string& label, const WindowEvent& event) {
  BackendWindowEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    handler = it->second.on_event;
  }
  if (handler) handler(label, event);
}

// Gives or takes the focus; the window that loses it to another hears of it too.
void HeadlessBackend::set_focus(const std::string& label, bool focused) {
  // Losses of focus are collected first and the target's own change last, then emitted in that
  // order: with A focused, set_focus(B, true) emits (A, false) then (B, true).
  std::vector<std::pair<std::string, bool>> changes;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    if (focused) {
      for (auto& [other_label, other] : windows_) {
        if (other_label != label && other.state.focused) {
          other.state.focused = false;
          changes.emplace_back(other_label, false);
        }
      }
    }
    // No event when the state does not change, such as unfocusing a window that had no focus.
    if (it->second.state.focused != focused) {
      it->second.state.focused = focused;
      changes.emplace_back(label, focused);
    }
  }
  for (const auto& [l, f] : changes) {
    WindowEvent ev;
    ev.kind = WindowEventKind::Focused;
    ev.focused = f;
    emit(l, ev);
  }
}

// Changes visibility only: no focus change and no event.
Expected<void> HeadlessBackend::show(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return not_found(label);
  it->second.state.visible = true;
  return {};
}

Expected<void> HeadlessBackend::hide(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return not_found(label);
    it->second.state.visible = false;
  }
  // Emits Focused(false) only if the window had focus; set_focus() locks on its own, and returns
  // quietly if the window went away in between.
  set_focus(label, false);
  return {};
}

// Clears the minimised flag only; focus is left as it was.
Expected<void> HeadlessBackend::restore(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return not_found(label);
  it->second.state.minimised = false;
  return {};
}

Expected<void> HeadlessBackend::focus(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return not_found(label);
    // Presenting a window shows it and brings it out of the minimised state.
    it->second.state.visible = true;
    it->second.state.minimised = false;
  }
  // Like hide(), called after the lock is released because set_focus() locks and emits.
  set_focus(label, true);
  return {};
}

Expected<bool> HeadlessBackend::has_focus(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return not_found(label);
  return it->second.state.focused;
}

Expected<PhysicalSize> HeadlessBackend::inner_size(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return not_found(label);
  return it->second.state.inner;
}

// An unknown window is reported before a zero size, so resize("missing", {0, 0}) says "window not
// found".
Expected<void> HeadlessBackend::resize(const std::string& label, PhysicalSize size) {
  if (size.width == 0 || size.height == 0) {
    if (!has_window(label)) return not_found(label);
    return Error{"a window size must not be zero"};
  }
  if (!simulate_resize(label, size)) return not_found(label);
  return {};
}

// Stores the clamped size and returns true even when nothing changed; Resized is emitted only on a
// real change. With min_width 200, a request of 100x300 stores 200x300.
bool HeadlessBackend::simulate_resize(const std::string& label, PhysicalSize size) {
  PhysicalSize now;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    now = clamp_size(it->second.state.settings, size);
    PhysicalSize before = it->second.state.inner;
    it->second.state.inner = now;
    if (before.width == now.width && before.height == now.height) return true;
  }
  WindowEvent ev;
  ev.kind = WindowEventKind::Resized;
  ev.size = now;
  emit(label, ev);
  return true;
}

// The close request is posted, so it is handled on the loop; it fails only when the loop has
// ended. A window closed before the task runs makes it a no-op.
Expected<void> HeadlessBackend::request_close(const std::string& label) {
  if (!has_window(label)) return not_found(label);
  if (!post([this, label] { simulate_close_request(label); }))
    return Error{"the event loop has ended"};
  return {};
}

bool HeadlessBackend::simulate_close_request(const std::string& label) {
  if (!has_window(label)) return false;
  WindowEvent request;
  request.kind = WindowEventKind::CloseRequested;
  // The handler answers through close_cancelled; when that is set, the window stays.
  emit(label, request);
  if (*request.close_cancelled) return true;

  BackendWindowEventHandler handler;
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return true;  // the handler closed it already
    // The handler is moved out before the entry is erased, so Destroyed can still reach it after
    // the lock is released.
    handler = std::move(it->second.on_event);
    windows_.erase(it);
    last = windows_.empty();
  }
  WindowEvent destroyed;
  destroyed.kind = WindowEventKind::Destroyed;
  if (handler) handler(label, destroyed);
  // Closing the last window ends the loop with 0, unless an earlier request_exit() already set the
  // code.
  if (last) request_exit(0);
  return true;
}

bool HeadlessBackend::simulate_focus(const std::string& label, bool focused) {
  if (!has_window(label)) return false;
  set_focus(label, focused);
  return true;
}

// A minimised window also loses focus, with the Focused event set_focus() emits.
bool HeadlessBackend::simulate_minimise(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    it->second.state.minimised = true;
  }
  set_focus(label, false);
  return true;
}

// Works on a copy of the page setup. Returns true yet delivers nothing when there is no on_message
// or the text is longer than max_message_bytes; 0 means no limit, so with a limit of 10 an 11-byte
// text is dropped.
bool HeadlessBackend::simulate_message(const std::string& label, const std::string& text,
                                       std::optional<std::string> page_url,
                                       std::function<void(std::string)> on_reply) {
  PageSetup page;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    page = it->second.state.page;
  }
  if (!page.on_message) return true;
  if (page.max_message_bytes > 0 && text.size() > page.max_message_bytes) return true;
  PageMessage message;
  message.window_label = label;
  // A URL given by the test overrides the window's current page URL.
  message.page_url = page_url.value_or(page.url);
  message.text = text;
  // Answered once, like a real reply.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  message.reply = [answered, on_reply = std::move(on_reply)](std::string answer) {
    if (answered->exchange(true)) return;
    if (on_reply) on_reply(std::move(answer));
  };
  // Delivered directly on the calling thread, not posted to the loop.
  page.on_message(std::move(message));
  return true;
}

// Scripts are stored only after record_evaluated_scripts(true); the hook runs outside the lock.
Expected<void> HeadlessBackend::eval_script(const std::string& label, std::string script) {
  std::function<void(const std::string&, const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return not_found(label);
    if (record_scripts_) it->second.state.evaluated_scripts.push_back(script);
    hook = eval_hook_;
  }
  if (hook) hook(label, script);
  return {};
}

void HeadlessBackend::on_eval(
    std::function<void(const std::string& label, const std::string& script)> hook) {
  std::lock_guard lock(mutex_);
  eval_hook_ = std::move(hook);
}

void HeadlessBackend::record_evaluated_scripts(bool record) {
  std::lock_guard lock(mutex_);
  record_scripts_ = record;
}

// A later call replaces the earlier handler; an empty one turns the requests off.
void HeadlessBackend::on_new_window_request(NewWindowHandler handler) {
  std::lock_guard lock(mutex_);
  new_window_handler_ = std::move(handler);
}

// The label is not checked against the open windows; false only when no handler is set.
bool HeadlessBackend::simulate_new_window_request(const std::string& label,
                                                  const std::string& address) {
  NewWindowHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = new_window_handler_;
  }
  if (!handler) return false;
  handler(label, address);
  return true;
}

// Options are recorded even after the end, so tests still see the request. After the end the
// dialog is answered "cancelled" at once; otherwise it waits for an answer in first-in, first-out
// order.
void HeadlessBackend::open_file_dialog(FileDialogOptions options,
                                       std::function<void(std::optional<std::string>)> done) {
  std::unique_lock lock(mutex_);
  dialog_requests_.push_back(std::move(options));
  if (ended_) {
    lock.unlock();
    if (done) done(std::nullopt);
    return;
  }
  pending_dialogs_.push_back(std::move(done));
  deliver_dialogs(lock);
}

// An answer pushed before any dialog opens waits in dialog_answers_ for the next one.
void HeadlessBackend::push_file_dialog_answer(std::optional<std::string> path) {
  std::unique_lock lock(mutex_);
  dialog_answers_.push_back(std::move(path));
  deliver_dialogs(lock);
}

// Pairs open dialogs with answers and posts each `done`. Releases the lock.
void HeadlessBackend::deliver_dialogs(std::unique_lock<std::mutex>& lock) {
  std::vector<
      std::pair<std::function<void(std::optional<std::string>)>, std::optional<std::string>>>
      ready;
  // With two open dialogs and one answer, the first dialog gets it and the second stays pending.
  while (!pending_dialogs_.empty() && !dialog_answers_.empty()) {
    ready.emplace_back(std::move(pending_dialogs_.front()), std::move(dialog_answers_.front()));
    pending_dialogs_.pop_front();
    dialog_answers_.pop_front();
  }
  // Released before posting, because post() takes the same lock.
  lock.unlock();
  for (auto& [done, answer] : ready) {
    if (!done) continue;
    // The shared holder lets the answer be given inline when the loop has gone meanwhile.
    auto call = std::make_shared<std::pair<decltype(done), std::optional<std::string>>>(
        std::move(done), std::move(answer));
    // When the loop has ended the callback runs inline on this thread, with a copy of the answer.
    if (!post([call] { call->first(std::move(call->second)); })) call->first(call->second);
  }
}

// Checks the window, runs `fn` outside the lock, and only then files the collected handlers. If
// the window was removed in between, the handlers are dropped and success is still returned.
Expected<void> HeadlessBackend::with_native_webview(const std::string& label,
                                                    const std::function<void(NativeWebView&)>& fn) {
  std::vector<PermissionHandler> added;
  {
    std::lock_guard lock(mutex_);
    if (!windows_.count(label)) return not_found(label);
  }
  // Run outside the lock: `fn` may call back into the backend.
  HeadlessNativeWebView native(added);
  if (fn) fn(native);
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return {};
  for (auto& h : added) it->second.permission_handlers.push_back(std::move(h));
  return {};
}

// Handlers are tried in the order added; the first Allow wins. Any other answer moves on to the
// next handler, so a request ends as Default even when one handler denies it. An unknown window
// gives nullopt.
std::optional<PermissionDecision> HeadlessBackend::simulate_permission_request(
    const std::string& label, const PermissionRequest& request) {
  std::vector<PermissionHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    handlers = it->second.permission_handlers;
  }
  for (const auto& handler : handlers) {
    if (handler(request) == PermissionDecision::Allow) return PermissionDecision::Allow;
  }
  return PermissionDecision::Default;
}

// 0 for an unknown label, the same as for a window without handlers.
std::size_t HeadlessBackend::permission_handler_count(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? 0 : it->second.permission_handlers.size();
}

std::vector<FileDialogOptions> HeadlessBackend::file_dialog_requests() const {
  std::lock_guard lock(mutex_);
  return dialog_requests_;
}

// Counts dialogs from open_file_dialog still waiting for an answer, not the native ones.
std::size_t HeadlessBackend::open_file_dialogs() const {
  std::lock_guard lock(mutex_);
  return pending_dialogs_.size();
}

// Waits until answer_native_file_dialog() is called. After the end it is answered with nothing at
// once and, unlike open_file_dialog, not recorded.
void HeadlessBackend::show_file_dialog(
    FileDialogRequest request, std::function<void(std::optional<std::vector<std::string>>)> done) {
  std::unique_lock lock(mutex_);
  if (ended_) {
    lock.unlock();
    if (done) done(std::nullopt);
    return;
  }
  native_file_dialogs_.push_back({std::move(request), std::move(done)});
}

// Like show_file_dialog; after the end the answer is false.
void HeadlessBackend::show_message_dialog(MessageDialogRequest request,
                                          std::function<void(bool)> done) {
  std::unique_lock lock(mutex_);
  if (ended_) {
    lock.unlock();
    if (done) done(false);
    return;
  }
  message_dialogs_.push_back({std::move(request), std::move(done)});
}

std::vector<FileDialogRequest> HeadlessBackend::open_native_file_dialogs() const {
  std::lock_guard lock(mutex_);
  std::vector<FileDialogRequest> out;
  for (const auto& d : native_file_dialogs_) out.push_back(d.request);
  return out;
}

std::vector<MessageDialogRequest> HeadlessBackend::open_message_dialogs() const {
  std::lock_guard lock(mutex_);
  std::vector<MessageDialogRequest> out;
  for (const auto& d : message_dialogs_) out.push_back(d.request);
  return out;
}

// Answers the oldest open dialog; false when none is open. The callback is posted, or run inline
// when the loop has ended.
bool HeadlessBackend::answer_native_file_dialog(std::optional<std::vector<std::string>> paths) {
  std::unique_lock lock(mutex_);
  if (native_file_dialogs_.empty()) return false;
  auto done = std::move(native_file_dialogs_.front().done);
  native_file_dialogs_.pop_front();
  lock.unlock();
  auto call = std::make_shared<std::pair<decltype(done), decltype(paths)>>(std::move(done),
                                                                           std::move(paths));
  if (!post([call] { call->first(std::move(call->second)); })) call->first(call->second);
  return true;
}

// Same order and delivery as answer_native_file_dialog, with the yes or no answer.
bool HeadlessBackend::answer_message_dialog(bool yes) {
  std::unique_lock lock(mutex_);
  if (message_dialogs_.empty()) return false;
  auto done = std::move(message_dialogs_.front().done);
  message_dialogs_.pop_front();
  lock.unlock();
  auto call = std::make_shared<decltype(done)>(std::move(done));
  if (!post([call, yes] { (*call)(yes); })) (*call)(yes);
  return true;
}

Expected<void> HeadlessBackend::write_clipboard_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  clipboard_ = text;
  return {};
}

// The text is read now, so a write made before the posted callback runs does not change what it
// receives.
void HeadlessBackend::read_clipboard_text(std::function<void(std::optional<std::string>)> done) {
  std::unique_lock lock(mutex_);
  auto text = clipboard_;
  lock.unlock();
  auto call = std::make_shared<decltype(done)>(std::move(done));
  if (!post([call, text] { (*call)(text); })) (*call)(text);
}

std::optional<std::string> HeadlessBackend::clipboard_text() const {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

// Test-side setter; nullopt empties the clipboard.
void HeadlessBackend::set_clipboard_text(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  clipboard_ = std::move(text);
}

bool HeadlessBackend::exit_requested() const {
  std::lock_guard lock(mutex_);
  return exit_code_.has_value();
}

std::optional<int> HeadlessBackend::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

bool HeadlessBackend::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

// Size comes from the inner size and visibility from the window state; everything else comes from
// the stored geometry.
Expected<WindowGeometry> HeadlessBackend::window_geometry(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return Error{"window not found: " + label};
  WindowGeometry g = it->second.state.geometry;
  g.width = it->second.state.inner.width;
  g.height = it->second.state.inner.height;
  g.visible = it->second.state.visible;
  return g;
}

// Each flag bit selects a field: 1 size, 2 position (only when positioning is allowed), 4
// maximised, 8 visible, 16 decorated, 32 fullscreen. With flags 3 and positioning off, only the
// clamped size changes. No events are emitted.
Expected<void> HeadlessBackend::apply_window_geometry(const std::string& label,
                                                      const WindowGeometry& geometry,
                                                      std::uint32_t flags) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return Error{"window not found: " + label};
  HeadlessWindow& w = it->second.state;
  if (flags & 1u)
    w.inner = clamp_size(w.settings, {logical_px(geometry.width), logical_px(geometry.height)});
  if ((flags & 2u) && can_position_) {
    w.geometry.x = geometry.x;
    w.geometry.y = geometry.y;
  }
  if (flags & 4u) w.geometry.maximized = geometry.maximized;
  if (flags & 8u) w.visible = geometry.visible;
  if (flags & 16u) w.geometry.decorated = geometry.decorated;
  if (flags & 32u) w.geometry.fullscreen = geometry.fullscreen;
  return {};
}

std::vector<MonitorArea> HeadlessBackend::monitors() {
  std::lock_guard lock(mutex_);
  return monitors_;
}

bool HeadlessBackend::can_position_windows() {
  std::lock_guard lock(mutex_);
  return can_position_;
}

// Accelerators are compared as exact strings. Those marked as held elsewhere fail, and grabbing
// again replaces the callback.
Expected<void> HeadlessBackend::grab_global_shortcut(const std::string& accelerator,
                                                     std::function<void()> pressed) {
  std::lock_guard lock(mutex_);
  if (std::find(held_elsewhere_.begin(), held_elsewhere_.end(), accelerator) !=
      held_elsewhere_.end())
    return Error{"another program holds it"};
  shortcuts_[accelerator] = std::move(pressed);
  return {};
}

// Releasing an accelerator that was never grabbed does nothing.
void HeadlessBackend::release_global_shortcut(const std::string& accelerator) {
  std::lock_guard lock(mutex_);
  shortcuts_.erase(accelerator);
}

void HeadlessBackend::set_monitors(std::vector<MonitorArea> monitors, bool can_position) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
  can_position_ = can_position;
}

// Adds to the list that grab_global_shortcut() refuses.
void HeadlessBackend::hold_shortcut_elsewhere(std::string accelerator) {
  std::lock_guard lock(mutex_);
  held_elsewhere_.push_back(std::move(accelerator));
}

// The callback is posted to the loop; false when the accelerator is not grabbed or the loop has
// ended.
bool HeadlessBackend::simulate_shortcut(const std::string& accelerator) {
  std::function<void()> pressed;
  {
    std::lock_guard lock(mutex_);
    auto it = shortcuts_.find(accelerator);
    if (it == shortcuts_.end()) return false;
    pressed = it->second;
  }
  return post(std::move(pressed));
}

std::vector<std::string> HeadlessBackend::grabbed_shortcuts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [accelerator, pressed] : shortcuts_) out.push_back(accelerator);
  return out;
}

void HeadlessBackend::set_application_id(const std::string& id) {
  std::lock_guard lock(mutex_);
  app_id_ = id;
}

std::string HeadlessBackend::application_id() const {
  std::lock_guard lock(mutex_);
  return app_id_;
}

// One-shot: only the next create_tray() fails, and it clears the message.
void HeadlessBackend::fail_tray_creation(std::string message) {
  std::lock_guard lock(mutex_);
  tray_error_ = std::move(message);
}

// Tray ids must be unique; the tooltip starts as the one in the spec.
Expected<void> HeadlessBackend::create_tray(
    const TraySpec& spec,
    std::function<void(const std::string& tray_id, const TrayIconEvent& event)> on_event,
    std::function<void(const std::string& tray_id, const std::string& item_id)> on_menu) {
  std::lock_guard lock(mutex_);
  if (tray_error_) {
    std::string message = std::move(*tray_error_);
    tray_error_.reset();
    return Error{message};
  }
  if (trays_.count(spec.id)) return Error{"a tray icon " + spec.id + " already exists"};
  Tray tray;
  tray.state.spec = spec;
  tray.state.tooltip = spec.tooltip;
  tray.on_event = std::move(on_event);
  tray.on_menu = std::move(on_menu);
  trays_.emplace(spec.id, std::move(tray));
  return {};
}

// nullopt clears the tooltip.
Expected<void> HeadlessBackend::set_tray_tooltip(const std::string& tray_id,
                                                 const std::optional<std::string>& text) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(tray_id);
  if (it == trays_.end()) return Error{"tray icon not found: " + tray_id};
  it->second.state.tooltip = text;
  return {};
}

Expected<void> HeadlessBackend::set_window_icon(const std::string& label, const IconPixels& icon) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return not_found(label);
  it->second.state.icon = icon;
  return {};
}

// Every call is appended, nullopt included, so tests see the whole history and not just the last
// value.
void HeadlessBackend::set_launcher_count(std::optional<std::uint64_t> count) {
  std::lock_guard lock(mutex_);
  launcher_counts_.push_back(count);
}

std::optional<HeadlessTray> HeadlessBackend::tray(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second.state;
}

// The handler runs directly on the caller's thread, outside the lock; false for an unknown tray.
bool HeadlessBackend::simulate_tray_event(const std::string& id, const TrayIconEvent& event) {
  std::function<void(const std::string&, const TrayIconEvent&)> handler;
  {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return false;
    handler = it->second.on_event;
  }
  if (handler) handler(id, event);
  return true;
}

// Same delivery as simulate_tray_event, with the chosen item's id.
bool HeadlessBackend::simulate_menu_choice(const std::string& id, const std::string& item_id) {
  std::function<void(const std::string&, const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return false;
    handler = it->second.on_menu;
  }
  if (handler) handler(id, item_id);
  return true;
}

std::vector<std::optional<std::uint64_t>> HeadlessBackend::launcher_counts() const {
  std::lock_guard lock(mutex_);
  return launcher_counts_;
}

}  // namespace casement::testing
