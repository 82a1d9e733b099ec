// Start-up: the plug-ins in their order with their settings, the context built complete, and the
// event loop's run with the windows of the context, the set-up hook and exit.
#include "config/app_context.hpp"
#include "lib/run.hpp"

#include <gtest/gtest.h>
#include <casement/testing/headless_backend.hpp>

#include <atomic>
#include <string>
#include <vector>

namespace {

TEST(StartupTest, PluginsAreRegisteredInTheirOrderWithTheirSettings) {
  casement::AppBuilder builder = quillmoor::make_app_builder();
  std::vector<std::string> names;
  for (const auto& plugin : builder.plugins()) names.push_back(plugin.name);
  const std::vector<std::string> expected{"single-instance",
                                          "autostart",
                                          "window-state",
                                          "global-shortcut",
                                          "dialog",
                                          "fs",
                                          "notification",
                                          "shell",
                                          "clipboard-manager",
                                          "process",
                                          "updater",
                                          "deep-link",
                                          "log"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(builder.plugins()[1].settings.at("args"), casement::Json::array({"--minimized"}));
  EXPECT_EQ(builder.plugins()[2].settings.at("filename"), ".window-state.json");
}

// On its own thread, or on the main thread, whose stack is as large (8 MiB by default).
TEST(StartupTest, ContextIsBuiltComplete) {
  for (auto build : {quillmoor::build_context_on_thread, quillmoor::build_context}) {
    casement::AppContext context = build();
    EXPECT_EQ(context.product_name, "QuillMoor");
    ASSERT_EQ(context.windows.size(), 1u);
    EXPECT_EQ(context.windows[0].label, "main");
    EXPECT_TRUE(context.isolation.keys);
    EXPECT_TRUE(context.default_window_icon);
  }
}

// The loop creates the window "main", then calls the set-up hook exactly once, and ends
// with the code an exit asks for.
TEST(StartupTest, LoopCreatesTheWindowThenRunsTheSetupHookOnceAndExitsWithTheCode) {
  auto backend = std::make_unique<casement::testing::HeadlessBackend>();
  casement::testing::HeadlessBackend* headless = backend.get();
  std::atomic<int> setup_calls{0};
  bool window_existed = false;
  casement::AppBuilder builder;
  builder.with_backend(std::move(backend))
      .setup([&](const casement::AppRef& app) -> casement::Expected<void> {
        ++setup_calls;
        window_existed = casement::find_window(app, "main").has_value();
        casement::exit_app(app, 7);
        return {};
      });
  auto app = casement::build_app(std::move(builder), quillmoor::build_context_on_thread());
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(casement::run_event_loop(*app), 7);
  EXPECT_EQ(setup_calls.load(), 1);
  EXPECT_TRUE(window_existed);
  auto window = headless->window("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->settings.title, "QuillMoor");
  EXPECT_EQ(window->page.url,
            casement::window_page_url(casement::app_context(*app), window->settings));
}

TEST(StartupTest, MissingDisplayIsAnErrorOfTheBuildNotACrash) {
  auto backend = std::make_unique<casement::testing::HeadlessBackend>();
  backend->fail_init("cannot open display: :99");
  casement::AppBuilder builder;
  builder.with_backend(std::move(backend));
  auto app = casement::build_app(std::move(builder), quillmoor::build_context_on_thread());
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), "cannot open display: :99");
}

}  // namespace
