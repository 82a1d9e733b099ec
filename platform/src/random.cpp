/*
 * Fills a buffer with random bytes from getrandom, falling back to /dev/urandom only when that
 * call is missing or forbidden; it returns nullopt on success or the errno of the failure.
 */
#include "platform/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace platform {
namespace {

// Reads until the span is full because reads may be short; end of file counts as EIO, and the
// descriptor is closed on every path.
std::optional<RandomError> fill_from_urandom(std::span<std::uint8_t> out) {
  int fd = -1;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return RandomError{errno};
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return RandomError{code};
    }
    if (n == 0) {
      ::close(fd);
      return RandomError{EIO};
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::nullopt;
}

}  // namespace

std::optional<RandomError> fill_random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // Flags 0 read the kernel's urandom source; short reads are continued from done.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kernels without the call, or sandboxes that forbid it.
      if (errno == ENOSYS || errno == EPERM) return fill_from_urandom(out.subspan(done));
      return RandomError{errno};
    }
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

}  // namespace platform
