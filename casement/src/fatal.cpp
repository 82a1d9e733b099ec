#include "casement/fatal.hpp"

#include "casement/plugins/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace casement {

void abort_with_message(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  std::fflush(stdout);
  // write(2) directly: nothing may unwind or allocate further once we are stopping.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  std::abort();
}

void exit_process(int code) {
  log::flush_log_outputs();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace casement
