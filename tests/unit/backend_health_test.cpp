// check_backend_health against a real HTTP server on the loopback interface.
#include "support/command_fixture.hpp"
#include "support/silent_server.hpp"

#include <casement/bridge.hpp>

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quillmoor::testing::HeadlessApp;
using quillmoor::testing::ScopedEnv;

// Serves fixed routes on a loopback port from its own thread; the probe appends "/health" to the
// base it is given, so each route ends in /health and base(prefix) picks the behaviour.
class HealthServer {
 public:
  HealthServer() {
    // A 204, recorded, shows that a 2xx answer other than 200 also counts as healthy.
    server_.Get("/ok/health", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 204;
    });
    // Reached only when the base ends in a slash: "/ok/" plus "/health" gives this doubled path.
    server_.Get("/ok//health", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 200;
    });
    // A 301 with no Location cannot be followed, so the probe sees the 301 itself and reports
    // false.
    server_.Get("/moved/health",
                [](const httplib::Request&, httplib::Response& res) { res.status = 301; });
    // Redirects to itself, so a client that follows redirects loops until its limit and fails.
    server_.Get("/loop/health", [](const httplib::Request&, httplib::Response& res) {
      res.status = 301;
      res.set_header("Location", "/loop/health");
    });
    // The client follows this 302 to /ok/health, whose 204 makes the probe report true; only that
    // second request is recorded.
    server_.Get("/hop/health", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/ok/health");
    });
    server_.Get("/down/health", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content("maintenance", "text/plain");
    });
    // Holds every request until the test opens the gate.
    server_.Get("/gate/health", [this](const httplib::Request&, httplib::Response& res) {
      // The wait releases the mutex while blocked, so other held handlers and open_gate can take
      // it; waiting_ counts arrivals and is never lowered.
      std::unique_lock lock(mutex_);
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return gate_open_; });
      res.status = 200;
      res.set_content(std::string(1 << 20, 'x'), "text/plain");
    });
    // Binding before the listening thread starts fixes port_, so base() is usable as soon as the
    // constructor returns, which it does only once the server reports running.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~HealthServer() {
    // Opening the gate first releases any handler still held, so stopping the server and joining
    // its thread can finish.
    open_gate();
    server_.stop();
    thread_.join();
  }

  std::string base(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // True once `n` requests wait at the gate together.
  bool wait_for_waiting(int n) {
    std::unique_lock lock(mutex_);
    // Returns false if ten seconds pass with fewer than n arrivals; the predicate is checked under
    // the lock.
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }
  void open_gate() {
    std::lock_guard lock(mutex_);
    // Setting the flag under the lock keeps a handler from checking it and then missing the
    // notification.
    gate_open_ = true;
    changed_.notify_all();
  }

  std::vector<httplib::Request> requests() const {
    std::lock_guard lock(mutex_);
    // Handlers append from server threads, so the copy is taken under the lock.
    return seen_;
  }

 private:
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    seen_.push_back(req);
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<httplib::Request> seen_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool gate_open_ = false;
};

// A loopback port with nothing listening on it.
int closed_port() {
  // Binding to port 0 makes the kernel pick a free port, read back with getsockname; the socket
  // closes without listening, so connections to that port are refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class BackendHealthTest : public ::testing::Test {
 protected:
  // Runs the command with QUILLMOOR_BACKEND_URL set to the given base and waits for its reply; a
  // command that fails to match is flagged but still waited on.
  std::optional<casement::Reply> health_with(const std::string& backend_url) {
    ScopedEnv env("QUILLMOOR_BACKEND_URL", backend_url);
    auto d = app.dispatch("check_backend_health");
    EXPECT_TRUE(d.matched);
    return d.sink->wait();
  }

  HealthServer server;
  HeadlessApp app;
};

TEST_F(BackendHealthTest, AnyStatusIsAnAnswerOnlyTwoHundredsAreHealthy) {
  struct Case {
    const char* path;
    const char* reply;
  };
  // /missing has no route, so the server answers 404; every case gets an ok reply, with "true"
  // only for the 2xx results.
  for (const Case& c : {Case{"/ok", "true"}, Case{"/hop", "true"}, Case{"/moved", "false"},
                        Case{"/down", "false"}, Case{"/missing", "false"}}) {
    auto reply = health_with(server.base(c.path));
    ASSERT_TRUE(reply) << c.path;
    EXPECT_TRUE(reply->ok) << c.path << ": " << reply->text;
    EXPECT_EQ(reply->text, c.reply) << c.path;
  }
  // The probe sends nothing of its own: no cookie, no credentials.
  for (const auto& req : server.requests()) {
    // Only /ok routes record, so these are the direct /ok probe and the request the /hop redirect
    // leads to.
    EXPECT_FALSE(req.has_header("Cookie"));
    EXPECT_FALSE(req.has_header("Authorization"));
  }
}

TEST_F(BackendHealthTest, JoinsTheUrlByPlainConcatenation) {
  auto reply = health_with(server.base("/ok/"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "true");
  auto seen = server.requests();
  ASSERT_FALSE(seen.empty());
  // The doubled slash arrives as sent, with no collapsing.
  EXPECT_EQ(seen.back().path, "/ok//health");
}

TEST_F(BackendHealthTest, NoAnswerIsARejection) {
  // Nothing listens on closed_port, so the request fails at connection and the text names the full
  // probed URL.
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port());
  auto reply = health_with(unreachable);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->text,
            "Backend unreachable: error sending request for url (" + unreachable + "/health)");

  // "/health" alone is no usable URL.
  reply = health_with("");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->text, "Backend unreachable: builder error");

  // An ftp scheme is refused while the request is built, before any connection.
  reply = health_with("ftp://127.0.0.1");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "Backend unreachable: builder error for url (ftp://127.0.0.1/health)");

  // Endless redirects end at the client's limit.
  reply = health_with(server.base("/loop"));
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->text, "Backend unreachable: error following redirect for url (" +
                             server.base("/loop") + "/health)");
}

TEST_F(BackendHealthTest, CallsInFlightTogetherRunSideBySideAndAreAllAnswered) {
  ScopedEnv env("QUILLMOOR_BACKEND_URL", server.base("/gate"));
  std::vector<HeadlessApp::Dispatched> calls;
  // Dispatching returns while the requests are still held at the server.
  for (int i = 0; i < 4; ++i) calls.push_back(app.dispatch("check_backend_health"));
  for (auto& d : calls) EXPECT_TRUE(d.matched);
  // Four requests held at the server together show the calls run side by side, and none has a
  // reply before the gate opens.
  ASSERT_TRUE(server.wait_for_waiting(4));
  for (auto& d : calls) EXPECT_EQ(d.sink->count(), 0u);
  server.open_gate();
  for (auto& d : calls) {
    auto reply = d.sink->wait();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text, "true");
  }
  for (auto& d : calls) EXPECT_EQ(d.sink->count(), 1u);
}

TEST_F(BackendHealthTest, StalledChecksStarveNoOtherCommand) {
  // A backend that takes every connection and never answers; the check has no time-out.
  std::optional<quillmoor::testing::SilentServer> stalled(std::in_place);
  const std::string url = stalled->base() + "/health";
  std::vector<HeadlessApp::Dispatched> checks;
  {
    // The tasks read the variable when they start: it stays set until all are connected.
    ScopedEnv env("QUILLMOOR_BACKEND_URL", stalled->base());
    // More than the 16 threads of the run time's blocking pool.
    for (int i = 0; i < 24; ++i) checks.push_back(app.dispatch("check_backend_health"));
    // Polls for up to 2000 × 5 ms = 10 s until the stalled server has accepted all 24 connections.
    for (int i = 0; i < 2000 && stalled->accepted() < checks.size(); ++i) {
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_EQ(stalled->accepted(), checks.size());

  // A file read and a healthy backend's check still answer meanwhile.
  const auto file =
      std::filesystem::temp_directory_path() / ("qm-starve-" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary) << "ok";
  auto read = app.dispatch("read_dropped_file", casement::Json{{"path", file.string()}});
  auto bytes = read.sink->wait(30s);
  std::filesystem::remove(file);
  ASSERT_TRUE(bytes) << "read_dropped_file was starved";
  // The reply is compared, through page_answer_text, with one built from the two bytes written to
  // the file.
  EXPECT_EQ(casement::page_answer_text(*bytes),
            casement::page_answer_text(casement::reply_bytes({111, 107})));
  auto healthy = health_with(server.base("/ok"));
  ASSERT_TRUE(healthy);
  EXPECT_EQ(healthy->text, "true");
  // No stalled check has answered while the other two commands did.
  for (auto& d : checks) EXPECT_EQ(d.sink->count(), 0u);

  // Once the backend drops its connections, every stalled check is answered, once.
  stalled.reset();
  for (auto& d : checks) {
    auto reply = d.sink->wait(30s);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->text, "Backend unreachable: error sending request for url (" + url + ")");
    EXPECT_EQ(d.sink->count(), 1u);
  }
}

}  // namespace
