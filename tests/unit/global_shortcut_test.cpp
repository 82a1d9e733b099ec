// The global-shortcut plug-in on the headless backend: accelerator texts, registration, the
// event of a press, and shortcuts another program holds.
#include "support/plugin_harness.hpp"

#include <casement/plugins/global_shortcut.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using casement::Json;
using quillmoor::testing::PluginHarness;

TEST(Accelerators, ShortcutTextsBecomeGtkAccelerators) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CommandOrControl+Shift+K", "<Control><Shift>k"},
      {"CmdOrCtrl+Alt+F12", "<Control><Alt>F12"},
      {"Super+Space", "<Super>space"},
      {"shift+alt+pageup", "<Shift><Alt>Page_Up"},
      {"Ctrl+/", "<Control>slash"},
      {"Control+Plus", "<Control>plus"},
      {"F5", "F5"},
      {"Ctrl+ArrowLeft", "<Control>Left"},
  };
  for (const auto& [text, accelerator] : cases) {
    auto parsed = casement::plugins::parse_accelerator(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, accelerator) << text;
  }
  for (const std::string text : {"", "Ctrl+", "+K", "Ctrl+Shift", "Hyper+K", "Ctrl+Ctrl+K",
                                 "Ctrl+F0", "Ctrl+F25", "Ctrl+KK", "Ctrl+\xc3\xa9", "Ctrl++"}) {
    auto parsed = casement::plugins::parse_accelerator(text);
    EXPECT_FALSE(parsed) << text << " -> " << (parsed ? *parsed : "");
    if (!parsed) {
      EXPECT_TRUE(parsed.error().starts_with("invalid shortcut")) << parsed.error();
    }
  }
}

class GlobalShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quillmoor::testing::PluginHarnessOptions options;
    options.plugins.push_back(casement::plugins::global_shortcut_plugin({}));
    options.prepare = [](casement::testing::HeadlessBackend& backend) {
      backend.hold_shortcut_elsewhere("<Control><Alt>Delete");
    };
    app_ = std::make_unique<PluginHarness>(std::move(options));
  }
  casement::Reply call(const std::string& command, Json body) {
    auto reply = app_->call("global-shortcut", command, std::move(body));
    return reply ? *reply : casement::reply_error("<no reply>");
  }
  std::unique_ptr<PluginHarness> app_;
};

TEST_F(GlobalShortcutTest, ARegisteredShortcutReachesThePagesWhenPressed) {
  auto reply = call("register", Json{{"shortcuts", {"CommandOrControl+Shift+K"}}});
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(call("is_registered", Json{{"shortcut", "Ctrl+Shift+K"}}).text, "true");
  ASSERT_TRUE(app_->backend().simulate_shortcut("<Control><Shift>k"));
  for (int i = 0; i < 2000 && app_->events().empty(); ++i) usleep(1000);
  ASSERT_EQ(app_->events().size(), 1u);
  EXPECT_EQ(
      app_->events()[0],
      R"(global-shortcut://triggered {"shortcut":"CommandOrControl+Shift+K","state":"Pressed"})");
  reply = call("register", Json{{"shortcuts", {"Control+Shift+K"}}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text, "shortcut Control+Shift+K is already registered");
  ASSERT_TRUE(call("unregister", Json{{"shortcuts", {"CommandOrControl+Shift+K"}}}).ok);
  EXPECT_EQ(call("is_registered", Json{{"shortcut", "CommandOrControl+Shift+K"}}).text, "false");
  EXPECT_TRUE(app_->backend().grabbed_shortcuts().empty());
}

TEST_F(GlobalShortcutTest, AShortcutHeldElsewhereIsAnErrorAndGrabsNothingOfItsList) {
  auto reply = call("register", Json{{"shortcuts", {"Ctrl+Shift+J", "Ctrl+Alt+Delete"}}});
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(reply.text.starts_with("failed to register shortcut Ctrl+Alt+Delete: "))
      << reply.text;
  EXPECT_TRUE(app_->backend().grabbed_shortcuts().empty());
  EXPECT_EQ(call("is_registered", Json{{"shortcut", "Ctrl+Shift+J"}}).text, "false");
}

TEST_F(GlobalShortcutTest, BadArgumentsAreRejectedWithTheirText) {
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
  EXPECT_TRUE(app_->backend().grabbed_shortcuts().empty());
}

}  // namespace
