// Native GTK dialogs (file choosers, messages, the page's alert and confirm boxes) and the
// desktop clipboard, for the GTK backend. Main thread only.
#pragma once

#include "casement/backend.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace casement::gtk {

class NativeDialogs {
 public:
  // `parent_of` gives the window a label names, or null.
  explicit NativeDialogs(std::function<GtkWindow*(const std::string&)> parent_of);
  // Open dialogs go without answering: nobody is left to hear.
  ~NativeDialogs();
  NativeDialogs(const NativeDialogs&) = delete;
  NativeDialogs& operator=(const NativeDialogs&) = delete;

  void show_file(FileDialogRequest request,
                 std::function<void(std::optional<std::vector<std::string>>)> done);
  void show_message(MessageDialogRequest request, std::function<void(bool)> done);
  // The same, modal to `parent` (none: to no window).
  void show_message_in(GtkWindow* parent, MessageDialogRequest request,
                       std::function<void(bool)> done);

  // Shows the page's alert and confirm boxes of `view` as native dialogs modal to its
  // window. The page waits for the user's answer (confirm gets the real choice); the main
  // loop does not. Prompts and the leave-page question keep WebKit's own handling.
  void attach_script_dialogs(WebKitWebView* view);

  // The desktop clipboard's text, read without waiting: the loop serves the program that
  // holds it meanwhile. `done` runs once.
  void read_clipboard_text(std::function<void(std::optional<std::string>)> done);

  // Answers every open dialog as cancelled, and every clipboard read as empty (the loop is
  // ending).
  void cancel_all();

  std::size_t open_count() const { return open_.size(); }

  struct Entry;
  void finish(Entry* entry, int response);

 private:
  Entry* track(GtkWidget* dialog, std::function<void(GtkWidget*, int)> answer);

  std::function<GtkWindow*(const std::string&)> parent_of_;
  std::unordered_set<Entry*> open_;
  struct ClipboardRead;
  std::vector<std::shared_ptr<ClipboardRead>> reads_;
};

Expected<void> write_clipboard_text(const std::string& text);

}  // namespace casement::gtk
