// Time stamps of start-up's steps, for the start-up benchmark. Only a build configured with
// QUILLMOOR_STARTUP_MARKS writes them; in every other build a mark is nothing at all.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace casement {

// Appends "<step> <wall-clock microseconds>" to the file named by CASEMENT_STARTUP_MARKS,
// when that variable is set. The bare programs of the benchmark write their marks with it.
inline void write_startup_mark(const char* step) {
  // Opened by the first mark; the descriptor stays open for the process's life.
  static const int fd = [] {
    const char* path = std::getenv("CASEMENT_STARTUP_MARKS");
    return path && *path ? ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
  }();
  if (fd < 0) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char line[160];
  const int n = std::snprintf(line, sizeof line, "%s %lld\n", step,
                              static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
  if (n > 0) (void)!::write(fd, line, static_cast<std::size_t>(n));
}

#ifdef CASEMENT_STARTUP_MARKS
inline void startup_mark(const char* step) {
  write_startup_mark(step);
}
#else
inline void startup_mark(const char*) {}
#endif

}  // namespace casement
