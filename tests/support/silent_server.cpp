#include "support/silent_server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quillmoor::testing {

SilentServer::SilentServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_, 256) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on the loopback interface");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) < 0) return;
      {
        std::lock_guard lock(mutex_);
        if (listener_ < 0) return;
      }
      if (!(p.revents & POLLIN)) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      held_.push_back(fd);  // read nothing, answer nothing
    }
  });
}

SilentServer::~SilentServer() {
  int listener = -1;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
    listener_ = -1;
  }
  thread_.join();
  ::close(listener);
  for (int fd : held_) ::close(fd);
}

std::string SilentServer::base() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::size_t SilentServer::accepted() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

}  // namespace quillmoor::testing
