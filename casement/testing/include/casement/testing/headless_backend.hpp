// A backend without a display, for unit tests: windows are records in memory, the main loop
// serves a queue of posted functions on the thread that calls run(), and tests play the user
// (close requests, focus, messages from the page, dialog answers).
#pragma once

#include "casement/backend.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace casement::testing {

struct HeadlessWindow {
  WindowSettings settings;
  PageSetup page;
  bool visible = true;
  bool minimised = false;
  bool focused = false;
  PhysicalSize inner;       // physical pixels, scale factor 1
  WindowGeometry geometry;  // position and state flags (size lives in `inner`)
  std::vector<std::string> evaluated_scripts;
  std::optional<IconPixels> icon;
};

struct HeadlessTray {
  TraySpec spec;  // as created
  std::optional<std::string> tooltip;
};

class HeadlessBackend final : public Backend {
 public:
  HeadlessBackend();
  ~HeadlessBackend() override;

  // --- Backend ---
  Expected<void> init() override;
  int run(std::function<void()> started) override;
  void request_exit(int code) override;
  bool post(std::function<void()> fn) override;
  bool is_main_thread() const override;

  void register_uri_scheme(const std::string& scheme, SchemeHandler handler) override;

  Expected<void> create_window(const WindowSettings& settings, PageSetup page,
                               BackendWindowEventHandler on_event) override;
  bool has_window(const std::string& label) const override;
  Expected<void> show(const std::string& label) override;
  Expected<void> hide(const std::string& label) override;
  Expected<void> restore(const std::string& label) override;
  Expected<void> focus(const std::string& label) override;
  Expected<bool> has_focus(const std::string& label) override;
  Expected<PhysicalSize> inner_size(const std::string& label) override;
  Expected<void> resize(const std::string& label, PhysicalSize size) override;
  // Handled from the loop, as a window system delivers a close.
  Expected<void> request_close(const std::string& label) override;
  Expected<void> eval_script(const std::string& label, std::string script) override;
  std::vector<std::string> window_labels() const override;

  void open_file_dialog(FileDialogOptions options,
                        std::function<void(std::optional<std::string>)> done) override;
  Expected<WindowGeometry> window_geometry(const std::string& label) override;
  Expected<void> apply_window_geometry(const std::string& label, const WindowGeometry& geometry,
                                       std::uint32_t flags) override;
  std::vector<MonitorArea> monitors() override;
  bool can_position_windows() override;
  Expected<void> grab_global_shortcut(const std::string& accelerator,
                                      std::function<void()> pressed) override;
  void release_global_shortcut(const std::string& accelerator) override;

  void set_application_id(const std::string& id) override;
  Expected<void> create_tray(
      const TraySpec& spec,
      std::function<void(const std::string& tray_id, const TrayIconEvent& event)> on_event,
      std::function<void(const std::string& tray_id, const std::string& item_id)> on_menu) override;
  Expected<void> set_tray_tooltip(const std::string& tray_id,
                                  const std::optional<std::string>& text) override;
  Expected<void> set_window_icon(const std::string& label, const IconPixels& icon) override;
  void set_launcher_count(std::optional<std::uint64_t> count) override;
  void on_new_window_request(NewWindowHandler handler) override;
  Expected<void> with_native_webview(const std::string& label,
                                     const std::function<void(NativeWebView&)>& fn) override;
  void show_file_dialog(FileDialogRequest request,
                        std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void show_message_dialog(MessageDialogRequest request, std::function<void(bool)> done) override;
  Expected<void> write_clipboard_text(const std::string& text) override;
  void read_clipboard_text(std::function<void(std::optional<std::string>)> done) override;

  // --- For tests. Thread-safe; callbacks run on the calling thread. ---

  std::string application_id() const;
  // Makes the next create_tray fail with this text.
  void fail_tray_creation(std::string message);
  std::optional<HeadlessTray> tray(const std::string& id) const;
  // The user clicks the icon, or picks a menu item. False when there is no such icon.
  bool simulate_tray_event(const std::string& id, const TrayIconEvent& event);
  bool simulate_menu_choice(const std::string& id, const std::string& item_id);
  // Every launcher count set, in order.
  std::vector<std::optional<std::uint64_t>> launcher_counts() const;

  // Makes the next init() fail with this text, like a missing display.
  void fail_init(std::string message);

  // A copy of a window's state; none when it does not exist.
  std::optional<HeadlessWindow> window(const std::string& label) const;

  // The user closes the window: CloseRequested, and unless cancelled the window goes
  // (Destroyed; the loop ends with 0 after the last one). False when it does not exist.
  bool simulate_close_request(const std::string& label);
  // The window gains or loses the focus (raises Focused when it changes).
  bool simulate_focus(const std::string& label, bool focused);
  bool simulate_minimise(const std::string& label);
  // The user resizes the window (raises Resized).
  bool simulate_resize(const std::string& label, PhysicalSize size);
  // The page posts a text: on_message gets it with the window's label and the page URL (by
  // default the page's own); `on_reply` gets the message's reply, if one comes. A text
  // over the page's limit is dropped, as a real backend drops it. False without the window.
  bool simulate_message(const std::string& label, const std::string& text,
                        std::optional<std::string> page_url = std::nullopt,
                        std::function<void(std::string)> on_reply = nullptr);

  // The window's page goes to another address (what messages and fetches then carry); the
  // page's on_committed runs on the calling thread.
  bool simulate_navigation(const std::string& label, const std::string& url);

  // Runs the handler registered for the URI's scheme, as asked by the page of window
  // `from_window` when given; an error when there is no handler.
  Expected<SchemeResponse> fetch(const std::string& uri, const std::string& method = "GET",
                                 const std::optional<std::string>& from_window = std::nullopt);

  // Answers for open-file dialogs, in order. An answer meets the oldest dialog still open;
  // the dialog's `done` is posted to the loop.
  void push_file_dialog_answer(std::optional<std::string> path);
  std::vector<FileDialogOptions> file_dialog_requests() const;
  std::size_t open_file_dialogs() const;

  // The user follows a link that asks for a new window: the new-window handler runs on the
  // calling thread; no window is created. False when no handler is set.
  bool simulate_new_window_request(const std::string& label, const std::string& address);
  // A page of the window asks for a permission: the window's permission handlers are asked in
  // order, as a web view does. None when the window does not exist.
  std::optional<PermissionDecision> simulate_permission_request(const std::string& label,
                                                                const PermissionRequest& request);
  std::size_t permission_handler_count(const std::string& label) const;
  // The dialog plug-in's native dialogs still open, oldest first. An answer goes to the oldest
  // open one of its sort, whose `done` is posted to the loop; false when none is open. Those
  // still open when the loop ends are answered as cancelled.
  std::vector<FileDialogRequest> open_native_file_dialogs() const;
  std::vector<MessageDialogRequest> open_message_dialogs() const;
  bool answer_native_file_dialog(std::optional<std::vector<std::string>> paths);
  bool answer_message_dialog(bool yes);

  // The desktop clipboard's text, as the clipboard commands see it.
  std::optional<std::string> clipboard_text() const;
  void set_clipboard_text(std::optional<std::string> text);

  // Called with each evaluated script, after it is recorded.
  void on_eval(std::function<void(const std::string& label, const std::string& script)> hook);
  // False: evaluated scripts are no longer recorded (for long runs that measure memory).
  void record_evaluated_scripts(bool record);

  // The monitors the backend reports (one 1920x1080 at the origin by default) and whether
  // it can place windows.
  void set_monitors(std::vector<MonitorArea> monitors, bool can_position = true);
  // Shortcuts another program holds: grabbing them fails.
  void hold_shortcut_elsewhere(std::string accelerator);
  // The user presses a grabbed shortcut; false when it is not grabbed.
  bool simulate_shortcut(const std::string& accelerator);
  std::vector<std::string> grabbed_shortcuts() const;

  bool exit_requested() const;
  std::optional<int> exit_code() const;
  bool running() const;

 private:
  struct Window {
    HeadlessWindow state;
    BackendWindowEventHandler on_event;
    std::vector<PermissionHandler> permission_handlers;
  };

  void emit(const std::string& label, const WindowEvent& event);
  void set_focus(const std::string& label, bool focused);
  void deliver_dialogs(std::unique_lock<std::mutex>& lock);
  void close_queue(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::thread::id main_thread_;
  std::optional<std::string> init_error_;
  bool running_ = false;
  bool ended_ = false;
  std::optional<int> exit_code_;
  std::deque<std::function<void()>> queue_;

  std::map<std::string, Window> windows_;
  std::map<std::string, SchemeHandler> schemes_;
  std::deque<std::function<void(std::optional<std::string>)>> pending_dialogs_;
  std::deque<std::optional<std::string>> dialog_answers_;
  std::vector<FileDialogOptions> dialog_requests_;
  std::function<void(const std::string&, const std::string&)> eval_hook_;
  bool record_scripts_ = true;
  std::vector<MonitorArea> monitors_{{0, 0, 1920, 1080}};
  bool can_position_ = true;
  std::map<std::string, std::function<void()>> shortcuts_;
  std::vector<std::string> held_elsewhere_;

  struct Tray {
    HeadlessTray state;
    std::function<void(const std::string&, const TrayIconEvent&)> on_event;
    std::function<void(const std::string&, const std::string&)> on_menu;
  };
  std::string app_id_;
  std::optional<std::string> tray_error_;
  std::map<std::string, Tray> trays_;
  std::vector<std::optional<std::uint64_t>> launcher_counts_;
  NewWindowHandler new_window_handler_;
  struct PendingFileDialog {
    FileDialogRequest request;
    std::function<void(std::optional<std::vector<std::string>>)> done;
  };
  struct PendingMessageDialog {
    MessageDialogRequest request;
    std::function<void(bool)> done;
  };
  std::deque<PendingFileDialog> native_file_dialogs_;
  std::deque<PendingMessageDialog> message_dialogs_;
  std::optional<std::string> clipboard_;
};

}  // namespace casement::testing
