/*
 * An HTTP server on the loopback interface runs in its own thread. Each GET is first recorded
 * under the mutex and wakes any waiter on changed_. It is then answered from the per-path table
 * that answer fills: a plain body, a delayed reply, a body cut short, an endless chunked body, or
 * a large streamed body. The destructor sets stopping_ and notifies changed_, so every handler
 * blocked in a delay or a stream returns before the server stops and the thread is joined.
 */
#include "support/fake_backend.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace quillmoor::testing {

using namespace std::chrono_literals;

FakeBackend::FakeBackend() : server_(std::make_unique<httplib::Server>()) {
  // One connection may carry any number of requests, for as long as a test runs.
  server_->set_keep_alive_max_count(1 << 30);
  // Idle connections are closed after two seconds.
  server_->set_keep_alive_timeout(2);
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Answer answer;
    {
      std::unique_lock lock(mutex_);
      // has_cookie is kept apart from cookie, so an empty Cookie header can be told from a missing
      // one.
      Seen seen{req.path, req.get_header_value("Cookie"), req.has_header("Cookie"), req.remote_port,
                std::chrono::steady_clock::now()};
      seen_.push_back(std::move(seen));
      changed_.notify_all();
      auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      answer = it->second;
      if (answer.delay > 0ms) {
        // The delay waits on changed_ rather than sleeping, so the destructor can cut it short.
        // The lock is released during the wait, so other requests and the test's queries go on.
        changed_.wait_for(lock, answer.delay, [this] { return stopping_; });
      }
    }
    res.status = answer.status;
    if (answer.endless) {
      res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
        std::unique_lock lock(mutex_);
        // Each call waits up to 5 ms or until stop, then writes another "[1,", so the JSON array
        // never closes. Returning false once stopping ends the response.
        changed_.wait_for(lock, 5ms, [this] { return stopping_; });
        if (stopping_) return false;
        lock.unlock();
        return sink.write("[1,", 3);
      });
    } else if (answer.streamed > 0) {
      res.set_content_provider(answer.streamed, "application/octet-stream",
                               [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // One 16 KiB piece is reused for every write. The recorded count
                                 // is the highest offset plus bytes written: a 16384-byte write at
                                 // offset 32768 records 49152.
                                 static const std::string piece(16 << 10, 'x');
                                 const std::size_t n = std::min(length, piece.size());
                                 if (!sink.write(piece.data(), n)) return false;
                                 std::lock_guard lock(mutex_);
                                 streamed_bytes_ = std::max(streamed_bytes_, offset + n);
                                 return !stopping_;
                               });
    } else if (answer.cut) {
      auto body = std::make_shared<std::string>(answer.body);
      // The declared length is twice the body plus 16, but the provider writes the body once and
      // returns false at the next offset. A 10-byte body announces 36 bytes and sends 10, so the
      // connection breaks off short of the length.
      res.set_content_provider(body->size() * 2 + 16, "application/json",
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= body->size()) return false;
                                 sink.write(body->data(), body->size());
                                 return true;
                               });
    } else {
      res.set_content(answer.body, "application/json");
    }
  });
  // Port 0 binding picks a free port, which is kept for url. Listening happens in the thread, and
  // the constructor waits until it is running.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(1ms);
}

FakeBackend::~FakeBackend() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  // stopping_ is set first so handlers blocked in waits return; only then is the server stopped
  // and its thread joined.
  server_->stop();
  thread_.join();
}

void FakeBackend::answer(const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(answer);
}

std::string FakeBackend::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<FakeBackend::Seen> FakeBackend::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::size_t FakeBackend::count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const Seen& s : seen_) n += s.path == path ? 1 : 0;
  return n;
}

std::size_t FakeBackend::streamed_bytes() const {
  std::lock_guard lock(mutex_);
  return streamed_bytes_;
}

bool FakeBackend::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
}

int unused_port() {
  // The socket binds loopback port 0 so the kernel assigns a free port, reads that port back, and
  // closes the socket so nothing is listening there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace quillmoor::testing
