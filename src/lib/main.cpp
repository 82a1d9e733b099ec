// The executable's entry: start-up does everything.
#include "lib/run.hpp"

#include <casement/startup_marks.hpp>

#include <malloc.h>

namespace {
[[noreturn]] void process_entry() {
  quillmoor::run();
}
}  // namespace

int main() {
  casement::startup_mark("main");
  // Blocks of 1 MiB and more (the parts of a large reply, the engine's copies of them) go back
  // to the system when freed. With glibc's sliding threshold each worker thread's heap would
  // keep the last few it held, and a big read in parts would hold that many for good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  process_entry();
}
