// The four background-service commands through the program's dispatcher: arguments, the
// status object, the period, and start and stop under any interleaving.
#include "background_service/background_service.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_backend.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using casement::Json;
using quillmoor::testing::FakeBackend;
using quillmoor::testing::HeadlessApp;
namespace bg = quillmoor::background_service;

const std::string kStopped =
    R"({"running":false,"last_sync_at":null,"messages_sent":0,"errors":0})";
const std::string kRunning = R"({"running":true,"last_sync_at":null,"messages_sent":0,"errors":0})";

// Sync tasks alive: each holds one reference to the stored configuration besides the service's.
long live_tasks() {
  return bg::background_service_state().shared_config.use_count() - 1;
}

bool settle(long tasks, std::chrono::milliseconds timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (live_tasks() != tasks) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

bg::SyncConfig stored() {
  return *bg::background_service_state().shared_config->config;
}

class BackgroundServiceTest : public ::testing::Test {
 protected:
  ~BackgroundServiceTest() override {
    (void)app_.call("bg_service_stop");
    EXPECT_TRUE(settle(0));
  }
  std::string ok(const std::string& name, Json args = Json::object()) {
    auto reply = app_.call(name, std::move(args));
    if (!reply) return "<no reply>";
    if (!reply->ok) return "<error> " + reply->text;
    return reply->text;
  }
  Json args(const std::string& url, Json extra = Json::object()) {
    Json a = {{"backendUrl", url}, {"sessionCookie", "s"}, {"userId", "u"}};
    a.update(extra);
    return a;
  }

  HeadlessApp app_;
};

TEST_F(BackgroundServiceTest, StatusStartStopAndTheStoredConfiguration) {
  FakeBackend backend;
  backend.answer("/health", {200, ""});
  EXPECT_EQ(ok("bg_service_status"), kStopped);
  EXPECT_EQ(ok("bg_service_stop"), "null");
  EXPECT_EQ(ok("bg_service_status"), kStopped);

  // Rejected calls change nothing.
  EXPECT_EQ(ok("bg_service_start", {{"backendUrl", "x"}, {"sessionCookie", "s"}}),
            "<error> invalid args `userId` for command `bg_service_start`: command "
            "bg_service_start missing required key userId");
  EXPECT_EQ(ok("bg_service_start", args("x", {{"syncIntervalSecs", -1}}))
                .rfind("<error> invalid args `syncIntervalSecs`", 0),
            0u);
  EXPECT_EQ(ok("bg_service_start", args("x", {{"enableNotifications", "yes"}}))
                .rfind("<error> invalid args `enableNotifications`", 0),
            0u);
  EXPECT_EQ(ok("bg_service_status"), kStopped);
  EXPECT_EQ(live_tasks(), 0);

  EXPECT_EQ(ok("bg_service_start", args(backend.url(), {{"syncIntervalSecs", nullptr}})), "null");
  EXPECT_EQ(ok("bg_service_status"), kRunning);
  EXPECT_TRUE(backend.wait_for_requests(1));  // the first tick at once
  EXPECT_EQ(stored().sync_interval_secs, 30u);
  EXPECT_TRUE(stored().enable_notifications);

  // A second start keeps the first configuration.
  EXPECT_EQ(ok("bg_service_start", args("http://other", {{"syncIntervalSecs", 11}})), "null");
  EXPECT_EQ(stored().backend_url, backend.url());
  EXPECT_EQ(live_tasks(), 1);

  // An update replaces it, unbounded, and leaves the running state alone.
  EXPECT_EQ(ok("bg_service_update_session",
               args("http://new", {{"syncIntervalSecs", 0}, {"enableNotifications", false}})),
            "null");
  EXPECT_EQ(stored().backend_url, "http://new");
  EXPECT_EQ(stored().sync_interval_secs, 0u);
  EXPECT_FALSE(stored().enable_notifications);
  EXPECT_EQ(ok("bg_service_status"), kRunning);

  EXPECT_EQ(ok("bg_service_stop"), "null");
  EXPECT_EQ(ok("bg_service_status"), kStopped);
  EXPECT_TRUE(settle(0));
  EXPECT_EQ(stored().backend_url, "http://new");  // kept after a stop
}

// What a start stores: the interval as given (the period's floor is not applied to it) and
// the defaults for absent or null arguments.
TEST_F(BackgroundServiceTest, StartStoresTheGivenIntervalAndTheDefaults) {
  struct Case {
    Json extra;
    std::uint64_t interval;
    bool notify;
  };
  const Case cases[] = {
      {{{"syncIntervalSecs", 0}}, 0, true},
      {{{"syncIntervalSecs", 5}}, 5, true},
      {{{"syncIntervalSecs", 10}, {"enableNotifications", false}}, 10, false},
      {{{"syncIntervalSecs", 11}, {"enableNotifications", true}}, 11, true},
      {Json::object(), 30, true},
      {{{"syncIntervalSecs", nullptr}, {"enableNotifications", nullptr}}, 30, true},
  };
  // Nothing listens: the ticks fail at once; their lines are not what this test looks at.
  const std::string url = "http://127.0.0.1:" + std::to_string(quillmoor::testing::unused_port());
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    EXPECT_EQ(ok("bg_service_start", args(url, c.extra)), "null");
    EXPECT_EQ(stored().sync_interval_secs, c.interval);
    EXPECT_EQ(stored().enable_notifications, c.notify);
    EXPECT_EQ(ok("bg_service_status"), kRunning);
    EXPECT_EQ(ok("bg_service_stop"), "null");
    EXPECT_TRUE(settle(0));
  }
  (void)::testing::internal::GetCapturedStderr();
}

TEST(BackgroundService, PeriodHasAFloorOfTenSeconds) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 10}, {5, 10}, {10, 10}, {11, 11}, {30, 30}, {UINT64_MAX, UINT64_MAX}};
  for (auto [given, period] : cases) EXPECT_EQ(bg::sync_period_secs(given), period) << given;
}

// A server that takes connections and never answers; it sees when the client goes away.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return;
      int client = ::accept(fd_, nullptr, nullptr);
      accepted_ = true;
      char buf[4096];
      // Read the request, then wait for the peer to close.
      for (;;) {
        pollfd c{client, POLLIN, 0};
        if (::poll(&c, 1, 60000) <= 0) break;
        if (::recv(client, buf, sizeof buf, 0) <= 0) break;
      }
      closed_at_ = std::chrono::steady_clock::now();
      closed_ = true;
      ::close(client);
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::atomic<bool> accepted_{false}, closed_{false};
  std::chrono::steady_clock::time_point closed_at_;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(BackgroundServiceTest, StopDuringALongRequestAnswersAtOnceAndDropsTheTransfer) {
  SilentServer server;
  ASSERT_EQ(ok("bg_service_start", args(server.url())), "null");
  for (int i = 0; i < 2000 && !server.accepted_; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(server.accepted_);
  std::this_thread::sleep_for(100ms);  // the request is in flight
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(ok("bg_service_stop"), "null");
  const auto answered = std::chrono::steady_clock::now() - before;
  EXPECT_LT(answered, 2s);
  EXPECT_TRUE(settle(0, 5s));  // the task ended at its wait
  for (int i = 0; i < 1000 && !server.closed_; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(server.closed_);
  // Dropped, not waited out for its 30 s.
  EXPECT_LT(server.closed_at_ - before, 5s);
}

// Starts, stops, updates and status calls in any interleaving, all running at once,
// leave at most one task, and the running flag, the status and the task slot agree.
TEST_F(BackgroundServiceTest, RandomInterleavingsKeepOneTaskAndTheStateInStep) {
  std::mt19937 random(12345);
  const char* names[] = {"bg_service_start", "bg_service_stop", "bg_service_update_session",
                         "bg_service_status"};
  // Nothing listens: each tick fails fast; its lines are not what this test looks at.
  const std::string url = "http://127.0.0.1:" + std::to_string(quillmoor::testing::unused_port());
  ::testing::internal::CaptureStderr();
  for (int round = 0; round < 1000; ++round) {
    const int calls = 2 + static_cast<int>(random() % 5);
    // Each call is its own task on the run time: they run at the same time, in any order.
    std::vector<HeadlessApp::Dispatched> sent;
    for (int i = 0; i < calls; ++i) {
      sent.push_back(
          app_.dispatch(names[random() % 4], args(url, {{"enableNotifications", false}})));
    }
    for (auto& d : sent) {
      ASSERT_TRUE(d.matched);
      ASSERT_TRUE(d.sink->wait(20s)) << "round " << round;
    }
    auto& service = bg::background_service_state();
    const bool running = service.is_running.load();
    ASSERT_TRUE(settle(running ? 1 : 0))
        << "round " << round << " running " << running << " tasks " << live_tasks();
    auto status = app_.call("bg_service_status");
    ASSERT_TRUE(status);
    ASSERT_EQ(status->text, running ? kRunning : kStopped) << "round " << round;
    ASSERT_EQ(service.task_slot.empty(), !running) << "round " << round;
    for (auto& d : sent) ASSERT_EQ(d.sink->count(), 1u);
  }
  (void)::testing::internal::GetCapturedStderr();
}

}  // namespace
