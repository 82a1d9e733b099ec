// Deep links on the command line: which arguments count, and what a later launch's hand-over
// turns into, through the real single-instance socket.
#include "casement/plugins/deep_link.hpp"
#include "casement/plugins/single_instance.hpp"
#include "support/command_fixture.hpp"

#include <casement/fatal.hpp>
#include <casement/ipc.hpp>
#include <casement/isolation.hpp>
#include <casement/testing/headless_backend.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

namespace {

namespace fs = std::filesystem;
namespace plugins = casement::plugins;
using casement::Json;
using namespace std::chrono_literals;

const std::vector<std::string> kSchemes = {"quillmoor"};

TEST(DeepLink, OnlyWellFormedUrlsOfTheSchemeCount) {
  // Accepted forms include the form with no slashes after the colon, a valid percent escape, and a
  // bracketed IPv6 host with a port.
  for (const char* good : {"quillmoor://open/chat", "quillmoor:chat/1", "QuillMoor://x?y=1#f",
                           "quillmoor://open/a%20b", "quillmoor://[::1]:9/x"}) {
    EXPECT_TRUE(plugins::is_deep_link(good, kSchemes)) << good;
  }
  // The part after the scheme alone already fills kMaxDeepLinkBytes, so the whole link is over the
  // limit and must be refused.
  std::string long_link = "quillmoor://x/" + std::string(plugins::kMaxDeepLinkBytes, 'a');
  // Refused inputs include other schemes, the scheme as a prefix or a suffix of another word, a
  // bare scheme, empty text, spaces, a bad percent escape, control characters, quotes and angle
  // brackets, any non-ASCII byte (even valid UTF-8), an embedded NUL (the length 15 keeps the \0),
  // and a leading space.
  for (std::string bad :
       {std::string("javascript:alert(1)"), std::string("file:///etc/passwd"),
        std::string("quillmoor2://x"), std::string("xquillmoor://x"), std::string("quillmoor"),
        std::string(""), std::string("://x"), std::string("quillmoor://open chat"),
        std::string("quillmoor://a%zz"), std::string("quillmoor://a\nb"),
        std::string("quillmoor://a\"<script>"), std::string("quillmoor://\xC3\xB6"),
        std::string("quillmoor://\xFF\xFE"), std::string("quillmoor://x\0y", 15),
        std::string(" quillmoor://x"), long_link}) {
    EXPECT_FALSE(plugins::is_deep_link(bad, kSchemes)) << bad;
  }
  // argv[0] is the program, never a link.
  EXPECT_EQ(plugins::deep_links_in(
                {"quillmoor://0", "--x", "quillmoor://1", "file:///", "quillmoor:2"}, kSchemes),
            (std::vector<std::string>{"quillmoor://1", "quillmoor:2"}));
}

// The deep-link plug-in behind the single-instance plug-in, as start-up registers them.
class DeepLinkHandover : public ::testing::Test {
 protected:
  // Each test gets its own temporary XDG_RUNTIME_DIR, so the single-instance socket of one run
  // cannot meet another's.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "deep-link-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    env_.emplace("XDG_RUNTIME_DIR", dir_.string());
    auto backend = std::make_unique<casement::testing::HeadlessBackend>();
    casement::AppBuilder builder;
    // Single-instance is registered before deep-link, in the order start-up uses.
    builder.with_backend(std::move(backend))
        .register_plugin(plugins::single_instance_plugin(
            [this](casement::AppRef, std::vector<std::string> args, std::string) {
              std::lock_guard lock(mutex_);
              handed_.push_back(std::move(args));
              cv_.notify_all();
            }))
        .register_plugin(plugins::deep_link_plugin());
    casement::AppContext context;
    context.product_name = "QuillMoor";
    context.identifier = "com.quillmoor.deep-link-test";
    context.isolation.keys = casement::draw_isolation_keys();
    // The deep-link plug-in reads its schemes from the "desktop" section of its settings.
    context.plugin_settings.emplace("deep-link",
                                    Json{{"desktop", {{"schemes", Json::array({"quillmoor"})}}}});
    auto built = casement::build_app(std::move(builder), std::move(context));
    ASSERT_TRUE(built) << built.error();
    app_ = *built;
    // Each new-url event's payload is recorded under the mutex, because the event loop thread
    // delivers these events.
    casement::subscribe_event(app_, "deep-link://new-url", [this](const casement::Event& e) {
      std::lock_guard lock(mutex_);
      links_.push_back(e.payload);
    });
    // The event loop runs on its own thread, so the test thread can hand over launches and wait.
    loop_ = std::thread([app = app_] { casement::run_event_loop(app); });
  }
  void TearDown() override {
    // exit_app must come before the join, or the join would wait for a loop that never ends.
    casement::exit_app(app_, 0);
    if (loop_.joinable()) loop_.join();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Hands `args` over as a later launch would, and waits until the application's callback
  // has had them (the plug-in's listener runs before it).
  void launch(std::vector<std::string> args) {
    // The socket paths are derived from the identifier, the same way the running instance derives
    // them, so hand_over reaches this app.
    auto paths = plugins::instance_paths(app_context(app_).identifier);
    ASSERT_TRUE(paths) << paths.error();
    auto sent = plugins::hand_over(*paths, {args, "/"});
    ASSERT_TRUE(sent) << sent.error();
    std::unique_lock lock(mutex_);
    // The wait ends only when the latest handed-over list equals args, which keeps one launch from
    // being mistaken for an earlier one.
    ASSERT_TRUE(
        cv_.wait_for(lock, 10s, [&] { return !handed_.empty() && handed_.back() == args; }));
  }

  std::vector<std::string> links() {
    std::lock_guard lock(mutex_);
    return links_;
  }

  // Finds the plug-in named deep-link among the app's plug-ins and runs its get_current command
  // directly. If no reply arrives, it returns the text "<no reply>".
  casement::Reply get_current() {
    auto sink = std::make_shared<quillmoor::testing::ReplySink>();
    auto call =
        quillmoor::testing::make_call("plugin:deep-link|get_current", Json::object(), sink, app_);
    for (const auto& plugin : casement::app_plugins(app_)) {
      if (plugin.name == "deep-link") {
        EXPECT_TRUE(plugin.command("get_current", call));
      }
    }
    return sink->wait().value_or(casement::Reply{false, "<no reply>", std::nullopt});
  }

  fs::path dir_;
  std::optional<quillmoor::testing::ScopedEnv> env_;
  casement::AppRef app_;
  std::thread loop_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> handed_;
  std::vector<std::string> links_;
};

TEST_F(DeepLinkHandover, LinksOfALaterLaunchAreEmittedAsTheJsonTextOfTheirList) {
  // Before any launch there is no current link, so the reply is the JSON null.
  EXPECT_EQ(get_current().text, "null");
  // argv[0], the flag and the javascript: argument are dropped. The event payload is the JSON text
  // of the remaining two links, in their argument order.
  launch({"/usr/bin/quillmoor", "--minimized", "quillmoor://open/chat?id=7", "javascript:x",
          "quillmoor:b"});
  EXPECT_EQ(links(), std::vector<std::string>{R"(["quillmoor://open/chat?id=7","quillmoor:b"])"});
  EXPECT_EQ(Json::parse(get_current().text),
            Json::parse(R"(["quillmoor://open/chat?id=7","quillmoor:b"])"));
}

TEST_F(DeepLinkHandover, UntrustedArgumentsForwardNothing) {
  std::vector<std::string> many = {"quillmoor"};
  for (int i = 0; i < 1000; ++i) many.push_back("--arg-" + std::to_string(i));
  // launch waits for each hand-over to reach the application's callback, so all five launches have
  // been fully processed before the checks below.
  launch(many);
  launch({"quillmoor", "quillmoor://" + std::string(1 << 20, 'a')});
  launch({"quillmoor", std::string(1 << 20, 'x')});
  launch({"quillmoor", "quillmoor://\xFF\xFE\x80", "\xC0\xAF"});
  launch({"quillmoor", "javascript:alert(1)", "file:///etc/passwd", "JAVASCRIPT:quillmoor://x"});
  EXPECT_TRUE(links().empty());
  EXPECT_EQ(get_current().text, "null");
}

}  // namespace
