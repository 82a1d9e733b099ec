// A loopback server that accepts every connection and never answers: a stalled backend.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmoor::testing {

class SilentServer {
 public:
  SilentServer();
  // Closes every connection it holds, so waiting clients see the connection end.
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base() const;
  // How many connections it has accepted so far.
  std::size_t accepted() const;

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<int> held_;
};

}  // namespace quillmoor::testing
