// What the shell needs of a windowing system. The GTK backend is the real one; the headless
// backend keeps everything in memory for unit tests.
#pragma once

#include "casement/context.hpp"
#include "casement/result.hpp"
#include "casement/tray_types.hpp"
#include "casement/webview.hpp"
#include "casement/window_event.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace casement {

struct SchemeRequest {
  std::string uri;
  std::string method;
  // The window whose web view asked, and the address of the page it showed then (the last
  // committed one); both empty when the request is not a window's.
  std::string window_label;
  std::string page_url;
};

struct SchemeResponse {
  int status = 200;
  std::string mime = "text/html";
  std::map<std::string, std::string> headers;
  std::string body;
};

using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

// One text a page posted to the native handler, and the way back to the script that posted
// it.
struct PageMessage {
  std::string window_label;
  // The address of the page the window showed when the message came: the last committed one,
  // so a page still on screen while another loads is never taken for the one loading.
  std::string page_url;
  std::string text;
  // Answers the posting script with a text, once; later calls do nothing. Call it on the main
  // thread; it may be dropped on any. A message never answered settles in the page with no
  // value once the last copy of this is gone. An answer after the page has gone is dropped.
  std::function<void(std::string answer)> reply;
};

// What a window's page is given before it loads.
struct PageSetup {
  std::string url;
  // Added to the top frame at document start, in order.
  std::vector<std::string> init_scripts;
  // Messages the page posts. Only texts are taken, and none longer than max_message_bytes
  // (in UTF-8); the backend drops the rest without reading them further.
  std::function<void(PageMessage)> on_message;
  std::size_t max_message_bytes = 0;
  // Told on the main thread each time a document commits in the window (every navigation,
  // a reload included): the page before it has gone.
  std::function<void()> on_committed{};
  // Development builds write the page's console messages out (WebKit puts them on standard
  // error).
  bool write_console_messages = false;
  // WebKit's fake microphones, cameras and speakers in place of the machine's devices (for
  // tests, in development builds only).
  bool mock_capture_devices = false;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // "*" for every file
};

struct FileDialogOptions {
  std::vector<FileFilter> filters;
  std::optional<std::string> title;
  bool multiple = false;
};

struct WindowGeometry {
  int x = 0, y = 0;              // outer position
  double width = 0, height = 0;  // inner size when neither maximised nor full screen
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
};

struct MonitorArea {
  int x = 0, y = 0, width = 0, height = 0;
};

// What the backend reports of a window: its label and the event.
using BackendWindowEventHandler =
    std::function<void(const std::string& label, const WindowEvent& event)>;
// What the dialog plug-in asks of the native dialogs.
enum class FileDialogKind { OpenFiles, OpenFolder, Save };

struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::OpenFiles;
  std::string parent;  // the label of the window the dialog is modal to
  std::optional<std::string> title;
  std::vector<FileFilter> filters;  // in order; the first one is in force at the start
  bool multiple = false;            // open only
  // A folder to start in, or a file (an open dialog selects it, a save dialog proposes its name).
  std::optional<std::string> default_path;
};

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, YesNo };

struct MessageDialogRequest {
  std::string parent;  // as for file dialogs
  MessageKind kind = MessageKind::Info;
  std::string title;
  std::string message;
  MessageButtons buttons = MessageButtons::Ok;
  std::optional<std::string> ok_label;      // the "OK" or "Yes" button
  std::optional<std::string> cancel_label;  // the "No" button
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Opens the display; an error when there is none.
  virtual Expected<void> init() = 0;
  // Runs the loop on the calling thread until request_exit; calls `started` once at its start.
  virtual int run(std::function<void()> started) = 0;
  virtual void request_exit(int code) = 0;
  // Thread-safe. False when the loop has ended.
  virtual bool post(std::function<void()> fn) = 0;
  virtual bool is_main_thread() const = 0;

  // Registers a secure custom URI scheme; before any window is created.
  virtual void register_uri_scheme(const std::string& scheme, SchemeHandler handler) = 0;

  // Window calls run on the main thread.
  virtual Expected<void> create_window(const WindowSettings& settings, PageSetup page,
                                       BackendWindowEventHandler on_event) = 0;
  virtual bool has_window(const std::string& label) const = 0;
  virtual Expected<void> show(const std::string& label) = 0;
  virtual Expected<void> hide(const std::string& label) = 0;
  virtual Expected<void> restore(const std::string& label) = 0;
  virtual Expected<void> focus(const std::string& label) = 0;
  virtual Expected<bool> has_focus(const std::string& label) = 0;
  virtual Expected<PhysicalSize> inner_size(const std::string& label) = 0;
  virtual Expected<void> resize(const std::string& label, PhysicalSize size) = 0;
  virtual Expected<void> request_close(const std::string& label) = 0;
  virtual Expected<void> eval_script(const std::string& label, std::string script) = 0;
  virtual std::vector<std::string> window_labels() const = 0;

  // Native open-file dialog; it must not block the main loop. `done` runs once, on the
  // main thread, with the chosen path or none.
  virtual void open_file_dialog(FileDialogOptions options,
                                std::function<void(std::optional<std::string>)> done) = 0;

  // Window geometry, for saving and restoring it. Logical pixels, like WindowSettings.
  virtual Expected<WindowGeometry> window_geometry(const std::string& label) = 0;
  // Applies the parts of `geometry` that `flags` names (WindowStateFlag bits).
  virtual Expected<void> apply_window_geometry(const std::string& label,
                                               const WindowGeometry& geometry,
                                               std::uint32_t flags) = 0;
  // The monitors' areas; after init.
  virtual std::vector<MonitorArea> monitors() = 0;
  // False where a client cannot place its windows (Wayland).
  virtual bool can_position_windows() = 0;

  // System-wide keyboard shortcuts. `accelerator` is in GTK's form ("<Control><Shift>k");
  // `pressed` runs on the main thread. An error when the session cannot grab keys or another
  // program holds the combination.
  virtual Expected<void> grab_global_shortcut(const std::string& accelerator,
                                              std::function<void()> pressed) = 0;
  virtual void release_global_shortcut(const std::string& accelerator) = 0;
  // --- Desktop integration: tray icons, window icons, launcher badges ---

  // The application's identifier, before init(): names the program to the desktop (the
  // window class, and the desktop entry that launcher badges refer to).
  virtual void set_application_id(const std::string& id) = 0;
  // Tray icon events and menu choices run on the main thread with the icon's id (and the
  // chosen item's id). An error only when no icon can be made at all; an icon that the
  // desktop cannot show right now still counts as made.
  virtual Expected<void> create_tray(
      const TraySpec& spec,
      std::function<void(const std::string& tray_id, const TrayIconEvent& event)> on_event,
      std::function<void(const std::string& tray_id, const std::string& item_id)> on_menu) = 0;
  virtual Expected<void> set_tray_tooltip(const std::string& tray_id,
                                          const std::optional<std::string>& text) = 0;
  // Replaces the window's icon (the one task bars show).
  virtual Expected<void> set_window_icon(const std::string& label, const IconPixels& icon) = 0;
  // The count docks show over the application's launcher; none hides it.
  virtual void set_launcher_count(std::optional<std::uint64_t> count) = 0;

  // New windows asked for by a page. No page ever opens a window of its own: every request
  // (a link with target "_blank", window.open) is refused. One that comes from the user's own
  // action is handed to `handler`, on the main thread, with the window's label and the address
  // asked for, so it can be opened elsewhere. Set before the windows are created.
  using NewWindowHandler =
      std::function<void(const std::string& label, const std::string& address)>;
  virtual void on_new_window_request(NewWindowHandler handler) = 0;

  // --- Native web view ---
  // Main thread. Runs `fn` at once with the window's native web view; an error, and `fn`
  // not run, when there is no such window.
  virtual Expected<void> with_native_webview(const std::string& label,
                                             const std::function<void(NativeWebView&)>& fn) = 0;
  // --- Native dialogs and the desktop clipboard, for the dialog and clipboard plug-ins ---

  // Each dialog is modal to its parent window when that window exists and never blocks the
  // main loop. `done` runs once, on the main thread, also when the loop ends first (then as
  // cancelled). A file dialog answers the chosen paths (as the file system names them), or
  // none when cancelled.
  virtual void show_file_dialog(
      FileDialogRequest request,
      std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  // Answers true for "OK" or "Yes", false for "No" or a dialog closed otherwise.
  virtual void show_message_dialog(MessageDialogRequest request,
                                   std::function<void(bool)> done) = 0;
  // The desktop's clipboard ("CLIPBOARD"). Main thread.
  virtual Expected<void> write_clipboard_text(const std::string& text) = 0;
  // `done` runs once, on the main thread, with the text, or none when the clipboard holds none.
  virtual void read_clipboard_text(std::function<void(std::optional<std::string>)> done) = 0;
};

}  // namespace casement
