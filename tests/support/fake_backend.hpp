// A backend for the sync task's tests on the loopback interface: each path answers with the
// status, body, delay or broken connection the test sets, and every request is recorded with
// its headers and the client's port (one port for many requests: one reused connection).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace quillmoor::testing {

class FakeBackend {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};  // before the status line
    bool cut = false;                    // the connection breaks off halfway through the body
    bool endless = false;                // the body never ends
    // A body of this many bytes, written in pieces as the socket takes them (`body` unused).
    std::size_t streamed = 0;
  };
  struct Seen {
    std::string path;
    std::string cookie;  // the Cookie header, "" when absent
    bool has_cookie = false;
    int remote_port = 0;
    std::chrono::steady_clock::time_point at;
  };

  FakeBackend();
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // How `path` answers from now on; paths without an answer get 404.
  void answer(const std::string& path, Answer answer);
  // "http://127.0.0.1:<port>"
  std::string url() const;
  std::vector<Seen> seen() const;
  std::size_t count(const std::string& path) const;
  // The bytes of `streamed` bodies the socket has taken so far.
  std::size_t streamed_bytes() const;
  // True once `n` requests have come in.
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
  bool stopping_ = false;
  std::size_t streamed_bytes_ = 0;
};

// A port on the loopback interface that nothing listens on.
int unused_port();

}  // namespace quillmoor::testing
