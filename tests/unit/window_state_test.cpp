// The window-state plug-in: its file, the restore at creation, the save on close and the two
// commands, on the headless backend with a private configuration folder.
#include "support/plugin_harness.hpp"

#include <casement/plugins/window_state.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using casement::Json;
using casement::plugins::SavedWindowState;
using casement::plugins::SavedWindowStates;
using quillmoor::testing::PluginHarness;
using quillmoor::testing::ScopedEnv;

class WindowStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a writable char
    // array and not a string literal.
    char pattern[] = "/tmp/window-state-test-XXXXXX";
    root_ = mkdtemp(pattern);
    // Each test gets its own fresh root, held in a ScopedEnv built from XDG_CONFIG_HOME and that
    // root, so the plug-in's file lands under it and tests never see one another's state.
    env_.emplace("XDG_CONFIG_HOME", root_.string());
  }
  void TearDown() override {
    // The environment entry is dropped before the folder it names is deleted.
    env_.reset();
    std::error_code ec;
    // The read-only-folder test leaves the folder at owner read and exec only, and remove_all
    // could not delete entries inside it, so write access is given back first; the error_code
    // overloads keep teardown from throwing.
    fs::permissions(folder(), fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  fs::path folder() const { return root_ / "com.quillmoor.app"; }
  fs::path file() const { return folder() / ".window-state.json"; }
  void write_file(const std::string& text) const {
    fs::create_directories(folder());
    // Binary mode writes the bytes unchanged, so inputs such as the invalid "\xff\xfe" prefix
    // reach the reader as given.
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::unique_ptr<PluginHarness> start(bool can_position = true) {
    quillmoor::testing::PluginHarnessOptions options;
    options.plugins.push_back(casement::plugins::window_state_plugin({}));
    options.windows.push_back(quillmoor::testing::main_window_settings());
    options.prepare = [can_position](casement::testing::HeadlessBackend& backend) {
      // Two monitors side by side: 1920x1080 at the origin and 1280x1024 starting at x 1920;
      // can_position is handed to the backend with them.
      backend.set_monitors({{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}, can_position);
    };
    auto harness = std::make_unique<PluginHarness>(std::move(options));
    // The main window may not exist yet when the harness is built, so this polls up to 2000 times
    // at 1 ms, about two seconds; callers still check the window with ASSERT_TRUE.
    for (int i = 0; i < 2000 && !harness->backend().window("main"); ++i) usleep(1000);
    return harness;
  }

  fs::path root_;
  std::optional<ScopedEnv> env_;
};

TEST_F(WindowStateTest, FileRoundTripsAndWritesLeaveNoTemporaryFile) {
  SavedWindowStates states;
  // The asserts below read width 1000, x -5, maximized true and decorated false back from this
  // entry.
  states["main"] = SavedWindowState{1000, 700, -5, 20, true, true, false, false};
  // Only width is set here, so the round trip must also keep height absent rather than zero.
  states["other"].width = 300;
  ASSERT_TRUE(casement::plugins::write_window_states(file(), states));
  SavedWindowStates back = casement::plugins::read_window_states(file());
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back["main"].width, 1000);
  EXPECT_EQ(back["main"].x, -5);
  EXPECT_EQ(back["main"].maximized, true);
  EXPECT_EQ(back["main"].decorated, false);
  EXPECT_FALSE(back["other"].height.has_value());
  std::size_t entries = 0;
  // Exactly one entry in the folder shows the write left no temporary file beside the real one.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(WindowStateTest, DamagedTruncatedOrHugeFilesAreIgnored) {
  // One byte over the size limit, all spaces.
  const std::string huge(casement::plugins::kMaxWindowStateFileBytes + 1, ' ');
  // In order: truncated JSON, a top-level array, invalid UTF-8 bytes, a width of the wrong type,
  // and the oversized file.
  for (const std::string& text :
       {std::string("{\"main\": {\"width\": 900, \"hei"), std::string("[1,2,3]"),
        std::string("\xff\xfe garbage"), std::string("{\"main\": {\"width\": \"wide\"}}"), huge}) {
    write_file(text);
    SavedWindowStates states = casement::plugins::read_window_states(file());
    // Passes when there is no "main" entry or it has no width; the failure message shows the first
    // 40 characters of the input.
    EXPECT_FALSE(states.count("main") && states["main"].width) << text.substr(0, 40);
  }
}

TEST_F(WindowStateTest, OnlyPositionsOnSomeMonitorCount) {
  const std::vector<casement::MonitorArea> monitors{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  EXPECT_TRUE(casement::plugins::on_some_monitor(100, 100, 800, 600, monitors));
  // A partial overlap counts: x 2500..3300 and y 900..1500 meet the second monitor's area of x
  // 1920..3200, y 0..1024.
  EXPECT_TRUE(casement::plugins::on_some_monitor(2500, 900, 800, 600, monitors));
  // Only the 100x100 corner from (0,0) to (100,100) lies on the first monitor, and that is enough.
  EXPECT_TRUE(casement::plugins::on_some_monitor(-700, -500, 800, 600, monitors));
  EXPECT_FALSE(casement::plugins::on_some_monitor(5000, 100, 800, 600, monitors));
  EXPECT_FALSE(casement::plugins::on_some_monitor(100, 1100, 800, 600, monitors));
  // x runs from -900 to -100 and ends left of every monitor.
  EXPECT_FALSE(casement::plugins::on_some_monitor(-900, 0, 800, 600, monitors));
}

TEST_F(WindowStateTest, TheMainWindowIsRestoredAtCreation) {
  write_file(R"({"main": {"width": 1000, "height": 700, "x": 40, "y": 30,
                          "maximized": true, "visible": true, "decorated": true,
                          "fullscreen": false}})");
  auto app = start();
  auto w = app->backend().window("main");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->inner.width, 1000u);
  EXPECT_EQ(w->inner.height, 700u);
  EXPECT_EQ(w->settings.x, 40);
  EXPECT_EQ(w->settings.y, 30);
  EXPECT_TRUE(w->settings.maximized);
}

TEST_F(WindowStateTest, AnOffscreenPositionIsNotRestoredAndSizesKeepTheMinimum) {
  // 9000,9000 lies off both monitors, so no position is applied; the requested 200x100 ends up as
  // 800x600.
  write_file(R"({"main": {"width": 200, "height": 100, "x": 9000, "y": 9000}})");
  auto app = start();
  auto w = app->backend().window("main");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->settings.x.has_value());
  EXPECT_EQ(w->inner.width, 800u);
  EXPECT_EQ(w->inner.height, 600u);
}

TEST_F(WindowStateTest, AGarbageFileLeavesTheDefaultsAndIsReplacedOnSave) {
  write_file("not json at all");
  auto app = start();
  auto w = app->backend().window("main");
  ASSERT_TRUE(w);
  // 1280 is the default width the window has when nothing usable was restored.
  EXPECT_EQ(w->inner.width, 1280u);
  // Flags 63 sets the six low bits; 64 is rejected further down, and flags 1 and 4 are shown below
  // to select size and maximized.
  auto reply = app->call("window-state", "save_window_state", Json{{"flags", 63}});
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok) << reply->text;
  EXPECT_EQ(casement::plugins::read_window_states(file())["main"].width, 1280);
}

TEST_F(WindowStateTest, ACloseRequestSavesTheState) {
  auto app = start();
  ASSERT_TRUE(app->backend().simulate_resize("main", {1111, 777}));
  ASSERT_TRUE(app->backend().simulate_close_request("main"));
  // Saving on a close request is not awaited, so the test polls for the file for up to about two
  // seconds.
  for (int i = 0; i < 2000 && !fs::exists(file()); ++i) usleep(1000);
  SavedWindowStates saved = casement::plugins::read_window_states(file());
  EXPECT_EQ(saved["main"].width, 1111);
  EXPECT_EQ(saved["main"].visible, true);
}

// Quitting from the tray, or the process plug-in's exit, ends the loop without a close request.
TEST_F(WindowStateTest, TheEndOfTheLoopSavesShownWindowsAndKeepsHiddenOnesAsLastSaved) {
  auto app = start();
  ASSERT_TRUE(app->backend().simulate_resize("main", {1111, 777}));
  // Destroying the harness ends the loop, and the file is read right after, so the save at the end
  // of the loop is complete by then.
  app.reset();
  SavedWindowStates saved = casement::plugins::read_window_states(file());
  EXPECT_EQ(saved["main"].width, 1111);
  EXPECT_EQ(saved["main"].height, 777);
  EXPECT_EQ(saved["main"].visible, true);

  // Saved while shown, resized by the program while hidden, then quit.
  app = start();
  ASSERT_TRUE(app->backend().simulate_resize("main", {1000, 700}));
  auto reply = app->call("window-state", "save_window_state", Json{{"flags", 63}});
  ASSERT_TRUE(reply && reply->ok);
  // hide runs on the main thread through call_on_main_thread, and its result is checked inside the
  // lambda.
  ASSERT_TRUE(casement::call_on_main_thread(
      app->app(), [&] { ASSERT_TRUE(casement::app_backend(app->app()).hide("main")); }));
  ASSERT_TRUE(app->backend().simulate_resize("main", {900, 650}));
  app.reset();
  saved = casement::plugins::read_window_states(file());
  // The 900x650 size set while hidden is not written, so the shown-time save of 1000 stays.
  EXPECT_EQ(saved["main"].width, 1000);
  EXPECT_EQ(saved["main"].visible, true);
}

TEST_F(WindowStateTest, RestoreStateAppliesOnlyTheFlagsAsked) {
  auto app = start();
  // The file is written after start, so restore_state reads it when called, not at window
  // creation.
  write_file(R"({"main": {"width": 900, "height": 650, "x": 10, "y": 10, "maximized": true}})");
  auto reply = app->call("window-state", "restore_state", Json{{"label", "main"}, {"flags", 1}});
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok) << reply->text;
  auto w = app->backend().window("main");
  EXPECT_EQ(w->inner.width, 900u);
  // Flags 1 applied the size only, so the saved maximized state is left alone until flags 4 is
  // asked.
  EXPECT_FALSE(w->geometry.maximized);
  reply = app->call("window-state", "restore_state", Json{{"label", "main"}, {"flags", 4}});
  EXPECT_TRUE(app->backend().window("main")->geometry.maximized);
  // An unknown label gives a reply that is not ok.
  reply = app->call("window-state", "restore_state", Json{{"label", "nope"}, {"flags", 63}});
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
}

TEST_F(WindowStateTest, PositionIsNeitherSavedNorRestoredWhereWindowsCannotBePlaced) {
  write_file(R"({"main": {"width": 1000, "height": 700, "x": 40, "y": 30}})");
  auto app = start(/*can_position=*/false);
  auto w = app->backend().window("main");
  EXPECT_FALSE(w->settings.x.has_value());
  // Removing the file means what is read next comes only from this save.
  fs::remove(file());
  auto reply = app->call("window-state", "save_window_state", Json{{"flags", 63}});
  ASSERT_TRUE(reply && reply->ok);
  SavedWindowStates saved = casement::plugins::read_window_states(file());
  EXPECT_FALSE(saved["main"].x.has_value());
  // The width 1000 comes from the size restored at creation, though the position was dropped.
  EXPECT_EQ(saved["main"].width, 1000);
}

TEST_F(WindowStateTest, BadArgumentsAndAReadOnlyFolderAreClearErrors) {
  auto app = start();
  // Missing, negative, string, out-of-range and fractional flags must each fail with the same
  // message prefix.
  for (const Json& body : {Json::object(), Json{{"flags", -1}}, Json{{"flags", "all"}},
                           Json{{"flags", 64}}, Json{{"flags", 1.5}}}) {
    auto reply = app->call("window-state", "save_window_state", body);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok) << body.dump();
    EXPECT_TRUE(reply->text.starts_with("invalid args `flags` for command `save_window_state`"))
        << reply->text;
  }
  // Root ignores the permission bits, so the read-only case cannot be tested as root.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  fs::create_directories(folder());
  // Without write permission the plug-in cannot create or replace the file, so the save must
  // report failure.
  fs::permissions(folder(), fs::perms::owner_read | fs::perms::owner_exec);
  auto reply = app->call("window-state", "save_window_state", Json{{"flags", 63}});
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_TRUE(reply->text.starts_with("failed to save the window state: ")) << reply->text;
}

}  // namespace
