// The global-shortcut plug-in on the headless backend: accelerator texts, registration, the
// event of a press, and shortcuts another program holds.
#include "support/plugin_harness.hpp"

#include <casement/plugins/global_shortcut.hpp>
#include <casement/plugins/log.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <tuple>

#include <unistd.h>

namespace {

using casement::Json;
using quillmoor::testing::PluginHarness;

// What a text becomes: its accelerator, or the whole rejection.
TEST(Accelerators, ShortcutTextsBecomeGtkAcceleratorsOrAreRefused) {
  const std::string bare =
      ": a key without a modifier would be taken from every other program; only "
      "function keys and media keys may stand alone";
  const std::string f_range = " (function keys are F1 to F24)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CommandOrControl+Shift+K", "<Control><Shift>k"},
      {"CmdOrCtrl+Alt+F12", "<Control><Alt>F12"},
      {"Super+Space", "<Super>space"},
      {"shift+alt+pageup", "<Shift><Alt>Page_Up"},
      {"Ctrl+/", "<Control>slash"},
      {"Control+Plus", "<Control>plus"},
      {"Ctrl+ArrowLeft", "<Control>Left"},
      {"Alt+a", "<Alt>a"},
      // Keys that type nothing may stand alone.
      {"F5", "F5"},
      {"f24", "F24"},
      {"Shift+F1", "<Shift>F1"},
      {"MediaPlayPause", "XF86AudioPlay"},
      {"MediaTrackNext", "XF86AudioNext"},
      {"VolumeUp", "XF86AudioRaiseVolume"},
      {"AudioVolumeMute", "XF86AudioMute"},
      // Numbers past every integer type, and ones that wrap 32 and 64 bits.
      {"Control+F99999999999",
       "invalid shortcut \"Control+F99999999999\": unknown key \"F99999999999\"" + f_range},
      {"F4294967297", "invalid shortcut \"F4294967297\": unknown key \"F4294967297\"" + f_range},
      {"Ctrl+F18446744073709551617",
       "invalid shortcut \"Ctrl+F18446744073709551617\": unknown "
       "key \"F18446744073709551617\"" +
           f_range},
      {"Ctrl+F0", "invalid shortcut \"Ctrl+F0\": unknown key \"F0\"" + f_range},
      {"Ctrl+F25", "invalid shortcut \"Ctrl+F25\": unknown key \"F25\"" + f_range},
      {"Ctrl+F05", "invalid shortcut \"Ctrl+F05\": unknown key \"F05\"" + f_range},
      {"Ctrl+F-1", "invalid shortcut \"Ctrl+F-1\": unknown key \"F-1\""},
      {"Ctrl+F 1", "invalid shortcut \"Ctrl+F 1\": unknown key \"F 1\""},
      // Typing keys are never grabbed without a modifier.
      {"a", "invalid shortcut \"a\"" + bare},
      {"Shift+a", "<Shift>a"},
      {"Space", "invalid shortcut \"Space\"" + bare},
      {"Escape", "invalid shortcut \"Escape\"" + bare},
      {"Shift+Tab", "<Shift>Tab"},
      {"7", "invalid shortcut \"7\"" + bare},
      // Texts that name no key or an unknown part.
      {"", "invalid shortcut \"\": it names no key"},
      {std::string(257, 'a'), "invalid shortcut: too long"},
      {"Ctrl+", "invalid shortcut \"Ctrl+\": unknown key \"\""},
      {"+K", "invalid shortcut \"+K\": unknown modifier \"\""},
      {"Ctrl++", "invalid shortcut \"Ctrl++\": unknown modifier \"\""},
      {"Ctrl+Shift", "invalid shortcut \"Ctrl+Shift\": unknown key \"Shift\""},
      {"Hyper+K", "invalid shortcut \"Hyper+K\": unknown modifier \"Hyper\""},
      {"Ctrl+CommandOrControl+K",
       "invalid shortcut \"Ctrl+CommandOrControl+K\": modifier given "
       "twice"},
      {"Ctrl+KK", "invalid shortcut \"Ctrl+KK\": unknown key \"KK\""},
      {"Ctrl+\xc3\xa9", "invalid shortcut \"Ctrl+\xc3\xa9\": unknown key \"\xc3\xa9\""},
      {"Ctrl+\xe9", "invalid shortcut \"Ctrl+\xe9\": unknown key \"\xe9\""},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = casement::plugins::parse_accelerator(text);
    // parsed acts like an expected: its value is the accelerator and its error() is the refusal
    // text, so one string per case covers both outcomes.
    EXPECT_EQ(parsed ? *parsed : parsed.error(), expected) << text;
    // The prefix check keeps an accepted accelerator from passing as a refusal, or the other way
    // round. It relies on every refusal in the table starting with "invalid shortcut".
    EXPECT_EQ(static_cast<bool>(parsed), !expected.starts_with("invalid shortcut")) << text;
  }
}

// Each test gets a fresh harness that loads only the global-shortcut plug-in, built with default
// options. No grab or registration carries over between tests.
class GlobalShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quillmoor::testing::PluginHarnessOptions options;
    options.plugins.push_back(casement::plugins::global_shortcut_plugin({}));
    // The backend reports Ctrl+Alt+Delete as held by another program. Registering it must then
    // fail with "failed to register shortcut ...".
    options.prepare = [](casement::testing::HeadlessBackend& backend) {
      backend.hold_shortcut_elsewhere("<Control><Alt>Delete");
    };
    app_ = std::make_unique<PluginHarness>(std::move(options));
  }
  // A missing reply becomes an error reply reading "<no reply>". Tests can then read ok and text
  // without checking whether any reply came back.
  casement::Reply call(const std::string& command, Json body) {
    auto reply = app_->call("global-shortcut", command, std::move(body));
    return reply ? *reply : casement::reply_error("<no reply>");
  }
  std::unique_ptr<PluginHarness> app_;
};

TEST_F(GlobalShortcutTest, ARegisteredShortcutReachesThePagesWhenPressed) {
  // Registered under the CommandOrControl spelling. The triggered event below carries this exact
  // text back.
  auto reply = call("register", Json{{"shortcuts", {"CommandOrControl+Shift+K"}}});
  ASSERT_TRUE(reply.ok) << reply.text;
  // A different spelling of the same keys answers "true": lookups compare the parsed accelerator,
  // not the text given.
  EXPECT_EQ(call("is_registered", Json{{"shortcut", "Ctrl+Shift+K"}}).text, "true");
  // The press is simulated in the accelerator form the backend grabbed, <Control><Shift>k.
  ASSERT_TRUE(app_->backend().simulate_shortcut("<Control><Shift>k"));
  // Events arrive asynchronously. This polls every millisecond, up to 2000 times (about two
  // seconds), until one is recorded.
  for (int i = 0; i < 2000 && app_->events().empty(); ++i) usleep(1000);
  ASSERT_EQ(app_->events().size(), 1u);
  EXPECT_EQ(
      app_->events()[0],
      R"(global-shortcut://triggered {"shortcut":"CommandOrControl+Shift+K","state":"Pressed"})");
  // Control+Shift+K parses to the same accelerator as the registered shortcut, so it counts as a
  // duplicate. The message names the new spelling.
  reply = call("register", Json{{"shortcuts", {"Control+Shift+K"}}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text, "shortcut Control+Shift+K is already registered");
  // Unregistering uses the originally registered text. After it the lookup answers "false" and the
  // backend holds no grab.
  ASSERT_TRUE(call("unregister", Json{{"shortcuts", {"CommandOrControl+Shift+K"}}}).ok);
  EXPECT_EQ(call("is_registered", Json{{"shortcut", "CommandOrControl+Shift+K"}}).text, "false");
  EXPECT_TRUE(app_->backend().grabbed_shortcuts().empty());
}

TEST_F(GlobalShortcutTest, AShortcutHeldElsewhereIsAnErrorAndGrabsNothingOfItsList) {
  // The first shortcut is free and the second is held elsewhere. The whole list fails, and the
  // error names only the shortcut that could not be grabbed.
  auto reply = call("register", Json{{"shortcuts", {"Ctrl+Shift+J", "Ctrl+Alt+Delete"}}});
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(reply.text.starts_with("failed to register shortcut Ctrl+Alt+Delete: "))
      << reply.text;
  // Ctrl+Shift+J was listed before the failing one, yet it is neither grabbed nor registered: a
  // list is taken whole or not at all.
  EXPECT_TRUE(app_->backend().grabbed_shortcuts().empty());
  EXPECT_EQ(call("is_registered", Json{{"shortcut", "Ctrl+Shift+J"}}).text, "false");
}

TEST_F(GlobalShortcutTest, BadArgumentsAreRejectedWithTheirText) {
  // Argument errors name the key and the command. A text that parses badly is answered with the
  // parser's own message, unchanged.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(),
       "invalid args `shortcuts` for command `register`: missing required key shortcuts"},
      {Json{{"shortcuts", "Ctrl+K"}},
       "invalid args `shortcuts` for command `register`: invalid type: expected a sequence"},
      {Json{{"shortcuts", {1}}},
       "invalid args `shortcuts` for command `register`: invalid type: expected a string"},
      {Json{{"shortcuts", {"Ctrl+Nope"}}}, "invalid shortcut \"Ctrl+Nope\": unknown key \"Nope\""},
  };
  for (const auto& [body, text] : cases) {
    auto reply = call("register", body);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, text);
  }
  // None of the rejected requests left a grab behind.
  EXPECT_TRUE(app_->backend().grabbed_shortcuts().empty());
}

// Page text that once ended the process, a bare key, and the one command of the manifest
// that is not served: each is answered, nothing is grabbed, and the plug-in goes on answering.
TEST_F(GlobalShortcutTest, RefusedTextsAreAnsweredAndGrabNothing) {
  const std::string overflow = "Control+F99999999999";
  const std::string overflow_error =
      "invalid shortcut \"Control+F99999999999\": unknown key \"F99999999999\" (function keys "
      "are F1 to F24)";
  // The overflowing text is refused by register, unregister and is_registered alike, so each
  // command parses before acting. The list with a bare "a" is refused although Ctrl+K in it is
  // valid. register_all is answered as not available.
  const std::vector<std::tuple<std::string, Json, std::string>> cases = {
      {"register", Json{{"shortcuts", {overflow}}}, overflow_error},
      {"unregister", Json{{"shortcuts", {overflow}}}, overflow_error},
      {"is_registered", Json{{"shortcut", overflow}}, overflow_error},
      {"register", Json{{"shortcuts", {"Ctrl+K", "a"}}},
       "invalid shortcut \"a\": a key without a modifier would be taken from every other "
       "program; only function keys and media keys may stand alone"},
      {"register_all", Json{{"shortcuts", {"Ctrl+K"}}},
       "plugin:global-shortcut|register_all is not available"},
  };
  for (const auto& [command, body, text] : cases) {
    auto reply = call(command, body);
    EXPECT_FALSE(reply.ok) << command;
    EXPECT_EQ(reply.text, text) << command;
  }
  // Ctrl+K from the refused list was not grabbed either.
  EXPECT_TRUE(app_->backend().grabbed_shortcuts().empty());
  // After all the refusals the plug-in still serves requests. A function key and a media key may
  // be registered without a modifier.
  auto reply = call("register", Json{{"shortcuts", {"F7", "MediaPlayPause"}}});
  EXPECT_TRUE(reply.ok) << reply.text;
  // The backend holds the accelerator forms, in the order the list gave them.
  EXPECT_EQ(app_->backend().grabbed_shortcuts(), (std::vector<std::string>{"F7", "XF86AudioPlay"}));
}

// A press runs inside the key grabber's callback: what goes wrong delivering it is logged and
// the program keeps running.
TEST_F(GlobalShortcutTest, APressWhoseDeliveryThrowsIsLoggedAndTheProgramGoesOn) {
  // The process id in the folder name keeps concurrent test runs from sharing a log folder.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("global-shortcut-test-" + std::to_string(::getpid()));
  casement::plugins::LogSettings settings;
  settings.to_stdout = false;
  settings.route_glib = false;
  settings.folder = dir;
  // install_logging yields the log file's path, or an error text in file_error when no file could
  // be opened.
  auto installed = casement::log::install_logging(settings, "ShortcutTest", "org.example.test");
  ASSERT_TRUE(installed.file) << installed.file_error.value_or("");
  // Every triggered event reaches a listener that throws. The error is raised inside delivery of
  // the press.
  casement::subscribe_event(app_->app(), "global-shortcut://triggered",
                            [](const casement::Event&) { throw std::runtime_error("listener"); });

  ASSERT_TRUE(call("register", Json{{"shortcuts", {"Ctrl+Alt+T"}}}).ok);
  ASSERT_TRUE(app_->backend().simulate_shortcut("<Control><Alt>t"));
  std::string logged;
  // Each round flushes the log outputs and rereads the whole file. It stops once the shortcut's
  // text appears, or after about two seconds.
  for (int i = 0; i < 2000 && logged.find("Ctrl+Alt+T") == std::string::npos; ++i) {
    usleep(1000);
    casement::log::flush_log_outputs();
    std::ifstream in(*installed.file);
    logged.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The logged line carries the plug-in's category, the ERROR level, the shortcut as registered,
  // and the exception's message.
  EXPECT_NE(logged.find("[casement::global_shortcut][ERROR] the press of shortcut Ctrl+Alt+T "
                        "was not delivered: listener"),
            std::string::npos)
      << logged;
  // The shortcut stays registered after the failed delivery.
  EXPECT_EQ(call("is_registered", Json{{"shortcut", "Ctrl+Alt+T"}}).text, "true");
  // Logging is uninstalled before the folder is removed, so nothing writes into it afterwards.
  casement::log::uninstall_logging();
  std::filesystem::remove_all(dir);
}

}  // namespace
