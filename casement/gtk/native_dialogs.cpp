/*
 * Shows GTK file choosers and message dialogs without blocking and reports each answer later
 * through a callback, and reads and writes the desktop clipboard's text. Each open dialog gets a
 * heap Entry kept in open_ and bound to its response and destroy signals. The first of those
 * signals to arrive reaches finish, which runs the answer while the dialog still exists and then
 * destroys it. cancel_all answers what is still open as cancelled, while the destructor closes it
 * without answering. Clipboard reads wait in reads_ so that one still pending at the end is
 * answered empty or dropped, never twice.
 */
#include "native_dialogs.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

namespace casement::gtk {

// Owned by open_ from track until finish or the destructor deletes it; its address is also the
// user data of both signal handlers, which is how they find it and how they are disconnected.
struct NativeDialogs::Entry {
  NativeDialogs* owner = nullptr;
  GtkWidget* dialog = nullptr;
  // Reads the answer off the dialog (before it is destroyed) and hands it on.
  std::function<void(GtkWidget*, int)> answer;
};

struct NativeDialogs::ClipboardRead {
  std::function<void(std::optional<std::string>)> done;
  void answer(std::optional<std::string> text) {
    // done is moved out and cleared before it runs, so a second answer, or a clipboard reply
    // arriving afterwards, finds nothing to call.
    auto once = std::move(done);
    done = nullptr;
    if (once) once(std::move(text));
  }
};

namespace {

template <class T>
struct GFree {
  void operator()(T* p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFree<char>>;

// "png" -> "*.[pP][nN][gG]": GTK 3 matches patterns case-sensitively.
std::string extension_pattern(std::string ext) {
  if (ext == "*" || ext.empty()) return "*";
  if (ext.front() == '.') ext.erase(0, 1);
  std::string pattern = "*.";
  // A leading dot is dropped first; letters become case pairs, glob metacharacters are escaped and
  // anything else is copied, so ".tar.gz" gives "*.[tT][aA][rR].[gG][zZ]" and "c++" gives
  // "*.[cC]++".
  for (char c : ext) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(u));
      pattern += static_cast<char>(std::toupper(u));
      pattern += ']';
    } else if (c == '[' || c == ']' || c == '*' || c == '?' || c == '\\') {
      pattern += '\\';
      pattern += c;
    } else {
      pattern += c;
    }
  }
  return pattern;
}

void on_response(GtkDialog*, gint response, gpointer data) {
  auto* entry = static_cast<NativeDialogs::Entry*>(data);
  entry->owner->finish(entry, response);
}

// Reached when the dialog is destroyed without a response, for example along with its parent; the
// answer then sees GTK_RESPONSE_DELETE_EVENT, which every answer here treats as cancel or no.
void on_destroy(GtkWidget*, gpointer data) {
  auto* entry = static_cast<NativeDialogs::Entry*>(data);
  entry->owner->finish(entry, GTK_RESPONSE_DELETE_EVENT);
}

void make_modal(GtkWidget* dialog, GtkWindow* parent) {
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Without a parent the dialog is still modal but tied to no window, so it is neither kept above
  // one nor closed with one.
  if (parent == nullptr) return;
  gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
}

std::vector<std::string> chosen_files(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  // Local paths come first; the list and its strings are owned here and freed once copied.
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* n = names; n != nullptr; n = n->next)
    paths.emplace_back(static_cast<char*>(n->data));
  g_slist_free_full(names, g_free);
  if (!paths.empty()) return paths;
  // Choices that only exist as URIs count only when they map to local files.
  GSList* uris = gtk_file_chooser_get_uris(chooser);
  for (GSList* u = uris; u != nullptr; u = u->next) {
    // A URI that does not name a local file gives null and is skipped.
    GChars local(g_filename_from_uri(static_cast<char*>(u->data), nullptr, nullptr));
    if (local) paths.emplace_back(local.get());
  }
  g_slist_free_full(uris, g_free);
  return paths;
}

// A directory opens the chooser there. A save proposes the path's folder, if it exists, and its
// name: "/tmp/out/report.pdf" starts in /tmp/out with "report.pdf" filled in. When opening, an
// existing file is preselected and a missing path is ignored.
void apply_default_path(GtkFileChooser* chooser, FileDialogKind kind, const std::string& path) {
  if (path.empty()) return;
  GFile* file = g_file_new_for_path(path.c_str());
  GFileType type = g_file_query_file_type(file, G_FILE_QUERY_INFO_NONE, nullptr);
  if (type == G_FILE_TYPE_DIRECTORY) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
  } else if (kind == FileDialogKind::Save) {
    GFile* parent = g_file_get_parent(file);
    if (parent != nullptr) {
      GChars folder(g_file_get_path(parent));
      if (folder && g_file_test(folder.get(), G_FILE_TEST_IS_DIR))
        gtk_file_chooser_set_current_folder(chooser, folder.get());
      g_object_unref(parent);
    }
    GChars name(g_file_get_basename(file));
    if (name) gtk_file_chooser_set_current_name(chooser, name.get());
  } else if (type != G_FILE_TYPE_UNKNOWN) {
    gtk_file_chooser_select_filename(chooser, path.c_str());
  }
  g_object_unref(file);
}

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
      return GTK_MESSAGE_ERROR;
    case MessageKind::Info:
      break;
  }
  // Info, and any value outside the listed kinds, gives an info dialog.
  return GTK_MESSAGE_INFO;
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  auto* dialogs = static_cast<NativeDialogs*>(data);
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
  MessageDialogRequest request;
  const char* message = webkit_script_dialog_get_message(dialog);
  request.message = message != nullptr ? message : "";
  if (parent != nullptr) {
    const char* title = gtk_window_get_title(parent);
    if (title != nullptr) request.title = title;
  }
  request.buttons =
      type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? MessageButtons::YesNo : MessageButtons::Ok;
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    // A confirm still answers yes or no, but its buttons read OK and Cancel.
    request.ok_label = "_OK";
    request.cancel_label = "_Cancel";
  }
  // The page stays paused in alert() or confirm() until the dialog is closed; our loop runs on.
  webkit_script_dialog_ref(dialog);
  // The reference taken above keeps the script dialog alive after this handler returns TRUE; the
  // callback sets the confirm result, closes the dialog so the page resumes, then drops that
  // reference.
  dialogs->show_message_in(parent, std::move(request), [dialog, type](bool yes) {
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
      webkit_script_dialog_confirm_set_confirmed(dialog, yes);
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  });
  return TRUE;
}

}  // namespace

NativeDialogs::NativeDialogs(std::function<GtkWindow*(const std::string&)> parent_of)
    : parent_of_(std::move(parent_of)) {}

NativeDialogs::~NativeDialogs() {
  for (auto& read : reads_) read->done = nullptr;  // a late clipboard answer finds nobody
  // open_ is emptied first, and each dialog's handlers are disconnected before it is destroyed, so
  // the destroy signal cannot reach finish and no answer runs.
  auto open = std::move(open_);
  open_.clear();
  for (Entry* entry : open) {
    g_signal_handlers_disconnect_by_data(entry->dialog, entry);
    gtk_widget_destroy(entry->dialog);
    delete entry;
  }
}

NativeDialogs::Entry* NativeDialogs::track(GtkWidget* dialog,
                                           std::function<void(GtkWidget*, int)> answer) {
  auto* entry = new Entry{this, dialog, std::move(answer)};
  open_.insert(entry);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), entry);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), entry);
  return entry;
}

void NativeDialogs::finish(Entry* entry, int response) {
  // A finished entry is no longer in open_, so a repeat call, such as one from cancel_all's copy
  // after an earlier answer closed that dialog, returns here without touching the deleted entry.
  if (open_.erase(entry) == 0) return;
  std::unique_ptr<Entry> owned(entry);
  // Disconnecting first stops the destroy below from calling finish again with this entry; owned
  // deletes it only when finish returns.
  g_signal_handlers_disconnect_by_data(owned->dialog, owned.get());
  // The answer is read off the dialog while it still exists.
  if (owned->answer) owned->answer(owned->dialog, response);
  gtk_widget_destroy(owned->dialog);
}

void NativeDialogs::cancel_all() {
  // Iterates over a copy because finish erases from open_.
  auto open = open_;
  for (Entry* entry : open) finish(entry, GTK_RESPONSE_DELETE_EVENT);
  // Each answer clears its done, so a clipboard reply that arrives later stops at its done check.
  auto reads = std::move(reads_);
  reads_.clear();
  for (auto& read : reads) read->answer(std::nullopt);
}

void NativeDialogs::show_file(FileDialogRequest request,
                              std::function<void(std::optional<std::vector<std::string>>)> done) {
  // An empty label skips parent_of_; a label it does not know can still give null, which leaves
  // the dialog without a parent.
  GtkWindow* parent = request.parent.empty() ? nullptr : parent_of_(request.parent);
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = "_Open";
  if (request.kind == FileDialogKind::OpenFolder) {
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    accept = "_Select";
  } else if (request.kind == FileDialogKind::Save) {
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
    accept = "_Save";
  }
  GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title ? request.title->c_str() : nullptr,
                                                  parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  accept, GTK_RESPONSE_ACCEPT, nullptr);
  make_modal(dialog, parent);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Local only, so chosen_files can hand back file-system paths.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (request.kind != FileDialogKind::Save) {
    // Multiple selection applies only to opening; a save asks before overwriting instead.
    gtk_file_chooser_set_select_multiple(chooser, request.multiple);
  } else {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  }
  for (const auto& filter : request.filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& ext : filter.extensions)
      gtk_file_filter_add_pattern(f, extension_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, f);  // takes the floating reference; the first is in force
  }
  if (request.default_path) apply_default_path(chooser, request.kind, *request.default_path);
  // Anything but Accept, or an accepted choice with no local path, answers nullopt.
  track(dialog, [done = std::move(done)](GtkWidget* widget, int response) {
    if (!done) return;
    if (response != GTK_RESPONSE_ACCEPT) return done(std::nullopt);
    auto paths = chosen_files(GTK_FILE_CHOOSER(widget));
    if (paths.empty()) return done(std::nullopt);
    done(std::move(paths));
  });
  // Returns at once; done runs later from the main loop, when the dialog is answered or destroyed.
  gtk_widget_show(dialog);
}

void NativeDialogs::show_message(MessageDialogRequest request, std::function<void(bool)> done) {
  GtkWindow* parent = request.parent.empty() ? nullptr : parent_of_(request.parent);
  show_message_in(parent, std::move(request), std::move(done));
}

void NativeDialogs::show_message_in(GtkWindow* parent, MessageDialogRequest request,
                                    std::function<void(bool)> done) {
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(request.kind),
                             GTK_BUTTONS_NONE, "%s", request.message.c_str());
  make_modal(dialog, parent);
  if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  GtkDialog* box = GTK_DIALOG(dialog);
  // With YesNo the cancel button comes first, and missing labels fall back to _No and _Yes (or
  // _OK); the default response decides what activating the dialog answers.
  if (request.buttons == MessageButtons::YesNo) {
    gtk_dialog_add_button(box, request.cancel_label ? request.cancel_label->c_str() : "_No",
                          GTK_RESPONSE_NO);
    gtk_dialog_add_button(box, request.ok_label ? request.ok_label->c_str() : "_Yes",
                          GTK_RESPONSE_YES);
    gtk_dialog_set_default_response(box, GTK_RESPONSE_YES);
  } else {
    gtk_dialog_add_button(box, request.ok_label ? request.ok_label->c_str() : "_OK",
                          GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(box, GTK_RESPONSE_OK);
  }
  track(dialog, [done = std::move(done)](GtkWidget*, int response) {
    // Only Yes or OK count as agreement; closing the dialog any other way gives false.
    if (done) done(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
  });
  gtk_widget_show(dialog);
}

void NativeDialogs::attach_script_dialogs(WebKitWebView* view) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), this);
}

Expected<void> write_clipboard_text(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return Error{"no clipboard"};
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // Keep the text on the clipboard after we exit, where a clipboard manager runs.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return {};
}

void NativeDialogs::read_clipboard_text(std::function<void(std::optional<std::string>)> done) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) {
    if (done) done(std::nullopt);
    return;
  }
  // Shared by reads_ and the callback's holder, so the record outlives whichever of them lets go
  // first.
  auto read = std::make_shared<ClipboardRead>();
  read->done = std::move(done);
  reads_.push_back(read);
  using Holder = std::pair<NativeDialogs*, std::shared_ptr<ClipboardRead>>;
  gtk_clipboard_request_text(
      clipboard,
      [](GtkClipboard*, const gchar* text, gpointer data) {
        std::unique_ptr<Holder> holder(static_cast<Holder*>(data));
        auto& [self, read] = *holder;
        if (!read->done) return;  // answered already, as the loop ended
        // self is used only after the done check; the destructor and cancel_all clear done before
        // this can run.
        auto& reads = self->reads_;
        reads.erase(std::remove(reads.begin(), reads.end(), read), reads.end());
        // A null text from GTK is answered as nullopt.
        read->answer(text ? std::optional<std::string>(text) : std::nullopt);
      },
      new Holder(this, read));
}

}  // namespace casement::gtk
