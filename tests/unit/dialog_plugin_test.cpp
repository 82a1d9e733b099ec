// The dialog and clipboard plug-ins on the headless backend, which plays the user: what each
// command asks of the native dialogs, what it answers, and untrusted arguments.
#include <casement/app.hpp>
#include <casement/ipc.hpp>
#include <casement/plugins/clipboard.hpp>
#include <casement/plugins/dialog.hpp>
#include <casement/testing/headless_backend.hpp>

#include "support/plugin_app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using casement::Json;
using namespace std::chrono_literals;
using quillmoor::testing::ReplySink;

// Wraps the shared test app with the dialog and clipboard plug-ins, plus a capability table
// granting each listed command to the main window.
class PluginApp : public quillmoor::testing::PluginApp {
 public:
  PluginApp()
      : quillmoor::testing::PluginApp(
            {casement::plugins::dialog_plugin(), casement::plugins::clipboard_plugin()}, table()) {}

 private:
  // Only these keys are granted. "plugin:dialog|nope" is not among them, which is why the unknown
  // command later is refused by the ACL.
  static casement::CapabilityTable table() {
    casement::CapabilityTable table;
    for (const char* key :
         {"plugin:dialog|open", "plugin:dialog|save", "plugin:dialog|message", "plugin:dialog|ask",
          "plugin:dialog|confirm", "plugin:clipboard-manager|write_text",
          "plugin:clipboard-manager|read_text", "plugin:clipboard-manager|clear"})
      table.allowed[key] = {quillmoor::testing::main_window_grant()};
    return table;
  }
};

TEST(DialogPlugin, OpenAndSaveAskTheNativeFileDialogAndAnswerItsChoice) {
  PluginApp app;
  auto& backend = app.backend();
  auto opened =
      app.send("plugin:dialog|open", Json{{"options",
                                           {{"title", "Pick"},
                                            {"defaultPath", "/home/u/Pictures"},
                                            {"multiple", true},
                                            {"filters",
                                             {{{"name", "Images"}, {"extensions", {"png", "jpg"}}},
                                              {{"name", "All"}, {"extensions", {"*"}}}}}}}});
  // Dialogs open asynchronously, so wait_for polls until the backend holds exactly one pending
  // native file dialog.
  ASSERT_TRUE(app.wait_for([&] { return backend.open_native_file_dialogs().size() == 1; }));
  auto request = backend.open_native_file_dialogs()[0];
  EXPECT_EQ(request.kind, casement::FileDialogKind::OpenFiles);
  EXPECT_EQ(request.parent, "main");
  EXPECT_EQ(request.title, "Pick");
  EXPECT_EQ(request.default_path, "/home/u/Pictures");
  EXPECT_TRUE(request.multiple);
  ASSERT_EQ(request.filters.size(), 2u);
  EXPECT_EQ(request.filters[0].name, "Images");
  EXPECT_EQ(request.filters[0].extensions, (std::vector<std::string>{"png", "jpg"}));
  EXPECT_EQ(request.filters[1].name, "All");
  // The second path holds the invalid byte 0xff. The reply must show it replaced by U+FFFD (bytes
  // EF BF BD), so the reply stays valid JSON text.
  ASSERT_TRUE(backend.answer_native_file_dialog(
      std::vector<std::string>{"/home/u/a.png", std::string("/home/u/\xff.jpg")}));
  auto reply = opened->wait();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "[\"/home/u/a.png\",\"/home/u/\xef\xbf\xbd.jpg\"]");

  struct Case {
    std::string key;
    Json body;
    casement::FileDialogKind kind;
    std::optional<std::vector<std::string>> answer;
    std::string reply;
  };
  // An empty body or null options gives an OpenFiles dialog, and "directory" true gives
  // OpenFolder. A single chosen path is answered as a bare JSON string, not an array. A cancelled
  // dialog (nullopt) is answered as null.
  const std::vector<Case> cases = {
      {"plugin:dialog|open", Json::object(), casement::FileDialogKind::OpenFiles,
       std::vector<std::string>{"/a"}, "\"/a\""},
      {"plugin:dialog|open",
       {{"options", nullptr}},
       casement::FileDialogKind::OpenFiles,
       std::nullopt,
       "null"},
      {"plugin:dialog|open",
       {{"options", {{"directory", true}}}},
       casement::FileDialogKind::OpenFolder,
       std::vector<std::string>{"/d"},
       "\"/d\""},
      {"plugin:dialog|save",
       {{"options", {{"defaultPath", "/home/u/x.txt"}}}},
       casement::FileDialogKind::Save,
       std::vector<std::string>{"/home/u/y.txt"},
       "\"/home/u/y.txt\""},
      {"plugin:dialog|save", Json::object(), casement::FileDialogKind::Save, std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    auto sink = app.send(c.key, c.body);
    // Each case waits for exactly one open dialog. This also shows the previous case's dialog was
    // closed once it was answered.
    ASSERT_TRUE(app.wait_for([&] { return backend.open_native_file_dialogs().size() == 1; }));
    EXPECT_EQ(backend.open_native_file_dialogs()[0].kind, c.kind) << c.body.dump();
    ASSERT_TRUE(backend.answer_native_file_dialog(c.answer));
    auto r = sink->wait();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->text, c.reply) << c.key << " " << c.body.dump();
    EXPECT_EQ(sink->count(), 1u);
  }
}

TEST(DialogPlugin, MessageAndAskAnswerTheUsersChoice) {
  PluginApp app;
  auto& backend = app.backend();
  struct Case {
    std::string command;
    Json body;
    bool user_says_yes;
    std::string reply;
    casement::MessageKind kind;
    casement::MessageButtons buttons;
  };
  using casement::MessageButtons;
  using casement::MessageKind;
  // A missing or null "kind" falls back to Info. message uses an Ok button, while ask and confirm
  // use YesNo. The reply is the user's choice as a JSON boolean, even for message, which answers
  // false when the user declines.
  const std::vector<Case> cases = {
      {"message", {{"message", "Saved"}}, true, "true", MessageKind::Info, MessageButtons::Ok},
      {"message",
       {{"message", "Careful"}, {"kind", "warning"}, {"title", "T"}},
       false,
       "false",
       MessageKind::Warning,
       MessageButtons::Ok},
      {"ask",
       {{"message", "Delete?"}, {"kind", "error"}},
       true,
       "true",
       MessageKind::Error,
       MessageButtons::YesNo},
      {"ask",
       {{"message", "Delete?"}, {"kind", nullptr}},
       false,
       "false",
       MessageKind::Info,
       MessageButtons::YesNo},
      {"confirm", {{"message", "Sure?"}}, true, "true", MessageKind::Info, MessageButtons::YesNo},
  };
  for (const auto& c : cases) {
    auto sink = app.send("plugin:dialog|" + c.command, c.body);
    ASSERT_TRUE(app.wait_for([&] { return backend.open_message_dialogs().size() == 1; }));
    auto request = backend.open_message_dialogs()[0];
    EXPECT_EQ(request.parent, "main");
    EXPECT_EQ(request.message, c.body["message"].get<std::string>());
    EXPECT_EQ(request.kind, c.kind) << c.body.dump();
    EXPECT_EQ(request.buttons, c.buttons) << c.body.dump();
    if (c.command == "confirm") {
      EXPECT_EQ(request.ok_label, "_OK");
    }
    ASSERT_TRUE(backend.answer_message_dialog(c.user_says_yes));
    auto r = sink->wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, c.reply) << c.command << " " << c.body.dump();
  }

  // A 10 MB message is answered like any other; the dialog shows its start only.
  std::string huge(10 << 20, 'm');
  // The euro sign takes bytes 8190 to 8192 and straddles the cut. The expected text is 8190 'm'
  // bytes plus an ellipsis, so the cut backs off to the start of that character rather than
  // splitting it.
  huge.replace(8190, 3, "\xe2\x82\xac");  // a three-byte character across the cut
  auto sink = app.send("plugin:dialog|message", Json{{"message", huge}, {"title", huge}});
  ASSERT_TRUE(app.wait_for([&] { return backend.open_message_dialogs().size() == 1; }));
  auto shown = backend.open_message_dialogs()[0];
  EXPECT_EQ(shown.message, std::string(8190, 'm') + "\u2026");
  // The extra 3 bytes allow for the ellipsis, U+2026, which is three bytes in UTF-8.
  EXPECT_LE(shown.title.size(), casement::plugins::kMaxShownTitleBytes + 3);
  ASSERT_TRUE(backend.answer_message_dialog(true));
  ASSERT_TRUE(sink->wait());
  EXPECT_EQ(sink->wait()->text, "true");
}

TEST(DialogPlugin, DialogsComeOneAtATimeAndAFloodIsRefused) {
  PluginApp app;
  auto& backend = app.backend();
  std::vector<std::shared_ptr<ReplySink>> sinks;
  for (int i = 0; i < 1000; ++i)
    sinks.push_back(app.send("plugin:dialog|ask", Json{{"message", "Q" + std::to_string(i)}}));
  // The refusal text below gives this limit as 32.
  const std::size_t waiting = casement::plugins::kMaxWaitingDialogs;
  // Calls beyond the waiting limit are refused at once, without a dialog, so their replies are
  // ready before any dialog is answered.
  for (std::size_t i = waiting; i < sinks.size(); ++i) {
    auto r = sinks[i]->wait();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->text, "too many dialogs are open: at most 32 can wait at once");
  }
  // Each waiting call gets its own dialog, in order, once the one before it is answered.
  for (std::size_t i = 0; i < waiting; ++i) {
    // Only one message dialog is open at a time, and they appear in send order, so dialog i shows
    // "Q" followed by i.
    ASSERT_TRUE(app.wait_for([&] { return backend.open_message_dialogs().size() == 1; })) << i;
    EXPECT_EQ(backend.open_message_dialogs()[0].message, "Q" + std::to_string(i));
    // A waiting call has no reply until its own dialog is answered.
    EXPECT_EQ(sinks[i]->count(), 0u);
    ASSERT_TRUE(backend.answer_message_dialog(i % 2 == 0));
    auto r = sinks[i]->wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, i % 2 == 0 ? "true" : "false");
  }
  // Every call, refused or answered, got exactly one reply.
  for (auto& sink : sinks) EXPECT_EQ(sink->count(), 1u);
  // The queue is free again.
  auto again = app.send("plugin:dialog|message", Json{{"message", "again"}});
  ASSERT_TRUE(app.wait_for([&] { return backend.open_message_dialogs().size() == 1; }));
  ASSERT_TRUE(backend.answer_message_dialog(true));
  EXPECT_TRUE(again->wait());
}

TEST(DialogPlugin, DialogsStillOpenWhenTheLoopEndsAreAnsweredAsCancelled) {
  PluginApp app;
  auto open = app.send("plugin:dialog|open", Json::object());
  auto ask = app.send("plugin:dialog|ask", Json{{"message", "?"}});
  auto message = app.send("plugin:dialog|message", Json{{"message", "!"}});
  // Only the open dialog is showing; ask and message are still waiting. Stopping the app answers
  // all three as cancelled: null for open, false for ask and for message.
  ASSERT_TRUE(app.wait_for([&] { return app.backend().open_native_file_dialogs().size() == 1; }));
  app.stop();
  for (const auto& [sink, reply] : {std::pair{open, "null"}, {ask, "false"}, {message, "false"}}) {
    auto r = sink->wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, reply);
    EXPECT_EQ(sink->count(), 1u);
  }
}

TEST(DialogPlugin, UntrustedArgumentsAreRefusedBeforeAnyDialog) {
  PluginApp app;
  struct Case {
    std::string command;
    casement::CallBody body;
    std::string error;
  };
  // Nested fields are named by dotted paths, e.g. options.filters.name. A filter without a name
  // reads as null, which fails the string check. Bytes bodies fail on the first key each command
  // reads.
  const std::vector<Case> cases = {
      {"message", Json::object(),
       "invalid args `message` for command `message`: command message missing required key "
       "message"},
      {"message", Json{{"message", nullptr}},
       "invalid args `message` for command `message`: invalid type: null, expected a string"},
      {"ask", Json{{"message", 5}},
       "invalid args `message` for command `ask`: invalid type: integer `5`, expected a string"},
      {"ask", Json{{"message", "?"}, {"kind", "loud"}},
       "invalid args `kind` for command `ask`: invalid value: string \"loud\", expected one of "
       "\"info\", \"warning\", \"error\""},
      {"message", Json{{"message", "?"}, {"title", {1}}},
       "invalid args `title` for command `message`: invalid type: sequence, expected a string"},
      {"message", Json{{"message", "?"}, {"okLabel", true}},
       "invalid args `okLabel` for command `message`: invalid type: boolean `true`, expected a "
       "string"},
      {"open", Json{{"options", "x"}},
       "invalid args `options` for command `open`: invalid type: string \"x\", expected a map"},
      {"open", Json{{"options", {{"multiple", "yes"}}}},
       "invalid args `options.multiple` for command `open`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"open", Json{{"options", {{"filters", "x"}}}},
       "invalid args `options.filters` for command `open`: invalid type: string \"x\", expected "
       "a sequence"},
      {"save", Json{{"options", {{"filters", {{{"extensions", {"a"}}}}}}}},
       "invalid args `options.filters.name` for command `save`: invalid type: null, expected a "
       "string"},
      {"save", Json{{"options", {{"filters", {{{"name", "n"}, {"extensions", {1}}}}}}}},
       "invalid args `options.filters.extensions` for command `save`: invalid type: integer "
       "`1`, expected a string"},
      {"save", Json{{"options", {{"title", 1.5}}}},
       "invalid args `options.title` for command `save`: invalid type: floating point `1.5`, "
       "expected a string"},
      {"open", casement::RawBody{1, 2},
       "invalid args `options` for command `open`: command open expected a value for key "
       "options but the IPC call used a bytes payload"},
      {"message", casement::RawBody{1},
       "invalid args `message` for command `message`: command message expected a value for key "
       "message but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    // app.call waits for the reply itself, so each rejection can be checked at once.
    auto reply = app.call("plugin:dialog|" + c.command, c.body);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, c.error);
  }
  // No rejected call left a dialog behind, because arguments are checked before any dialog is
  // requested.
  EXPECT_TRUE(app.backend().open_message_dialogs().empty());
  EXPECT_TRUE(app.backend().open_native_file_dialogs().empty());
  // A command the plug-in does not have is the shell's "not found".
  auto unknown = app.call("plugin:dialog|nope", Json::object());
  // The unknown command has no entry in the capability table, so the reply is the ACL refusal.
  EXPECT_EQ(unknown.text, "Command plugin:dialog|nope not allowed by ACL");
}

TEST(ClipboardPlugin, TextRoundTripAndBadInput) {
  PluginApp app;
  // Before anything is written, reading the clipboard fails with an error, not an empty string.
  auto empty = app.call("plugin:clipboard-manager|read_text", Json::object());
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.text, "the clipboard contents were not available");
  // The round trip covers non-ASCII text, the empty string and 1 MiB of text.
  for (const std::string& text :
       {std::string("hello ünïcode"), std::string(), std::string(1 << 20, 'c')}) {
    auto written = app.call("plugin:clipboard-manager|write_text", Json{{"text", text}});
    EXPECT_EQ(written.text, "null");
    EXPECT_EQ(app.backend().clipboard_text(), text);
    auto read = app.call("plugin:clipboard-manager|read_text", Json::object());
    ASSERT_TRUE(read.ok);
    // read_text answers with the text as a JSON string.
    EXPECT_EQ(read.text, Json(text).dump());
  }
  auto bad = app.call("plugin:clipboard-manager|write_text", Json{{"text", 5}});
  EXPECT_EQ(bad.text,
            "invalid args `text` for command `write_text`: invalid type: integer `5`, expected a "
            "string");
  auto missing = app.call("plugin:clipboard-manager|write_text", Json::object());
  EXPECT_FALSE(missing.ok);
  auto clear = app.call("plugin:clipboard-manager|clear", Json::object());
  // clear is answered with a not-available error rather than emptying the clipboard.
  EXPECT_EQ(clear.text, "plugin:clipboard-manager|clear is not available");
}

}  // namespace
