// The notification plug-in against a fake notification server (python3-dbusmock's template)
// on a private session bus of this test program: what it is sent for the page and for the
// sync task's unread poll, and what an absent or refusing server costs.
#include "background_service/sync_task.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_backend.hpp"

#include <casement/backend.hpp>
#include <casement/plugins/notification.hpp>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using casement::Json;
using quillmoor::testing::FakeBackend;
using quillmoor::testing::HeadlessApp;
namespace bg = quillmoor::background_service;

// Text pulled from one recorded Notify call. Notify's arguments (susssasa{sv}i) are indexed here
// as 0 app name, 2 icon, 3 summary, 4 body and 6 hints.
struct NotifyCall {
  std::string app_name, icon, summary, body;
  std::string desktop_entry, group;
};

// A dbus-daemon of this program's own, for all its tests: the notification library keeps its
// connection for the life of the process.
class PrivateBus : public ::testing::Environment {
 public:
  // Starts a session dbus-daemon and reads its address from the first line of its stdout. Setting
  // DBUS_SESSION_BUS_ADDRESS before any test runs makes every later session-bus connection in this
  // process use it.
  void SetUp() override {
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    int out = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                                  nullptr, nullptr, &pid_, nullptr, &out, nullptr, &error)) {
      // Ends this environment's setup with a failure message when the daemon cannot be started.
      FAIL() << error->message;
    }
    std::string address;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') address.push_back(c);
    ::close(out);
    g_setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);
    // The program's GTK main loop serves GLib's default context, where the notification
    // library follows the server's name; here a thread of the test does.
    loop_ = g_main_loop_new(nullptr, FALSE);
    // Runs GLib's default context on this thread, standing in for the GTK main loop.
    loop_thread_ = std::thread([loop = loop_] { g_main_loop_run(loop); });
  }
  // The loop is stopped and joined before the daemon is killed.
  void TearDown() override {
    if (loop_) {
      g_main_loop_quit(loop_);
      loop_thread_.join();
      g_main_loop_unref(loop_);
    }
    // pid_ stays 0 when the daemon was never started.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  GPid pid_ = 0;
  GMainLoop* loop_ = nullptr;
  std::thread loop_thread_;
};
// Registered during static initialisation, so the bus exists before the first test; gtest takes
// ownership of the environment.
const auto* const kBus = ::testing::AddGlobalTestEnvironment(new PrivateBus);

// The fake server on that bus, one per test.
class FakeNotificationServer {
 public:
  // Connects through the address PrivateBus has already set, then starts the mock server.
  FakeNotificationServer() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    start_mock();
  }
  ~FakeNotificationServer() {
    stop_mock();
    if (bus_) g_object_unref(bus_);
  }

  void start_mock() {
    // python3-dbusmock's notification_daemon template, which claims org.freedesktop.Notifications
    // and records each call.
    const char* argv[] = {"/usr/bin/python3",    "-m",   "dbusmock", "--template",
                          "notification_daemon", nullptr};
    GError* error = nullptr;
    // The child is not reaped automatically, so stop_mock's waitpid can collect it.
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                       nullptr, nullptr, &mock_pid_, &error)) {
      ADD_FAILURE() << error->message;
      return;
    }
    // Waits up to 3000 × 5 ms, or 15 seconds, for the mock to own its name.
    for (int i = 0; i < 3000 && !has_owner(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(has_owner());
  }
  void stop_mock() {
    if (mock_pid_ <= 0) return;
    ::kill(mock_pid_, SIGTERM);
    ::waitpid(mock_pid_, nullptr, 0);
    mock_pid_ = 0;
    // Waits up to 5 seconds for the name to be released, so later calls find no server.
    for (int i = 0; i < 1000 && has_owner(); ++i) std::this_thread::sleep_for(5ms);
  }

  // From now on, Notify answers with an error.
  void refuse() {
    // The mock's AddMethod replaces Notify with Python code that raises a D-Bus error, so every
    // later Notify fails.
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.DBus.Mock", "AddMethod",
        g_variant_new("(sssss)", "org.freedesktop.Notifications", "Notify", "susssasa{sv}i", "u",
                      "raise dbus.exceptions.DBusException('no room', "
                      "name='org.freedesktop.DBus.Error.Failed')"),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
  }

  // GetCalls returns every call the mock recorded, each as a time, a method and boxed arguments.
  // Only Notify calls are kept, in order.
  std::vector<NotifyCall> calls() {
    std::vector<NotifyCall> out;
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.DBus.Mock", "GetCalls", nullptr, G_VARIANT_TYPE("(a(tsav))"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!r) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return out;
    }
    GVariant* list = g_variant_get_child_value(r, 0);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      GVariant* call = g_variant_get_child_value(list, i);
      const gchar* method = nullptr;
      GVariant* args = nullptr;
      guint64 when = 0;
      // "&s" borrows the method name from `call`; "@av" gives a new reference that is released
      // after the loop body.
      g_variant_get(call, "(t&s@av)", &when, &method, &args);
      if (std::string(method) == "Notify") {
        // Unboxes the string argument at index n.
        auto text = [&](gsize n) {
          GVariant* boxed = g_variant_get_child_value(args, n);
          GVariant* v = g_variant_get_variant(boxed);
          std::string s = g_variant_get_string(v, nullptr);
          g_variant_unref(v);
          g_variant_unref(boxed);
          return s;
        };
        NotifyCall nc{text(0), text(2), text(3), text(4), "", ""};
        GVariant* boxed = g_variant_get_child_value(args, 6);
        GVariant* hints = g_variant_get_variant(boxed);
        const gchar* value = nullptr;
        if (g_variant_lookup(hints, "desktop-entry", "&s", &value)) nc.desktop_entry = value;
        // The grouping hint's key comes from the plug-in's header; it is left empty when the hint
        // is absent.
        if (g_variant_lookup(hints, casement::plugins::kGroupHint, "&s", &value)) nc.group = value;
        g_variant_unref(hints);
        g_variant_unref(boxed);
        out.push_back(std::move(nc));
      }
      g_variant_unref(args);
      g_variant_unref(call);
    }
    g_variant_unref(list);
    g_variant_unref(r);
    return out;
  }

 private:
  // Asks the bus daemon whether the name has an owner. A failed call counts as no owner.
  bool has_owner() {
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return false;
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
  }

  GPid mock_pid_ = 0;
  GDBusConnection* bus_ = nullptr;
};

// The plug-in's page command, answered into `out`.
std::optional<casement::Reply> call_notification(const casement::AppRef& app,
                                                 const std::string& command, Json args) {
  // A fresh plug-in is built for each call. The result is nullopt when the plug-in does not take
  // the command; otherwise the function waits for the sink's reply.
  auto sink = std::make_shared<quillmoor::testing::ReplySink>();
  auto call =
      quillmoor::testing::make_call("plugin:notification|" + command, std::move(args), sink, app);
  casement::Plugin plugin = casement::plugins::notification_plugin();
  if (!plugin.command(command, call)) return std::nullopt;
  return sink->wait();
}

class NotificationTest : public ::testing::Test {
 protected:
  // Declared first, so the mock server is up before the app is built and is torn down after it.
  FakeNotificationServer server_;
  HeadlessApp app_;
};

TEST_F(NotificationTest, PageCommandsShowWhatThePageAsksAndPermissionIsGranted) {
  // Permission is reported as granted both when queried and when requested.
  auto granted = call_notification(app_.app(), "is_permission_granted", Json::object());
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->text, "true");
  auto asked = call_notification(app_.app(), "request_permission", Json::object());
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->text, "\"granted\"");

  auto shown = call_notification(
      app_.app(), "notify",
      {{"options", {{"title", "Hi"}, {"body", "R&D <b>x</b>"}, {"icon", "mail"}}}});
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->ok) << shown->text;
  auto plain = call_notification(app_.app(), "notify", {{"options", {{"title", "Only"}}}});
  ASSERT_TRUE(plain && plain->ok);

  // Each malformed `options` value gives a reply with a fixed prefix followed by its reason, and
  // nothing is sent to the server.
  const std::pair<Json, std::string> bad[] = {
      {Json::object(), "command notify missing required key options"},
      {{{"options", "x"}}, "expected a map"},
      {{{"options", {{"body", "b"}}}}, "missing field `title`"},
      {{{"options", {{"title", 5}}}}, "`title` must be a string"},
      {{{"options", {{"title", "t"}, {"icon", false}}}}, "`icon` must be a string"},
  };
  for (const auto& [args, reason] : bad) {
    auto r = call_notification(app_.app(), "notify", args);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->text, "invalid args `options` for command `notify`: " + reason);
  }
  // "batch" gets a reply saying it is not available, while "nope" is not taken at all and yields
  // nullopt.
  auto unbuilt = call_notification(app_.app(), "batch", Json::object());
  ASSERT_TRUE(unbuilt);
  EXPECT_EQ(unbuilt->text, "plugin:notification|batch is not available");
  EXPECT_FALSE(call_notification(app_.app(), "nope", Json::object()));

  auto calls = server_.calls();
  // Only the two valid notify commands reach the server.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].summary, "Hi");
  // Plain text: the server reads markup, so it is escaped.
  EXPECT_EQ(calls[0].body, "R&amp;D &lt;b&gt;x&lt;/b&gt;");
  EXPECT_EQ(calls[0].icon, "mail");
  EXPECT_EQ(calls[0].app_name, "com.quillmoor.app");
  EXPECT_EQ(calls[0].desktop_entry, "com.quillmoor.app");
  EXPECT_EQ(calls[1].summary, "Only");
  EXPECT_EQ(calls[1].body, "");
}

// Records, in order, the app events and the lines the sync loop prints. The callbacks run on other
// threads, so `entries_` is only touched under `mutex_`.
class Ticks {
 public:
  explicit Ticks(const casement::AppRef& app) : app_(app) {
    casement::subscribe_event(app, "quillmoor:bg-sync",
                              [this](const casement::Event& e) { add("bg " + e.payload); });
    casement::subscribe_event(app, "quillmoor:unread-count",
                              [this](const casement::Event&) { add("unread"); });
    // Hooks are given to each sync loop that run() starts, so that loop's printed lines are
    // recorded.
    hooks_.print_line = [this](std::string_view line) { add("line " + std::string(line)); };
  }
  // One tick with the program's own notification path; what it sent.
  std::vector<std::string> run(const std::string& url) {
    {
      std::lock_guard lock(mutex_);
      entries_.clear();
    }
    // A new shared config for each run, pointed at the fake backend's URL.
    auto shared = std::make_shared<bg::SharedConfig>();
    shared->config = bg::SyncConfig{url, "c", "u", 30, true};
    // The hour-long period means only one tick is expected within the wait below.
    auto task = casement::spawn_task([app = app_, shared, hooks = hooks_]() {
      return bg::run_sync_loop_with(app, casement::PeriodicTimer(std::chrono::hours(1)), shared,
                                    hooks);
    });
    std::vector<std::string> out;
    // Waits up to 4000 × 5 ms, or 20 seconds, for the last entry to mention sync_complete, then
    // copies everything recorded so far.
    for (int i = 0; i < 4000; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (!entries_.empty() && entries_.back().find("sync_complete") != std::string::npos) {
          out = entries_;
          break;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    // The task is aborted and waited for, so its callbacks cannot add to a later run's entries.
    task.abort();
    while (!task.finished()) std::this_thread::sleep_for(1ms);
    // Empty when sync_complete never arrived.
    return out;
  }

 private:
  void add(std::string e) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(e));
  }
  casement::AppRef app_;
  bg::SyncHooks hooks_;
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// k channels with ids "0" onward, names "a" onward and unread counts 1 to k. The totals for k = 1
// to 5 are therefore 1, 3, 6, 10 and 15.
std::string channels(int k) {
  Json list = Json::array();
  for (int i = 0; i < k; ++i) {
    list.push_back({{"id", std::to_string(i)},
                    {"name", std::string(1, static_cast<char>('a' + i))},
                    {"unread_count", i + 1}});
  }
  return list.dump();
}

TEST_F(NotificationTest, UnreadPollNotifiesForOneToFiveChannelsUnlessTheMainWindowHasFocus) {
  FakeBackend backend;
  backend.answer("/health", {200, ""});
  backend.answer("/api/keys/bundle/u", {200, "{}"});
  Ticks ticks(app_.app());
  // One channel gives "#a" as the title. More channels give the total as the title and a body
  // naming up to three channels plus "and N more".
  const std::pair<std::string, std::string> expected[] = {
      {"#a", "1 new message"},
      {"3 new messages", "In a, b"},
      {"6 new messages", "In a, b, c"},
      {"10 new messages", "In a, b, c and 1 more"},
      {"15 new messages", "In a, b, c and 2 more"},
  };
  for (int k = 1; k <= 5; ++k) {
    backend.answer("/api/channels", {200, channels(k)});
    auto sent = ticks.run(backend.url());
    // Three entries per tick, with no failure line among them.
    EXPECT_EQ(sent.size(), 3u) << ::testing::PrintToString(sent);
  }
  auto calls = server_.calls();
  ASSERT_EQ(calls.size(), 5u);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(calls[k].summary, expected[k].first);
    EXPECT_EQ(calls[k].body, expected[k].second);
    EXPECT_EQ(calls[k].icon, "quillmoor");
    EXPECT_EQ(calls[k].group, "quillmoor-messages");
    EXPECT_EQ(calls[k].app_name, "com.quillmoor.app");
    EXPECT_EQ(calls[k].desktop_entry, "com.quillmoor.app");
  }

  // A "main" window is created on the main thread and given focus; no notification is sent while
  // it has focus.
  auto& headless = app_.backend();
  auto made = casement::call_on_main_thread(app_.app(), [&] {
    casement::WindowSettings main;
    main.label = "main";
    return headless.create_window(main, casement::PageSetup{}, nullptr);
  });
  ASSERT_TRUE(made && *made);
  headless.simulate_focus("main", true);
  EXPECT_EQ(ticks.run(backend.url()).size(), 3u);
  EXPECT_EQ(server_.calls().size(), 5u);  // none while focused
  // Once the window is hidden, the next tick sends one notification again.
  ASSERT_TRUE(casement::call_on_main_thread(app_.app(), [&] { return headless.hide("main"); }));
  EXPECT_EQ(ticks.run(backend.url()).size(), 3u);
  EXPECT_EQ(server_.calls().size(), 6u);  // one while hidden
}

// A refusing server, then none at all: one line each time, and the tick goes on.
TEST_F(NotificationTest, ARefusingOrAbsentServerCostsOneLine) {
  FakeBackend backend;
  backend.answer("/health", {200, ""});
  backend.answer("/api/channels", {200, channels(2)});
  backend.answer("/api/keys/bundle/u", {200, "{}"});
  Ticks ticks(app_.app());
  // Round 0 runs against a server that refuses Notify. stop_mock at the end of that round leaves
  // no server for round 1.
  server_.refuse();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto sent = ticks.run(backend.url());
    ASSERT_EQ(sent.size(), 4u) << ::testing::PrintToString(sent);
    EXPECT_EQ(sent[0], "unread");
    // The failure line must carry a reason after its prefix, not the prefix alone.
    EXPECT_EQ(sent[1].rfind("line [BG] Failed to show notification: ", 0), 0u) << sent[1];
    EXPECT_NE(sent[1], "line [BG] Failed to show notification: ");
    EXPECT_EQ(sent[2].rfind("bg {\"event_type\":\"new_messages\"", 0), 0u);
    // In round 1 the mock is already stopped, so this call returns at once.
    server_.stop_mock();
  }
}

}  // namespace
