// The launch-at-login plug-in: its XDG autostart entry, written, read and removed in a
// private configuration folder, and checked with desktop-file-validate.
#include "support/plugin_harness.hpp"

#include <casement/plugins/autostart.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using casement::Json;
using quillmoor::testing::PluginHarness;
using quillmoor::testing::ScopedEnv;

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/autostart-test-XXXXXX";
    root_ = mkdtemp(pattern);
    env_.emplace("XDG_CONFIG_HOME", root_.string());
    quillmoor::testing::PluginHarnessOptions options;
    options.plugins.push_back(casement::plugins::autostart_plugin({.args = {"--minimized"}}));
    app_ = std::make_unique<PluginHarness>(std::move(options));
  }
  void TearDown() override {
    app_.reset();
    env_.reset();
    fs::remove_all(root_);
  }
  fs::path entry() const { return root_ / "autostart" / "com.quillmoor.app.desktop"; }
  std::string entry_text() const {
    std::ifstream in(entry());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  Json call(const std::string& command) {
    auto reply = app_->call("autostart", command);
    EXPECT_TRUE(reply);
    if (!reply) return Json("no reply");
    EXPECT_TRUE(reply->ok) << reply->text;
    return Json::parse(reply->text);
  }

  fs::path root_;
  std::optional<ScopedEnv> env_;
  std::unique_ptr<PluginHarness> app_;
};

TEST_F(AutostartTest, EnableWritesAValidEntryThatStartsThisProgramMinimised) {
  EXPECT_EQ(call("is_enabled"), false);
  EXPECT_EQ(call("enable"), nullptr);
  EXPECT_EQ(call("is_enabled"), true);
  const std::string text = entry_text();
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text.find("Exec=" + exe + " --minimized\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Name=QuillMoor\n"), std::string::npos);
  // The name `cmake --install` gives the icon.
  EXPECT_NE(text.find("Icon=com.quillmoor.app\n"), std::string::npos) << text;
  const std::string validate = "desktop-file-validate '" + entry().string() + "'";
  EXPECT_EQ(std::system(validate.c_str()), 0) << text;
  EXPECT_EQ(call("enable"), nullptr);  // again: still one entry, still enabled
  EXPECT_EQ(call("is_enabled"), true);
  EXPECT_EQ(call("disable"), nullptr);
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(call("is_enabled"), false);
  EXPECT_EQ(call("disable"), nullptr);  // nothing to remove is no error
}

TEST_F(AutostartTest, AnEntryTheUserDisabledOrEditedIsNotEnabled) {
  const std::vector<std::pair<std::string, std::string>> edits = {
      {"Terminal=false\n", "Terminal=false\nHidden=true\n"},
      {"X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false"},
      {"--minimized", "--minimized --other"},
      {"[Desktop Entry]", "[Something Else]"},
  };
  for (const auto& [from, to] : edits) {
    EXPECT_EQ(call("enable"), nullptr);
    std::string text = entry_text();
    text.replace(text.find(from), from.size(), to);
    std::ofstream(entry()) << text;
    EXPECT_EQ(call("is_enabled"), false) << to;
  }
}

TEST(AutostartEntryText, ExecQuotesWhatTheFormatReserves) {
  casement::plugins::AutostartEntry entry{
      "Quill \"Moor\"", "x", "/opt/My Apps/quill$moor", {"--minimized", "100%"}};
  const std::string text = casement::plugins::autostart_entry_text(entry);
  EXPECT_NE(text.find("Exec=\"/opt/My Apps/quill\\\\$moor\" --minimized 100%%\n"),
            std::string::npos)
      << text;
}

}  // namespace
