// The sync task against a real backend on the loopback interface: what each tick sends, in
// which order, for healthy, failing and hostile backends; its timer; and the unread poll.
#include "background_service/sync_task.hpp"
#include "background_service/unread_poll.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_backend.hpp"

#include <casement/backend.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using casement::Json;
using quillmoor::background_service::SharedConfig;
using quillmoor::background_service::SyncConfig;
using quillmoor::background_service::SyncHooks;
using quillmoor::testing::FakeBackend;
using quillmoor::testing::HeadlessApp;
namespace bg = quillmoor::background_service;

const std::string kComplete = R"(bg {"event_type":"sync_complete","detail":""})";

// Everything a task sends, in one order: its lines, its events and its notifications.
class Recorder {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::size_t count(const std::string& entry) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry));
  }
  bool wait_for_count(const std::string& entry, std::size_t n, std::chrono::milliseconds t = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, t, [&] {
      return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry)) >= n;
    });
  }
  // The entries of the first tick, up to its "sync_complete".
  std::vector<std::string> first_tick() const {
    auto all = entries();
    auto end = std::find(all.begin(), all.end(), kComplete);
    if (end != all.end()) ++end;
    return {all.begin(), end};
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

class SyncTaskTest : public ::testing::Test {
 protected:
  SyncTaskTest() {
    casement::subscribe_event(app_.app(), "quillmoor:bg-sync",
                              [this](const casement::Event& e) { rec_.add("bg " + e.payload); });
    casement::subscribe_event(
        app_.app(), "quillmoor:unread-count",
        [this](const casement::Event& e) { rec_.add("unread " + e.payload); });
    hooks_.print_line = [this](std::string_view line) { rec_.add("line " + std::string(line)); };
    hooks_.show_notification =
        [this](const casement::AppRef&,
               const casement::plugins::Notification& n) -> casement::Expected<void> {
      rec_.add("notify " + n.title + " | " + n.body + " | " + n.icon + " | " + n.group);
      if (notify_error_.empty()) return {};
      return casement::Error{notify_error_};
    };
  }
  ~SyncTaskTest() override { stop(); }

  void start(SyncConfig config, std::chrono::milliseconds period = 60s) {
    shared_->config = std::move(config);
    auto shared = shared_;
    task_ = casement::spawn_task([app = app_.app(), period, shared, hooks = hooks_]() {
      return bg::run_sync_loop_with(app, casement::PeriodicTimer(period), shared, hooks);
    });
  }
  void stop() {
    task_.abort();
    for (int i = 0; i < 2000 && !task_.finished(); ++i) std::this_thread::sleep_for(5ms);
  }
  SyncConfig config(const std::string& url, bool notify = true) const {
    return SyncConfig{url, "c00kie", "user-1", 30, notify};
  }
  std::vector<std::string> one_tick(SyncConfig c) {
    start(std::move(c));
    EXPECT_TRUE(rec_.wait_for_count(kComplete, 1));
    stop();
    return rec_.first_tick();
  }

  HeadlessApp app_;
  Recorder rec_;
  SyncHooks hooks_;
  std::string notify_error_;
  std::shared_ptr<SharedConfig> shared_ = std::make_shared<SharedConfig>();
  casement::TaskHandle task_;
};

std::string bg_event(const std::string& type, const std::string& detail) {
  return "bg " + bg::bg_sync_event_json({type, detail});
}

std::string channels_json(int k, int each) {
  std::string list = "[";
  for (int i = 0; i < k; ++i) {
    std::string name =
        i < 26 ? std::string(1, static_cast<char>('a' + i)) : "n" + std::to_string(i);
    if (i > 0) list += ',';
    list += R"({"id":"c)" + std::to_string(i) + R"(","name":")" + name + R"(","unread_count":)" +
            std::to_string(each) + "}";
  }
  return list + "]";
}

TEST_F(SyncTaskTest, HealthyTickSendsItsRequestsInOrderWithTheCookie) {
  FakeBackend backend;
  backend.answer("/health", {200, "anything at all"});
  backend.answer("/api/channels", {200, R"([{"id":"g","name":"general","unread_count":2},
                           {"id":"r","name":"random","unread_count":0},
                           {"id":7,"unread_count":1}])"});
  backend.answer("/api/keys/bundle/user-1", {200, R"({"one_time_pre_key_count":3})"});
  auto tick = one_tick(config(backend.url()));
  const std::string payload =
      R"({"total":3,"channels":[{"channel_id":"g","channel_name":"general","unread_count":2},)"
      R"({"channel_id":"unknown","channel_name":"Unknown Channel","unread_count":1}]})";
  EXPECT_EQ(tick, (std::vector<std::string>{
                      "unread " + payload,
                      "notify 3 new messages | In general, Unknown Channel | quillmoor | "
                      "quillmoor-messages",
                      bg_event("new_messages", "3 new messages"),
                      bg_event("keys_need_refresh", "Pre-keys running low"),
                      kComplete,
                  }));
  auto seen = backend.seen();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/health");
  EXPECT_EQ(seen[1].path, "/api/channels");
  EXPECT_EQ(seen[2].path, "/api/keys/bundle/user-1");
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].cookie, "session=c00kie");
    // One connection for the whole tick.
    EXPECT_EQ(seen[i].remote_port, seen[0].remote_port);
  }
}

// The probe reads a small body to keep its connection for the tick's next request, but stops
// reading a large one early and drops that connection instead.
TEST_F(SyncTaskTest, TheProbeKeepsItsConnectionOnlyForASmallBody) {
  struct Case {
    std::string name;
    FakeBackend::Answer health;
    bool reused;
  };
  const std::size_t limit = 64 << 10;
  const Case cases[] = {
      {"empty", {200, ""}, true},
      {"exactly the limit", {200, std::string(limit, 'x')}, true},
      {"one byte more", {200, std::string(limit + 1, 'x')}, false},
      {"64 MiB", {200, "", 0ms, false, false, std::size_t{64} << 20}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    backend.answer("/health", c.health);
    backend.answer("/api/channels", {200, "[]"});
    backend.answer("/api/keys/bundle/user-1", {200, "{}"});
    rec_.clear();
    // A large body is no failure: the status alone is the answer.
    EXPECT_EQ(one_tick(config(backend.url())), std::vector<std::string>{kComplete});
    auto seen = backend.seen();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[1].path, "/api/channels");
    EXPECT_EQ(seen[1].remote_port == seen[0].remote_port, c.reused);
    // What the socket took beyond the limit is at most what the kernel's buffers hold.
    if (c.health.streamed > 0) {
      EXPECT_LT(backend.streamed_bytes(), std::size_t{24} << 20);
    }
  }
}

// Lines and events of one tick for backends that fail in each way.
TEST_F(SyncTaskTest, FailingBackendsCostLinesAndOneErrorEventAndTheTickStillCompletes) {
  hooks_.request_timeout = 700ms;
  struct Case {
    std::string name;
    std::function<void(FakeBackend&)> setup;
    bool use_backend = true;
    std::vector<std::string> expected;  // "{U}" is the backend's address
  };
  const std::string sending = "error sending request for url ({U}";
  std::vector<Case> cases = {
      {"down",
       nullptr,
       false,
       {"line [BG] Queue drain failed: Backend unreachable: " + sending + "/health)",
        bg_event("error", "Backend unreachable: " + sending + "/health)"),
        "line [BG] Message poll failed: Request failed: " + sending + "/api/channels)",
        "line [BG] Key health check failed: Request failed: " + sending +
            "/api/keys/bundle/user-1)",
        kComplete}},
      {"503",
       [](FakeBackend& b) {
         for (const char* p : {"/health", "/api/channels", "/api/keys/bundle/user-1"})
           b.answer(p, {503, "busy"});
       },
       true,
       {"line [BG] Queue drain failed: Backend health check failed",
        bg_event("error", "Backend health check failed"),
        "line [BG] Message poll failed: Status: 503 Service Unavailable",
        "line [BG] Key health check failed: Status: 503 Service Unavailable", kComplete}},
      {"slow past the time-out",
       [](FakeBackend& b) {
         for (const char* p : {"/health", "/api/channels", "/api/keys/bundle/user-1"})
           b.answer(p, {200, "{}", 3s});
       },
       true,
       {"line [BG] Queue drain failed: Backend unreachable: " + sending +
            "/health): operation timed out",
        bg_event("error", "Backend unreachable: " + sending + "/health): operation timed out"),
        "line [BG] Message poll failed: Request failed: " + sending +
            "/api/channels): operation timed out",
        "line [BG] Key health check failed: Request failed: " + sending +
            "/api/keys/bundle/user-1): operation timed out",
        kComplete}},
      {"unknown status and a cut body",
       [](FakeBackend& b) {
         b.answer("/health", {299, ""});
         b.answer("/api/channels", {599, ""});
         b.answer("/api/keys/bundle/user-1", {200, R"({"one_time_pre_key_count":1})", 0ms, true});
       },
       true,
       {"line [BG] Message poll failed: Status: 599 <unknown status code>",
        "line [BG] Key health check failed: Parse error: request or response body error for "
        "url ({U}/api/keys/bundle/user-1)",
        kComplete}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    if (c.setup) c.setup(backend);
    std::string url = c.use_backend
                          ? backend.url()
                          : "http://127.0.0.1:" + std::to_string(quillmoor::testing::unused_port());
    for (auto& e : c.expected) {
      for (auto at = e.find("{U}"); at != std::string::npos; at = e.find("{U}"))
        e.replace(at, 3, url);
    }
    rec_.clear();
    auto tick = one_tick(config(url));
    EXPECT_EQ(tick, c.expected);
  }
}

TEST_F(SyncTaskTest, GarbageAnswersAreParseErrorsOrSkippedNeverMore) {
  hooks_.request_timeout = 1s;
  struct Case {
    std::string name;
    FakeBackend::Answer channels, keys;
    std::string channels_line, keys_line;  // prefixes; "" for none
  };
  std::string nested(100000, '[');
  const std::string parse = "Parse error: error decoding response body";
  std::vector<Case> cases = {
      {"not JSON", {200, "<html>"}, {200, "{\"one_time_pre_key_count\":"}, parse, parse},
      {"204 empty", {204, ""}, {204, ""}, parse, parse},
      {"deeply nested",
       {200, nested},
       {200, nested},
       parse + ": recursion limit exceeded",
       parse + ": recursion limit exceeded"},
      {"invalid UTF-8",
       {200, "[{\"name\":\"\xff\xfe\",\"unread_count\":1}]"},
       {200, "{\"x\":\"\xc3\"}"},
       parse,
       parse},
      {"never ends",
       {200, "", 0ms, false, true},
       {200, "", 0ms, false, true},
       "Parse error: error sending request for url",
       "Parse error: error sending request for url"},
      {"object, not a list", {200, R"({"unread_count":5})"}, {200, "[]"}, "", ""},
      {"every count 0",
       {200, R"([{"id":"a","unread_count":0},{"unread_count":0}])"},
       {200, "{}"},
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    backend.answer("/health", {200, ""});
    backend.answer("/api/channels", c.channels);
    backend.answer("/api/keys/bundle/user-1", c.keys);
    rec_.clear();
    auto tick = one_tick(config(backend.url()));
    std::vector<std::string> prefixes;
    if (!c.channels_line.empty())
      prefixes.push_back("line [BG] Message poll failed: " + c.channels_line);
    if (!c.keys_line.empty())
      prefixes.push_back("line [BG] Key health check failed: " + c.keys_line);
    prefixes.push_back(kComplete);
    ASSERT_EQ(tick.size(), prefixes.size()) << ::testing::PrintToString(tick);
    for (std::size_t i = 0; i < tick.size(); ++i) {
      EXPECT_EQ(tick[i].rfind(prefixes[i], 0), 0u) << tick[i];
    }
  }
}

TEST_F(SyncTaskTest, PreKeyStockIsLowOnlyForIntegersZeroToNine) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"one_time_pre_key_count":9})", true},    {R"({"one_time_pre_key_count":0})", true},
      {R"({"one_time_pre_key_count":10})", false},  {R"({"one_time_pre_key_count":-1})", false},
      {R"({"one_time_pre_key_count":5.0})", false}, {R"({"one_time_pre_key_count":5e0})", false},
      {R"({"one_time_pre_key_count":"5"})", false}, {R"({"other":1})", false},
      {R"([{"one_time_pre_key_count":1}])", false}, {"null", false},
  };
  for (const auto& [body, low] : cases) {
    EXPECT_EQ(bg::pre_keys_low(Json::parse(body)), low) << body;
  }
}

TEST_F(SyncTaskTest, RequestsAreRefusedBeforeSendingForABadCookieOrURL) {
  FakeBackend backend;
  for (const std::string& cookie :
       {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    rec_.clear();
    auto c = config(backend.url());
    c.session_cookie = cookie;
    auto tick = one_tick(c);
    ASSERT_EQ(tick.size(), 5u);
    EXPECT_EQ(tick[0],
              "line [BG] Queue drain failed: Backend unreachable: builder error for url (" +
                  backend.url() + "/health)");
    EXPECT_EQ(tick[2].rfind("line [BG] Message poll failed: Request failed: builder error", 0), 0u);
    EXPECT_EQ(tick[3].rfind("line [BG] Key health check failed: Request failed: builder error", 0),
              0u);
  }
  rec_.clear();
  auto tick = one_tick(config("not a url"));
  ASSERT_EQ(tick.size(), 5u);
  EXPECT_EQ(tick[0], "line [BG] Queue drain failed: Backend unreachable: builder error");
  EXPECT_EQ(backend.seen().size(), 0u);

  // A user id with a line break cannot split the key check's request line.
  backend.answer("/health", {200, ""});
  rec_.clear();
  auto c = config(backend.url(), false);
  c.user_id = "u HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /x";
  tick = one_tick(c);
  EXPECT_EQ(tick,
            (std::vector<std::string>{
                "line [BG] Key health check failed: Request failed: builder error", kComplete}));
  ASSERT_EQ(backend.seen().size(), 1u);
  EXPECT_EQ(backend.seen()[0].path, "/health");
}

TEST_F(SyncTaskTest, URLsAreJoinedPlainlyAndNotificationsOffSkipsThePoll) {
  FakeBackend backend;
  backend.answer("//health", {200, ""});
  backend.answer("//api/keys/bundle/user", {200, "{}"});
  auto tick = one_tick(SyncConfig{backend.url() + "/", "x", "user", 30, false});
  EXPECT_EQ(tick, (std::vector<std::string>{kComplete}));
  EXPECT_EQ(backend.count("//health"), 1u);
  EXPECT_EQ(backend.count("//api/keys/bundle/user"), 1u);
  EXPECT_EQ(backend.count("//api/channels"), 0u);
  EXPECT_EQ(backend.count("/api/channels"), 0u);
}

TEST(UnreadPoll, ChannelListRules) {
  struct Case {
    const char* body;
    std::uint64_t total;
    std::string channels;  // the payload's list
  };
  const Case cases[] = {
      {R"([{"id":"a","name":"A","unread_count":0},{"id":"b","name":"B","unread_count":-1}])", 0,
       "[]"},
      {R"([{"unread_count":1.5},{"unread_count":1e2},{"unread_count":"5"},{"unread_count":null},
           {"unread_count":true},{"unread_count":18446744073709551616},"x",3,null,[1]])",
       0, "[]"},
      {R"([{"id":5,"name":["n"],"unread_count":1},{"unread_count":18446744073709551615}])",
       18446744073709551615u,
       R"([{"channel_id":"unknown","channel_name":"Unknown Channel","unread_count":1},)"
       R"({"channel_id":"unknown","channel_name":"Unknown Channel","unread_count":18446744073709551615}])"},
      {R"({"channels":[{"unread_count":1}]})", 0, "[]"},
      {R"([{"id":"z","name":"Z","unread_count":4,"extra":{"deep":[1]}},{"id":"y","name":"Y","unread_count":1}])",
       5,
       R"([{"channel_id":"z","channel_name":"Z","unread_count":4},{"channel_id":"y","channel_name":"Y","unread_count":1}])"},
  };
  for (const auto& c : cases) {
    auto payload = bg::read_channel_list(Json::parse(c.body));
    EXPECT_EQ(payload.total, c.total) << c.body;
    auto json = bg::unread_payload_json(payload);
    EXPECT_EQ(json, R"({"total":)" + std::to_string(c.total) + R"(,"channels":)" + c.channels + "}")
        << c.body;
  }
}

TEST(UnreadPoll, NotificationTextsForOneToFiveChannels) {
  struct Case {
    std::vector<std::uint64_t> counts;
    std::string title, body;
  };
  const Case cases[] = {
      {{1}, "#a", "1 new message"},
      {{7}, "#a", "7 new messages"},
      {{2, 1}, "3 new messages", "In a, b"},
      {{1, 1, 1}, "3 new messages", "In a, b, c"},
      {{2, 2, 2, 2}, "8 new messages", "In a, b, c and 1 more"},
      {{1, 1, 1, 1, 1}, "5 new messages", "In a, b, c and 2 more"},
  };
  for (const auto& c : cases) {
    bg::UnreadCountPayload payload;
    for (std::size_t i = 0; i < c.counts.size(); ++i) {
      payload.channels.push_back({"id", std::string(1, static_cast<char>('a' + i)), c.counts[i]});
      payload.total += c.counts[i];
    }
    auto text = bg::notification_text(payload);
    EXPECT_EQ(text.title, c.title);
    EXPECT_EQ(text.body, c.body);
  }
}

TEST_F(SyncTaskTest, OneUnreadMessageKeepsThePluralInTheEventAndAFailedNotificationCostsALine) {
  FakeBackend backend;
  backend.answer("/health", {200, ""});
  backend.answer("/api/channels", {200, R"([{"id":"d","name":"dm","unread_count":1}])"});
  backend.answer("/api/keys/bundle/user-1", {200, R"({"one_time_pre_key_count":50})"});
  notify_error_ = "no server";
  auto tick = one_tick(config(backend.url()));
  ASSERT_EQ(tick.size(), 5u);
  EXPECT_EQ(tick[1], "notify #dm | 1 new message | quillmoor | quillmoor-messages");
  EXPECT_EQ(tick[2], "line [BG] Failed to show notification: no server");
  EXPECT_EQ(tick[3], bg_event("new_messages", "1 new messages"));
}

TEST_F(SyncTaskTest, NoNotificationWhileTheMainWindowHasFocusOneWhileItIsHidden) {
  FakeBackend backend;
  backend.answer("/health", {200, ""});
  backend.answer("/api/channels", {200, channels_json(2, 1)});
  backend.answer("/api/keys/bundle/user-1", {200, "{}"});
  auto& headless = app_.backend();
  auto made = casement::call_on_main_thread(app_.app(), [&] {
    casement::WindowSettings main;
    main.label = "main";
    return headless.create_window(main, casement::PageSetup{}, nullptr);
  });
  ASSERT_TRUE(made && *made);
  headless.simulate_focus("main", true);
  auto focused = one_tick(config(backend.url()));
  EXPECT_EQ(focused.size(), 3u) << ::testing::PrintToString(focused);
  EXPECT_EQ(rec_.count("notify 2 new messages | In a, b | quillmoor | quillmoor-messages"), 0u);
  EXPECT_EQ(focused[1], bg_event("new_messages", "2 new messages"));

  ASSERT_TRUE(casement::call_on_main_thread(app_.app(), [&] { return headless.hide("main"); }));
  rec_.clear();
  auto hidden = one_tick(config(backend.url()));
  EXPECT_EQ(hidden.size(), 4u);
  EXPECT_EQ(rec_.count("notify 2 new messages | In a, b | quillmoor | quillmoor-messages"), 1u);
}

TEST_F(SyncTaskTest, AHundredThousandChannelsGiveOneEventAndOneNotification) {
  FakeBackend backend;
  backend.answer("/health", {200, ""});
  backend.answer("/api/channels", {200, channels_json(100000, 1)});
  backend.answer("/api/keys/bundle/user-1", {200, "{}"});
  auto tick = one_tick(config(backend.url()));
  ASSERT_EQ(tick.size(), 4u);
  EXPECT_EQ(tick[1],
            "notify 100000 new messages | In a, b, c and 99997 more | quillmoor | "
            "quillmoor-messages");
  EXPECT_EQ(tick[2], bg_event("new_messages", "100000 new messages"));
}

// The schedule: the first tick at once; ticks missed during a long one are delivered at once,
// none skipped; the next one at its own due time.
TEST_F(SyncTaskTest, MissedTicksAreCaughtUpWithoutShiftingTheSchedule) {
  FakeBackend backend;
  backend.answer("/health", {200, "", 7000ms});
  backend.answer("/api/keys/bundle/user-1", {200, "{}"});
  const auto begin = std::chrono::steady_clock::now();
  // A 2 s period leaves the catch-up a whole second, whatever the machine's load.
  start(config(backend.url(), false), 2s);
  ASSERT_TRUE(backend.wait_for_requests(1));
  backend.answer("/health", {200, ""});
  ASSERT_TRUE(rec_.wait_for_count(kComplete, 6, 40s));
  stop();
  std::vector<double> at;
  for (const auto& s : backend.seen()) {
    if (s.path == "/health") at.push_back(std::chrono::duration<double>(s.at - begin).count());
  }
  ASSERT_GE(at.size(), 6u);
  EXPECT_LT(at[0], 1.0);  // at once
  // Due at 2, 4 and 6 s: all three right after the first ends at 7 s.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_GE(at[i], 6.9) << i;
    EXPECT_LT(at[i], 8.0) << i;
  }
  EXPECT_GE(at[4], 8.0);  // due at 8 s, not a period after the catch-up
  EXPECT_GE(at[5], 10.0);
}

TEST_F(SyncTaskTest, ANewConfigurationTakesEffectAtTheNextTickWithThePeriodKept) {
  FakeBackend backend;
  backend.answer("/health", {200, ""});
  backend.answer("/api/keys/bundle/user-1", {200, "{}"});
  backend.answer("/api/keys/bundle/user-2", {200, "{}"});
  start(config(backend.url(), false), 600ms);
  ASSERT_TRUE(rec_.wait_for_count(kComplete, 1));
  // As the update command does: under the configuration's lock.
  auto updated = std::make_shared<std::atomic<bool>>(false);
  auto shared = shared_;
  casement::release_task_handle(
      casement::spawn_task([shared, updated, url = backend.url()]() -> asio::awaitable<void> {
        casement::AsyncMutex::Guard guard = co_await shared->lock.lock();
        shared->config = SyncConfig{url, "fresh", "user-2", 99999, false};
        updated->store(true);
      }));
  while (!updated->load()) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(rec_.wait_for_count(kComplete, 3));
  stop();
  auto seen = backend.seen();
  std::vector<double> health;
  bool fresh = false;
  for (const auto& s : seen) {
    if (s.path == "/api/keys/bundle/user-2") {
      fresh = true;
      EXPECT_EQ(s.cookie, "session=fresh");
    }
    if (s.path == "/health")
      health.push_back(std::chrono::duration<double>(s.at - seen[0].at).count());
  }
  EXPECT_TRUE(fresh);
  ASSERT_GE(health.size(), 3u);
  // Due 1.2 s after the first; the first request may be seen a little after its tick.
  EXPECT_GE(health[2], 0.9);  // still every 600 ms, not 99999 s
  EXPECT_LT(health[2], 10.0);
}

TEST_F(SyncTaskTest, WithoutAConfigurationTicksDoNothing) {
  shared_->config.reset();
  auto shared = shared_;
  task_ = casement::spawn_task([app = app_.app(), shared, hooks = hooks_]() {
    return bg::run_sync_loop_with(app, casement::PeriodicTimer(20ms), shared, hooks);
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(rec_.entries().empty());
  EXPECT_FALSE(task_.finished());
}

TEST_F(SyncTaskTest, AFarFuturePeriodRunsTheFirstTickOnly) {
  FakeBackend backend;
  backend.answer("/health", {200, ""});
  backend.answer("/api/keys/bundle/user-1", {200, "{}"});
  shared_->config = config(backend.url(), false);
  auto shared = shared_;
  task_ = casement::spawn_task([app = app_.app(), shared, hooks = hooks_]() {
    return bg::run_sync_loop_with(app, casement::PeriodicTimer::from_secs(UINT64_MAX), shared,
                                  hooks);
  });
  ASSERT_TRUE(rec_.wait_for_count(kComplete, 1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec_.count(kComplete), 1u);
  EXPECT_FALSE(task_.finished());
  stop();
}

}  // namespace
