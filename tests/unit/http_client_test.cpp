// The platform HTTP client against a loopback server, and the random and UTF-8 helpers.
#include <platform/http_client.hpp>
#include <platform/random.hpp>
#include <platform/utf8.hpp>

#include "support/silent_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/use_future.hpp>

#include <array>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::HttpErrorKind;
using platform::HttpRequest;
using platform::HttpResult;

// One run time for the whole program: a client stays with the run time of its first request.
struct Loop {
  // The members are built in the order they are declared, so the io_context and the work guard
  // exist before the thread starts running it.
  asio::io_context io;
  // The guard keeps run() from returning while no request is pending. Without it, the thread would
  // end as soon as the queue emptied, and later co_spawn calls would never run.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  // The guard is dropped, the loop is stopped and then the thread is joined. This runs when the
  // static instance is destroyed after all tests, so no request from a test may still be pending
  // then.
  ~Loop() {
    work.reset();
    io.stop();
    thread.join();
  }
};

// This is a function-local static, so it is built on first use and its thread is started once.
// Every client in every test therefore meets the same io_context.
Loop& loop() {
  static Loop instance;
  return instance;
}

// The request coroutine runs on the loop's thread. With use_future, a value the coroutine returns
// or an exception it throws is handed back through the future.
std::future<HttpResult> start(const platform::HttpClient& client, HttpRequest request) {
  return asio::co_spawn(loop().io, platform::send_http_request(client, std::move(request)),
                        asio::use_future);
}

// This blocks the test thread until the loop has finished the request. The request itself never
// runs on the test thread.
HttpResult send(const platform::HttpClient& client, HttpRequest request) {
  return start(client, std::move(request)).get();
}

// A cpp-httplib server on a free loopback port, listening on its own thread. It is started in the
// constructor and stopped in the destructor.
class Server {
 public:
  Server() {
    // This handler echoes the Cookie and X-Test headers it received. An absent header reads as an
    // empty string, as in "cookie=;x=3".
    server_.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(
          "cookie=" + req.get_header_value("Cookie") + ";x=" + req.get_header_value("X-Test"),
          "text/plain");
    });
    // Which of the client's connections the request came on.
    server_.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    // Answers only once the test is over.
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // The handler thread sleeps until released_ is set or 10 s pass. The predicate form guards
      // against spurious wake-ups.
      std::unique_lock lock(mutex_);
      released_cv_.wait_for(lock, 10s, [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    server_.Get("/to-other-host", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "http://localhost:" + std::to_string(port_) + "/echo");
    });
    server_.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "ftp://127.0.0.1/x");
    });
    // bind_to_any_port picks a free port and returns it. Listening starts separately on the
    // thread, and the loop below waits until the server reports it is running.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // released_ is set under the mutex and waiters are woken before stop(). Otherwise a /slow
  // handler still waiting would hold up the join for up to its 10 s.
  ~Server() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

TEST(HttpClient, SendsHeadersAndReadsTheBody) {
  Server server;
  auto client = platform::new_http_client();
  HttpRequest req{
      server.url("/echo"), {{"Cookie", "session=abc"}, {"X-Test", "1"}}, std::nullopt, true};
  // The request carries both headers and reads the body, so /echo shows exactly what was sent.
  auto result = send(client, req);
  ASSERT_TRUE(result) << platform::describe_http_error(result.error);
  EXPECT_EQ(result.response->status, 200);
  EXPECT_EQ(result.response->body, "cookie=session=abc;x=1");

  // The same client again: the answer is the same.
  result = send(client, req);
  ASSERT_TRUE(result);
  EXPECT_EQ(result.response->body, "cookie=session=abc;x=1");

  // With read_body false the status still arrives, but the body is left empty.
  req.read_body = false;
  result = send(client, req);
  ASSERT_TRUE(result);
  EXPECT_EQ(result.response->status, 200);
  EXPECT_EQ(result.response->body, "");
}

TEST(HttpClient, TheSessionCookieStaysWithItsHostAcrossRedirects) {
  Server server;
  auto client = platform::new_http_client();
  HttpRequest req{server.url("/to-other-host"),
                  {{"Cookie", "session=secret"}, {"X-Test", "2"}},
                  std::nullopt,
                  true};
  auto result = send(client, req);
  ASSERT_TRUE(result) << platform::describe_http_error(result.error);
  // /echo sees no Cookie but still sees X-Test. The client removed only the cookie header when the
  // redirect moved to another host.
  EXPECT_EQ(result.response->body, "cookie=;x=2");
}

TEST(HttpClient, FailuresAreDescribedByKindAndUrl) {
  Server server;
  auto client = platform::new_http_client();
  struct Case {
    std::string url;
    HttpErrorKind kind;
    std::string text;
  };
  // The first four texts name no url, while the file URL and the redirect failure name theirs in
  // parentheses.
  const std::vector<Case> cases = {
      {"", HttpErrorKind::Builder, "builder error"},
      {"/health", HttpErrorKind::Builder, "builder error"},
      {"http://", HttpErrorKind::Builder, "builder error"},
      {"not a url", HttpErrorKind::Builder, "builder error"},
      {"file:///etc/passwd", HttpErrorKind::Builder, "builder error for url (file:///etc/passwd)"},
      {server.url("/to-ftp"), HttpErrorKind::Redirect,
       "error following redirect for url (" + server.url("/to-ftp") + ")"},
  };
  for (const Case& c : cases) {
    auto result = send(client, HttpRequest{c.url, {}, std::nullopt, true});
    ASSERT_FALSE(result) << c.url;
    EXPECT_EQ(result.error.kind, c.kind) << c.url;
    EXPECT_EQ(platform::describe_http_error(result.error), c.text) << c.url;
  }
}

TEST(HttpClient, TimeoutsAndCancellationEndTheTransfer) {
  Server server;
  platform::HttpClientSettings settings;
  // The client-wide timeout is far below the 10 s that /slow holds its answer, so the transfer
  // must end with a Timeout error.
  settings.timeout = 200ms;
  auto client = platform::new_http_client(settings);
  auto result = send(client, HttpRequest{server.url("/slow"), {}, std::nullopt, true});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error.kind, HttpErrorKind::Timeout);
  EXPECT_EQ(platform::describe_http_error(result.error),
            "error sending request for url (" + server.url("/slow") + "): operation timed out");

  // A per-request timeout overrides the client's.
  auto patient = platform::new_http_client();
  // patient has no client timeout of its own. The 100 ms set on the request alone ends this
  // transfer.
  result = send(patient, HttpRequest{server.url("/slow"), {}, 100ms, true});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error.kind, HttpErrorKind::Timeout);

  // A stopped wait removes the transfer at once; the client serves the next request.
  asio::cancellation_signal stop;
  // The future's completion is bound to the signal's slot, so emitting on the signal cancels this
  // coroutine.
  auto stopped =
      asio::co_spawn(loop().io,
                     platform::send_http_request(
                         patient, HttpRequest{server.url("/slow"), {}, std::nullopt, true}),
                     asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  // The pause gives the request time to be under way, so the cancel hits a transfer in flight.
  std::this_thread::sleep_for(100ms);
  const auto asked = std::chrono::steady_clock::now();
  // The signal is emitted on the loop's thread, where the coroutine's slot is used, rather than
  // from the test thread.
  asio::post(loop().io, [&] { stop.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  // A cancelled request does not produce an HttpResult. The future rethrows the operation_aborted
  // error instead.
  try {
    stopped.get();
    ADD_FAILURE() << "a stopped request answered";
  } catch (const asio::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // After the cancel, the same client still answers a new request.
  result = send(patient, HttpRequest{server.url("/echo"), {}, std::nullopt, true});
  EXPECT_TRUE(result);
}

TEST(HttpClient, BlockingRequestsAndBodyLimits) {
  Server server;
  auto client = platform::new_http_client();
  HttpRequest req{server.url("/echo"), {{"X-Test", "3"}}, std::nullopt, true};
  // This form runs on the calling thread and does not use the loop.
  auto result = platform::send_http_request_blocking(client, req);
  ASSERT_TRUE(result) << platform::describe_http_error(result.error);
  EXPECT_EQ(result.response->body, "cookie=;x=3");
  // The echo body "cookie=;x=3" is 11 bytes, over this limit of 3. Both the blocking and the
  // coroutine path must report a Body error.
  req.max_body_bytes = 3;
  result = platform::send_http_request_blocking(client, req);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error.kind, HttpErrorKind::Body);
  result = send(client, req);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error.kind, HttpErrorKind::Body);
}

// /port returns the client's source port. An equal port means the same connection was reused, and
// a different port means a new one.
TEST(HttpClient, AClientReusesItsConnectionsAndSharesThemWithNoOtherClient) {
  Server server;
  const HttpRequest req{server.url("/port"), {}, std::nullopt, true};
  auto client = platform::new_http_client();
  auto first = send(client, req);
  auto again = send(client, req);
  // The copy must share the original's connections, since through_copy is expected to see first's
  // port.
  auto copy = client;
  auto through_copy = send(copy, req);
  auto other = send(platform::new_http_client(), req);
  ASSERT_TRUE(first && again && through_copy && other);
  EXPECT_EQ(again.response->body, first.response->body);
  EXPECT_EQ(through_copy.response->body, first.response->body);
  EXPECT_NE(other.response->body, first.response->body);
}

TEST(HttpClient, ManyStalledRequestsWaitTogetherOnOneThread) {
  Server server;
  // The test expects this server to accept every connection and never answer, so each request to
  // it ends in a timeout.
  quillmoor::testing::SilentServer silent;
  // Far more stalled requests than the run time (one thread here) could serve one by one.
  std::vector<std::future<HttpResult>> stalled;
  // Each stalled request uses a fresh client, so none can share a connection and all 40 are open
  // at once.
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(
        start(platform::new_http_client(), HttpRequest{silent.base() + "/health", {}, 3s, true}));
  }
  // This answers within the 3 s the stalled requests wait only if they do not block the loop's one
  // thread.
  auto quick =
      send(platform::new_http_client(), HttpRequest{server.url("/echo"), {}, std::nullopt, true});
  EXPECT_TRUE(quick) << platform::describe_http_error(quick.error);
  for (auto& f : stalled) EXPECT_EQ(f.get().error.kind, HttpErrorKind::Timeout);
  // Forty accepted connections show every stalled request had reached the server at the same time.
  EXPECT_EQ(silent.accepted(), 40u);
}

TEST(Random, FillsWithFreshBytes) {
  std::array<std::uint8_t, 32> a{}, b{};
  // fill_random_bytes returns a false value on success, which is why each success is checked with
  // EXPECT_FALSE.
  EXPECT_FALSE(platform::fill_random_bytes(a));
  EXPECT_FALSE(platform::fill_random_bytes(b));
  EXPECT_NE(a, b);
  // With 2^20 bytes, all 256 byte values are expected to appear.
  std::vector<std::uint8_t> big(1 << 20);
  EXPECT_FALSE(platform::fill_random_bytes(big));
  std::set<std::uint8_t> seen(big.begin(), big.end());
  EXPECT_EQ(seen.size(), 256u);
  // An empty span is also a success.
  EXPECT_FALSE(platform::fill_random_bytes({}));
  EXPECT_EQ(platform::RandomError{38}.message(), "OS Error: 38");
}

TEST(Utf8, ValidatesAndReplacesMaximalSubparts) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  // r is what utf8_lossy writes for each maximal invalid subpart.
  const std::string r = "\xef\xbf\xbd";
  // A cut-off sequence that was valid so far counts as one subpart. Bytes that can never begin or
  // continue a valid sequence are each replaced on their own, as the overlong, surrogate and
  // out-of-range cases show.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true,
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xff", false, r},
      {"a\x80z", false, "a" + r + "z"},
      {"\xc0\xaf", false, r + r},                  // overlong
      {"\xed\xa0\x80", false, r + r + r},          // surrogate
      {"\xf4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
      {"\xf0\x9f\x98", false, r},                  // cut short: one replacement
      {"\xe2\x82z", false, r + "z"},
  };
  // Each input is checked both for validity and for its lossy form.
  for (const Case& c : cases) {
    EXPECT_EQ(platform::is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(platform::utf8_lossy(c.in), c.lossy) << c.in;
  }
}

}  // namespace
