// Close to tray, the tray icon and its menu, deep links and the unread count, driven through
// the headless backend with the program's own hooks installed.
#include "config/window_icon.hpp"
#include "lib/dispatcher.hpp"
#include "lib/handlers.hpp"
#include "lib/tray_setup.hpp"
#include "lib/unread.hpp"
#include "platform_hardening/badge.hpp"
#include "support/command_fixture.hpp"

#include <casement/fatal.hpp>
#include <casement/isolation.hpp>
#include <casement/tray.hpp>

#include <gtest/gtest.h>

#include <future>

namespace {

using casement::Json;
using casement::MouseButton;
using casement::MouseButtonState;
using casement::TrayEventKind;
using casement::TrayIconEvent;
using namespace std::chrono_literals;

struct Options {
  bool window = true;
  bool tray = true;
};

// The program's window, tray and hooks on the headless backend, its loop on a thread.
class WindowApp {
 public:
  explicit WindowApp(Options options = {}) {
    auto backend = std::make_unique<casement::testing::HeadlessBackend>();
    backend_ = backend.get();
    casement::AppBuilder builder;
    builder.with_backend(std::move(backend))
        .invoke_handler(quillmoor::dispatch_command_shim)
        .on_window_event(quillmoor::handle_window_close)
        .setup([this, options](const casement::AppRef& app) -> casement::Expected<void> {
          quillmoor::subscribe_deep_links(app);
          if (options.tray) {
            if (auto made = quillmoor::create_tray_icon(app); !made) return made;
          }
          set_up_.set_value();
          return {};
        });
    casement::AppContext context;
    context.product_name = "QuillMoor";
    context.identifier = "com.quillmoor.app";
    context.isolation.keys = casement::draw_isolation_keys();
    context.default_window_icon = quillmoor::config::window_icon();
    if (options.window) {
      casement::WindowSettings main;
      main.label = "main";
      main.title = "QuillMoor";
      context.windows.push_back(main);
    }
    auto built = casement::build_app(std::move(builder), std::move(context));
    if (!built) casement::abort_with_message(built.error());
    app_ = *built;
    auto exit = exit_.get_future().share();
    exit_code_ = exit;
    loop_ = std::thread([this, app = app_] { exit_.set_value(casement::run_event_loop(app)); });
    set_up_.get_future().wait();
  }
  ~WindowApp() {
    casement::exit_app(app_, 99);
    loop_.join();
  }

  const casement::AppRef& app() const { return app_; }
  casement::testing::HeadlessBackend& backend() const { return *backend_; }
  std::optional<int> exit_code(std::chrono::milliseconds wait = 5s) const {
    if (exit_code_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return exit_code_.get();
  }

  template <class F>
  void on_main(F fn) {
    auto done = casement::call_on_main_thread(app_, std::move(fn));
    ASSERT_TRUE(done) << done.error();
  }

  casement::Reply call(std::string name, Json body) {
    auto sink = std::make_shared<quillmoor::testing::ReplySink>();
    bool matched = false;
    on_main([&] {
      matched = quillmoor::dispatch_command(
          quillmoor::testing::make_call(std::move(name), std::move(body), sink, app_));
    });
    EXPECT_TRUE(matched);
    auto reply = sink->wait();
    return reply.value_or(casement::Reply{false, "<no reply>", std::nullopt});
  }

  // Payloads of every native event of that name, as they come.
  std::shared_ptr<std::vector<std::string>> record(std::string name) {
    auto seen = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    mutexes_.push_back(mutex);
    casement::subscribe_event(app_, std::move(name), [seen, mutex](const casement::Event& e) {
      std::lock_guard lock(*mutex);
      seen->push_back(e.payload);
    });
    return seen;
  }

  casement::testing::HeadlessWindow main_window() const {
    auto w = backend_->window("main");
    EXPECT_TRUE(w);
    return w.value_or(casement::testing::HeadlessWindow{});
  }

  void close_main() {
    on_main([this] { backend_->simulate_close_request("main"); });
  }
  void tray_event(TrayIconEvent event) {
    on_main([&] { backend_->simulate_tray_event("main", event); });
  }
  void menu(const std::string& id) {
    on_main([&] { backend_->simulate_menu_choice("main", id); });
  }

 private:
  casement::testing::HeadlessBackend* backend_ = nullptr;
  casement::AppRef app_;
  std::promise<void> set_up_;
  std::promise<int> exit_;
  std::shared_future<int> exit_code_;
  std::thread loop_;
  std::vector<std::shared_ptr<std::mutex>> mutexes_;
};

class WindowLife : public ::testing::Test {
 protected:
  void SetUp() override { quillmoor::MINIMIZE_TO_TRAY.store(true); }
  void TearDown() override { quillmoor::MINIMIZE_TO_TRAY.store(true); }
};

TrayIconEvent click(MouseButton button, MouseButtonState state = MouseButtonState::Up,
                    TrayEventKind kind = TrayEventKind::Click) {
  return TrayIconEvent{kind, button, state};
}

casement::IconPixels plain_icon() {
  return casement::copy_image(quillmoor::config::window_icon());
}

casement::IconPixels badged_icon(std::uint32_t count) {
  auto badge = quillmoor::render_badge_icon(count);
  return casement::compose_overlay(quillmoor::config::window_icon(),
                                   casement::IconPixels{16, 16, {badge.begin(), badge.end()}});
}

TEST_F(WindowLife, SetUpMakesTheTrayIconWithItsMenuAndTheWindowItsIcon) {
  WindowApp app;
  auto tray = app.backend().tray("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->spec.id, "main");
  EXPECT_EQ(tray->spec.tooltip, "QuillMoor");
  EXPECT_EQ(tray->spec.title, "QuillMoor");
  EXPECT_TRUE(tray->spec.menu_on_left_click);
  EXPECT_EQ(tray->spec.icon, plain_icon());
  ASSERT_TRUE(tray->spec.menu);
  ASSERT_EQ(tray->spec.menu->items.size(), 2u);
  EXPECT_EQ(tray->spec.menu->items[0].id, "show");
  EXPECT_EQ(tray->spec.menu->items[0].text, "Show QuillMoor");
  EXPECT_EQ(tray->spec.menu->items[1].id, "quit");
  EXPECT_EQ(tray->spec.menu->items[1].text, "Quit");
  for (const auto& item : tray->spec.menu->items) {
    EXPECT_TRUE(item.enabled);
    EXPECT_FALSE(item.accelerator);
  }
  EXPECT_TRUE(casement::find_tray_icon(app.app(), "main"));
  EXPECT_FALSE(casement::find_tray_icon(app.app(), "Main"));
  EXPECT_EQ(app.main_window().icon, plain_icon());
  EXPECT_EQ(app.backend().application_id(), "com.quillmoor.app");
}

TEST_F(WindowLife, ATrayThatCannotBeMadeIsTheHooksError) {
  WindowApp app({.window = true, .tray = false});
  app.backend().fail_tray_creation("no tray here");
  casement::Expected<void> made;
  app.on_main([&] { made = quillmoor::create_tray_icon(app.app()); });
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "no tray here");
  EXPECT_FALSE(casement::find_tray_icon(app.app(), "main"));
}

TEST_F(WindowLife, CloseHidesToTheTrayAndALeftClickBringsTheWindowBack) {
  WindowApp app;
  auto cleanup = app.record("quillmoor:cleanup");
  app.close_main();
  auto hidden = app.main_window();
  EXPECT_FALSE(hidden.visible);
  EXPECT_TRUE(cleanup->empty());

  // Neither right, middle nor double clicks, nor pointer motion, bring it back.
  for (auto event : {click(MouseButton::Right), click(MouseButton::Middle),
                     click(MouseButton::Right, MouseButtonState::Down),
                     click(MouseButton::Left, MouseButtonState::Down, TrayEventKind::DoubleClick),
                     click(MouseButton::Left, MouseButtonState::Up, TrayEventKind::Enter),
                     click(MouseButton::Left, MouseButtonState::Up, TrayEventKind::Move),
                     click(MouseButton::Left, MouseButtonState::Up, TrayEventKind::Leave)}) {
    app.tray_event(event);
    EXPECT_FALSE(app.main_window().visible);
  }
  // Pressed and released both act, and twice is the same as once.
  for (auto state : {MouseButtonState::Down, MouseButtonState::Up}) {
    app.on_main([&] {
      (void)casement::hide_window(*casement::find_window(app.app(), "main"));
      app.backend().simulate_minimise("main");
    });
    app.tray_event(click(MouseButton::Left, state));
    app.tray_event(click(MouseButton::Left, state));
    auto back = app.main_window();
    EXPECT_TRUE(back.visible);
    EXPECT_FALSE(back.minimised);
    EXPECT_TRUE(back.focused);
  }
  EXPECT_TRUE(cleanup->empty());
  EXPECT_FALSE(app.exit_code(50ms));
}

TEST_F(WindowLife, WithTheFlagClearedCloseEmitsCleanupAndEndsTheLoop) {
  WindowApp app;
  auto cleanup = app.record("quillmoor:cleanup");
  EXPECT_TRUE(app.call("set_minimize_to_tray", {{"enabled", false}}).ok);
  EXPECT_FALSE(quillmoor::MINIMIZE_TO_TRAY.load());
  app.close_main();
  EXPECT_EQ(*cleanup, std::vector<std::string>{"null"});
  EXPECT_FALSE(app.backend().window("main"));
  EXPECT_EQ(app.exit_code(), 0);
}

TEST_F(WindowLife, MenuShowAndQuit) {
  WindowApp app;
  app.close_main();
  app.menu("Show");  // ids are compared exactly
  app.menu("");
  EXPECT_FALSE(app.main_window().visible);
  app.menu("show");
  EXPECT_TRUE(app.main_window().visible);
  EXPECT_TRUE(app.main_window().focused);
  EXPECT_FALSE(app.exit_code(50ms));
  app.menu("quit");
  EXPECT_FALSE(quillmoor::MINIMIZE_TO_TRAY.load());
  EXPECT_EQ(app.exit_code(), 0);
}

TEST_F(WindowLife, DeepLinkEventsReachThePageAsOneString) {
  WindowApp app;
  auto forwarded = app.record("quillmoor:deep-link");
  app.close_main();
  const std::string links = R"(["quillmoor://open/chat?id=1"])";
  ASSERT_TRUE(casement::emit_to_all_pages_text(app.app(), "deep-link://new-url", links));
  ASSERT_EQ(forwarded->size(), 1u);
  EXPECT_EQ(Json::parse((*forwarded)[0]), Json(links));
  EXPECT_TRUE(app.main_window().visible);
  EXPECT_TRUE(app.main_window().focused);
}

TEST_F(WindowLife, DeepLinkWithoutTheWindowIsOnlyLogged) {
  WindowApp app({.window = false, .tray = true});
  auto forwarded = app.record("quillmoor:deep-link");
  ASSERT_TRUE(casement::emit_to_all_pages_text(app.app(), "deep-link://new-url", R"(["x:"])"));
  EXPECT_TRUE(forwarded->empty());
}

TEST_F(WindowLife, SecondInstanceBringsTheWindowBack) {
  WindowApp app;
  app.close_main();
  app.on_main([&] {
    app.backend().simulate_minimise("main");
    quillmoor::handle_second_instance(app.app(), {"quillmoor", "quillmoor://x"}, "/");
  });
  auto back = app.main_window();
  EXPECT_TRUE(back.visible);
  EXPECT_FALSE(back.minimised);
  EXPECT_TRUE(back.focused);
}

TEST_F(WindowLife, ScreenAndTrayFlagCommands) {
  WindowApp app;
  auto r = app.call("set_secure_screen", {{"enabled", true}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "null");
  r = app.call("get_secure_screen", Json::object());
  EXPECT_EQ(r.text, "false");
  for (const char* command : {"set_minimize_to_tray", "set_secure_screen"}) {
    for (Json bad : {Json::object(), Json{{"enabled", nullptr}}, Json{{"enabled", "false"}},
                     Json{{"enabled", 0}}}) {
      r = app.call(command, bad);
      EXPECT_FALSE(r.ok) << command << " " << bad.dump();
      EXPECT_EQ(
          r.text.rfind(std::string("invalid args `enabled` for command `") + command + "`: ", 0),
          0u)
          << r.text;
      EXPECT_TRUE(quillmoor::MINIMIZE_TO_TRAY.load());
    }
  }
}

TEST_F(WindowLife, TooltipTexts) {
  EXPECT_EQ(quillmoor::tray_tooltip_text(0), "QuillMoor");
  EXPECT_EQ(quillmoor::tray_tooltip_text(1), "QuillMoor \xE2\x80\x94 1 unread message");
  EXPECT_EQ(quillmoor::tray_tooltip_text(12), "QuillMoor \xE2\x80\x94 12 unread messages");
  EXPECT_EQ(quillmoor::tray_tooltip_text(4294967295u),
            "QuillMoor \xE2\x80\x94 4294967295 unread messages");
}

TEST_F(WindowLife, BadgeCountSetsTooltipIconAndLauncherCount) {
  WindowApp app;
  struct Case {
    std::uint32_t count;
    std::string tooltip;
  };
  for (const Case& c :
       std::vector<Case>{{5, "QuillMoor \xE2\x80\x94 5 unread messages"},
                         {1, "QuillMoor \xE2\x80\x94 1 unread message"},
                         {10, "QuillMoor \xE2\x80\x94 10 unread messages"},
                         {4294967295u, "QuillMoor \xE2\x80\x94 4294967295 unread messages"}}) {
    auto r = app.call("set_badge_count", {{"count", c.count}});
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "null");
    EXPECT_EQ(app.backend().tray("main")->tooltip, c.tooltip);
    EXPECT_EQ(app.main_window().icon, badged_icon(c.count)) << c.count;
    EXPECT_EQ(app.backend().launcher_counts().back(), std::optional<std::uint64_t>(c.count));
  }
  // The tray count alone leaves the badge as it is.
  auto counts = app.backend().launcher_counts().size();
  EXPECT_TRUE(app.call("set_tray_unread", {{"count", 3}}).ok);
  EXPECT_EQ(app.backend().tray("main")->tooltip, "QuillMoor \xE2\x80\x94 3 unread messages");
  EXPECT_EQ(app.main_window().icon, badged_icon(4294967295u));
  EXPECT_EQ(app.backend().launcher_counts().size(), counts);

  EXPECT_TRUE(app.call("set_badge_count", {{"count", 0}}).ok);
  EXPECT_EQ(app.backend().tray("main")->tooltip, "QuillMoor");
  EXPECT_EQ(app.main_window().icon, plain_icon());
  EXPECT_EQ(app.backend().launcher_counts().back(), std::nullopt);
}

TEST_F(WindowLife, BadCountsAreRejectedAndChangeNothing) {
  WindowApp app;
  ASSERT_TRUE(app.call("set_badge_count", {{"count", 2}}).ok);
  auto counts = app.backend().launcher_counts();
  for (const char* command : {"set_badge_count", "set_tray_unread"}) {
    for (const char* body :
         {R"({"count":-1})", R"({"count":1.5})", R"({"count":"3"})", R"({"count":4294967296})",
          R"({"count":null})", R"({})", R"({"Count":3})"}) {
      auto r = app.call(command, Json::parse(body));
      EXPECT_FALSE(r.ok) << command << " " << body;
      EXPECT_EQ(
          r.text.rfind(std::string("invalid args `count` for command `") + command + "`: ", 0), 0u)
          << r.text;
    }
  }
  EXPECT_EQ(app.backend().tray("main")->tooltip, "QuillMoor \xE2\x80\x94 2 unread messages");
  EXPECT_EQ(app.main_window().icon, badged_icon(2));
  EXPECT_EQ(app.backend().launcher_counts(), counts);
}

TEST_F(WindowLife, BadgeWithoutTrayOrWindow) {
  {
    WindowApp app({.window = true, .tray = false});
    EXPECT_TRUE(app.call("set_badge_count", {{"count", 7}}).ok);
    EXPECT_TRUE(app.call("set_tray_unread", {{"count", 7}}).ok);
    EXPECT_EQ(app.main_window().icon, badged_icon(7));
  }
  {
    WindowApp app({.window = false, .tray = true});
    EXPECT_TRUE(app.call("set_badge_count", {{"count", 7}}).ok);
    EXPECT_EQ(app.backend().tray("main")->tooltip, "QuillMoor \xE2\x80\x94 7 unread messages");
    EXPECT_TRUE(app.backend().launcher_counts().empty());
  }
}

}  // namespace
