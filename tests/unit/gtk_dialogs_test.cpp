// The GTK backend's native dialogs and clipboard under an X server (xvfb-run): the test finds
// each dialog among the toplevel windows and answers it as the user would, from inside the
// loop, which must stay live the whole time.
#include "casement/backend.hpp"
#include "casement/gtk/gtk_backend.hpp"
#include "support/loop_driver.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An unset DISPLAY and an empty one both count as no display, and the test then skips instead of
// failing.
bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

using Step = quillmoor::testing::LoopStep;

// Walks every toplevel and returns the last non-dialog window whose title equals `title`, or null.
// Only the list is freed: the windows in it are not referenced by it, so the pointer is good only
// while that window lives.
GtkWindow* window_titled(const char* title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next) {
    if (GTK_IS_DIALOG(w->data)) continue;  // the page's boxes carry the window's title too
    const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
    if (t && std::string(t) == title) found = GTK_WINDOW(w->data);
  }
  g_list_free(all);
  return found;
}

// The visible message dialogs whose text is `text`.
std::vector<GtkDialog*> message_dialogs(const std::string& text) {
  // Collects every match rather than the first, so a caller can insist on exactly one and keep
  // polling while none or a duplicate is showing.
  std::vector<GtkDialog*> found;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next) {
    // Hidden dialogs are skipped, so only dialogs the user could still answer are counted.
    if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    gchar* t = nullptr;
    // g_object_get hands back a newly allocated copy of the string property, which is why it is
    // freed below whether or not it matches.
    g_object_get(w->data, "text", &t, nullptr);
    if (t && text == t) found.push_back(GTK_DIALOG(w->data));
    g_free(t);
  }
  g_list_free(all);
  return found;
}

// Returns the last visible file chooser among the toplevels, or null when none is up; the steps
// open at most one at a time.
GtkFileChooserDialog* file_dialog() {
  GtkFileChooserDialog* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_FILE_CHOOSER_DIALOG(w->data);
  }
  g_list_free(all);
  return found;
}

// Gives an empty string while the chooser has no file selected yet, which the steps treat as not
// ready. The GTK string is copied and then freed.
std::string chooser_filename(GtkFileChooserDialog* dialog) {
  gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

// A child process whose standard output is collected; done once it has ended.
struct Child {
  // Filled by spawn and handed back to GLib with g_spawn_close_pid once the child has been reaped.
  GPid pid = 0;
  // Filled only after the child has exited, by draining the pipe in the child watch.
  std::string out;
  // Polled by the clipboard steps as their completion condition.
  bool ended = false;
  // Read end of the child's stdout. The watch drops the last reference, and close_on_unref then
  // closes the descriptor.
  GIOChannel* channel = nullptr;
};

// Starts argv with a PATH lookup, writes `input` to the child's stdin and closes it, then installs
// a child watch that drains stdout and marks `child` ended. The watch keeps the address of
// `child`, so it must outlive the child. When the process cannot start, a test failure is recorded
// and false is returned.
bool spawn(Child& child, std::vector<std::string> argv, const std::string& input = "") {
  std::vector<char*> args;
  // g_spawn wants mutable char pointers ending in null. They point into the by-value argv, which
  // is only needed during the spawn call.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  gint in = -1, out = -1;
  GError* error = nullptr;
  // DO_NOT_REAP_CHILD keeps the pid unreaped so that g_child_watch_add can watch it and report its
  // exit.
  if (!g_spawn_async_with_pipes(nullptr, args.data(), nullptr,
                                GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                nullptr, nullptr, &child.pid, &in, &out, nullptr, &error)) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << error->message;
    g_error_free(error);
    return false;
  }
  // An empty input writes nothing. Closing stdin either way gives the child end of input, so a
  // reader such as xclip -i can finish.
  if (!input.empty()) (void)!write(in, input.data(), input.size());
  close(in);
  child.channel = g_io_channel_unix_new(out);
  g_io_channel_set_close_on_unref(child.channel, TRUE);
  // Non-blocking, so the drain in the watch stops when nothing is left instead of waiting on any
  // other holder of the pipe's write end.
  g_io_channel_set_flags(child.channel, G_IO_FLAG_NONBLOCK, nullptr);
  // Runs from the loop when the child exits. It reads what is left in the pipe in chunks of up to
  // 4096 bytes, then releases the channel and the pid.
  g_child_watch_add(
      child.pid,
      [](GPid pid, gint, gpointer data) {
        auto* c = static_cast<Child*>(data);
        gchar buffer[4096];
        gsize n = 0;
        // The loop ends on the first status other than NORMAL or on a zero-length read.
        while (g_io_channel_read_chars(c->channel, buffer, sizeof buffer, &n, nullptr) ==
                   G_IO_STATUS_NORMAL &&
               n > 0)
          c->out.append(buffer, n);
        g_io_channel_unref(c->channel);
        g_spawn_close_pid(pid);
        // Set last, so a step polling `ended` sees `out` complete.
        c->ended = true;
      },
      &child);
  return true;
}

// Each Step pairs a name with an action and a check. The check returns false while what it waits
// for is not there yet, and the dialogs are found and answered while the loop that shows them
// keeps running.
TEST(GtkDialogs, FileAndMessageDialogsScriptBoxesAndClipboard) {
  if (!have_display()) GTEST_SKIP() << "no DISPLAY; run under xvfb-run";
  auto backend_ptr = casement::make_gtk_backend();
  casement::Backend& backend = *backend_ptr;
  ASSERT_TRUE(backend.init());

  // mkdtemp fills in the XXXXXX in place and returns the new directory, which is removed at the
  // end. The two files give the open dialog something to select and to filter.
  char pattern[] = "/tmp/gtk-dialogs-test-XXXXXX";
  const fs::path folder = ::mkdtemp(pattern);
  std::ofstream(folder / "a.txt") << "a";
  std::ofstream(folder / "b.png") << "b";

  // Every text the page posts, in arrival order; the steps poll it through has_message.
  std::vector<std::string> messages;
  auto has_message = [&](const std::string& m) {
    return std::find(messages.begin(), messages.end(), m) != messages.end();
  };
  casement::WindowSettings settings;
  settings.label = "main";
  settings.title = "Dialog test window";
  casement::PageSetup page;
  page.url = "about:blank";
  page.on_message = [&](casement::PageMessage message) { messages.push_back(message.text); };
  ASSERT_TRUE(backend.create_window(settings, std::move(page), nullptr));

  // One entry per answered ask(), in answer order; each step checks the newest one by its index.
  std::vector<std::optional<bool>> yes_no;
  // Each file dialog's answer: nullopt for a cancel, otherwise the chosen paths.
  std::vector<std::optional<std::vector<std::string>>> files;
  std::optional<std::string> clip;
  bool clip_done = false;
  // Counts the runs of the function posted while fifty dialogs are open; it must reach 1.
  int posted_while_open = 0;
  Child reader, writer;
  // Answers of the fifty "many" dialogs. No step answers them, so they can only come when the loop
  // ends.
  std::vector<bool> many;

  // Every ask is a warning parented to "main". Its answer is appended to yes_no, so answers are
  // matched to asks by order.
  auto ask = [&](casement::MessageButtons buttons, const std::string& text) {
    casement::MessageDialogRequest request;
    request.parent = "main";
    request.message = text;
    request.buttons = buttons;
    request.kind = casement::MessageKind::Warning;
    backend.show_message_dialog(request, [&](bool yes) { yes_no.emplace_back(yes); });
  };
  // Returns false, meaning poll again, until exactly one visible dialog shows `text`. It then
  // checks that the dialog is modal over the main window and answers it with `response`, as a
  // click would.
  auto answer_message = [&](const std::string& text, int response) {
    auto found = message_dialogs(text);
    if (found.size() != 1) return false;
    GtkWindow* main = window_titled("Dialog test window");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(found[0])), main);
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(found[0])));
    gtk_dialog_response(found[0], response);
    return true;
  };

  std::vector<Step> steps;
  // The post is retried on every poll, so the step ends once the page can both run the script and
  // deliver the message.
  steps.push_back({"the page is ready", [&] {},
                   [&] {
                     (void)backend.eval_script(
                         "main", "webkit.messageHandlers.casement.postMessage('ready')");
                     return has_message("ready");
                   }});
  // Message dialogs: yes, no, and closed by the window manager.
  steps.push_back({"ask, answered yes", [&] { ask(casement::MessageButtons::YesNo, "Delete?"); },
                   [&] { return answer_message("Delete?", GTK_RESPONSE_YES); }});
  steps.push_back({"ask, answered no",
                   [&] {
                     // An ASSERT inside a step returns from that lambda only, so after a failure
                     // the next dialog is simply not opened.
                     ASSERT_EQ(yes_no.size(), 1u);
                     EXPECT_EQ(yes_no[0], true);
                     ask(casement::MessageButtons::YesNo, "Delete again?");
                   },
                   [&] { return answer_message("Delete again?", GTK_RESPONSE_NO); }});
  // GTK_RESPONSE_DELETE_EVENT stands for a close by the window manager. The next step expects that
  // Ok-only message to report false.
  steps.push_back({"a message closed without its button",
                   [&] {
                     ASSERT_EQ(yes_no.size(), 2u);
                     EXPECT_EQ(yes_no[1], false);
                     ask(casement::MessageButtons::Ok, "Saved.");
                   },
                   [&] { return answer_message("Saved.", GTK_RESPONSE_DELETE_EVENT); }});
  // File dialogs: choose, cancel, save.
  steps.push_back(
      {"open: filters in order, the chosen file",
       [&] {
         ASSERT_EQ(yes_no.size(), 3u);
         EXPECT_EQ(yes_no[2], false);
         casement::FileDialogRequest request;
         request.parent = "main";
         request.title = "Pick one";
         request.default_path = (folder / "a.txt").string();
         // Filters are passed in order; the chooser must list "Text" first and have it selected.
         request.filters = {{"Text", {"txt"}}, {"All", {"*"}}};
         backend.show_file_dialog(request, [&](auto p) { files.push_back(p); });
       },
       [&] {
         GtkFileChooserDialog* dialog = file_dialog();
         // The dialog can be visible before its default path is applied, so the check also waits
         // for a filename.
         if (!dialog || chooser_filename(dialog).empty()) return false;
         GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
         EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)),
                   window_titled("Dialog test window"));
         EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Pick one");
         // The returned list's nodes belong to the caller and are freed below; the filters
         // themselves are not.
         GSList* filters = gtk_file_chooser_list_filters(chooser);
         EXPECT_EQ(g_slist_length(filters), 2u);
         if (filters) {
           EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "Text");
         }
         g_slist_free(filters);
         EXPECT_STREQ(gtk_file_filter_get_name(gtk_file_chooser_get_filter(chooser)), "Text");
         // Accepting with the default file selected must answer with exactly that one path.
         gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
         return true;
       }});
  steps.push_back({"open, cancelled",
                   [&] {
                     ASSERT_EQ(files.size(), 1u);
                     ASSERT_TRUE(files[0]);
                     EXPECT_EQ(*files[0], std::vector<std::string>{(folder / "a.txt").string()});
                     casement::FileDialogRequest request;
                     request.parent = "main";
                     // OpenFolder must map to the folder-selection action, and a cancel must
                     // answer nullopt.
                     request.kind = casement::FileDialogKind::OpenFolder;
                     backend.show_file_dialog(request, [&](auto p) { files.push_back(p); });
                   },
                   [&] {
                     GtkFileChooserDialog* dialog = file_dialog();
                     if (!dialog) return false;
                     EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)),
                               GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
                     gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
                     return true;
                   }});
  steps.push_back({"save proposes the default name",
                   [&] {
                     ASSERT_EQ(files.size(), 2u);
                     EXPECT_EQ(files[1], std::nullopt);
                     casement::FileDialogRequest request;
                     request.parent = "main";
                     request.kind = casement::FileDialogKind::Save;
                     request.default_path = (folder / "new.txt").string();
                     backend.show_file_dialog(request, [&](auto p) { files.push_back(p); });
                   },
                   [&] {
                     // A save dialog checks the name before it answers, so its answer comes
                     // later.
                     if (files.size() == 3) return true;
                     GtkFileChooserDialog* dialog = file_dialog();
                     if (!dialog || chooser_filename(dialog).empty()) return false;
                     // default_path gives both the folder and the proposed name.
                     EXPECT_EQ(chooser_filename(dialog), (folder / "new.txt").string());
                     gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
                     return false;
                   }});
  // The page's own boxes: confirm answers the real choice, synchronously.
  steps.push_back({"confirm, answered OK",
                   [&] {
                     ASSERT_EQ(files.size(), 3u);
                     ASSERT_TRUE(files[2]);
                     EXPECT_EQ(*files[2], std::vector<std::string>{(folder / "new.txt").string()});
                     (void)backend.eval_script("main",
                                               "webkit.messageHandlers.casement.postMessage("
                                               "'confirm:' + confirm('Really?'))");
                   },
                   [&] { return answer_message("Really?", GTK_RESPONSE_YES); }});
  // The page's confirm() holds its script until the dialog is answered, so "confirm:true" can only
  // arrive after the previous step's answer.
  steps.push_back({"the page heard OK, and asks again", [&] {},
                   [&] {
                     // The second confirm starts from this check, after the first answer has been
                     // heard, so the two confirm dialogs never overlap.
                     if (!has_message("confirm:true")) return false;
                     (void)backend.eval_script("main",
                                               "webkit.messageHandlers.casement.postMessage("
                                               "'confirm:' + confirm('Really now?'))");
                     return true;
                   }});
  steps.push_back({"confirm, answered Cancel", [&] {},
                   [&] { return answer_message("Really now?", GTK_RESPONSE_NO); }});
  steps.push_back({"the page heard Cancel, and alerts", [&] {},
                   [&] {
                     if (!has_message("confirm:false")) return false;
                     (void)backend.eval_script(
                         "main",
                         "alert('Hello'); "
                         "webkit.messageHandlers.casement.postMessage('alerted')");
                     return true;
                   }});
  steps.push_back({"the alert waits for its button", [&] {},
                   [&] {
                     // While the alert is up its script is paused, so "alerted" must still be
                     // missing each time this polls before answering.
                     EXPECT_FALSE(has_message("alerted"));
                     return answer_message("Hello", GTK_RESPONSE_OK);
                   }});
  // The clipboard: our own round trip, then another program reads and writes it.
  steps.push_back({"clipboard round trip",
                   [&] {
                     // The read answers through its callback, later, from the loop; clip_done
                     // marks that the answer came.
                     ASSERT_TRUE(backend.write_clipboard_text("clip \xc3\xbc"));
                     backend.read_clipboard_text([&](std::optional<std::string> text) {
                       clip = std::move(text);
                       clip_done = true;
                     });
                   },
                   [&] { return has_message("alerted") && clip_done; }});
  steps.push_back({"another program reads our text",
                   [&] {
                     EXPECT_EQ(clip, "clip \xc3\xbc");
                     // xclip -o prints the clipboard to its stdout, which spawn collects.
                     spawn(reader, {"xclip", "-selection", "clipboard", "-o"});
                   },
                   [&] { return reader.ended; }});
  steps.push_back({"another program writes the clipboard",
                   [&] {
                     // The text must match byte for byte, with no newline added.
                     EXPECT_EQ(reader.out, "clip \xc3\xbc");
                     spawn(writer, {"xclip", "-selection", "clipboard", "-i"}, "from xclip");
                     // From here on, clip_done means that a read is in flight, so the check below
                     // starts at most one read at a time.
                     clip_done = false;
                   },
                   [&] {
                     // Reads start only after xclip has exited and repeat until one returns "from
                     // xclip"; a read that returns anything else only leads to another read.
                     if (!writer.ended) return false;
                     if (clip == "from xclip") return true;
                     if (!clip_done) {
                       clip_done = true;
                       backend.read_clipboard_text([&](std::optional<std::string> text) {
                         clip = std::move(text);
                         clip_done = false;
                       });
                     }
                     return false;
                   }});
  // Many dialogs at once: the loop stays live, and each is answered once when it ends.
  steps.push_back({"fifty dialogs open at once",
                   [&] {
                     ASSERT_TRUE(backend.write_clipboard_text("ours again"));  // xclip lets go
                     // Fifty identical "many" dialogs with the default buttons.
                     for (int i = 0; i < 50; ++i) {
                       casement::MessageDialogRequest request;
                       request.parent = "main";
                       request.message = "many";
                       backend.show_message_dialog(request, [&](bool yes) { many.push_back(yes); });
                     }
                     // Posted behind the dialogs, it must still run while they are open, which
                     // shows the dialogs do not block the loop.
                     backend.post([&] { ++posted_while_open; });
                   },
                   [&] { return posted_while_open == 1 && message_dialogs("many").size() == 50; }});
  // Exits with code 7 while the fifty dialogs are still open.
  steps.push_back({"the loop ends with them open", [&] { backend.request_exit(7); }, nullptr});

  quillmoor::testing::LoopDriver driver(backend, std::move(steps));
  int code = 0;
  {
    // The ticker lives only for the run, inside these braces, so it is gone before the checks
    // below.
    quillmoor::testing::LoopTicker ticker(backend, driver);
    code = backend.run([&] { driver.tick(); });
  }
  EXPECT_EQ(code, 7);
  // Fifty falses: every dialog still open at exit answered exactly once, as no.
  EXPECT_EQ(many, std::vector<bool>(50, false));
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing.
  fs::remove_all(folder, ec);
}

}  // namespace
