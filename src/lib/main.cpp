// The executable's entry: start-up does everything.
#include "lib/run.hpp"

#include <casement/startup_marks.hpp>

namespace {
[[noreturn]] void process_entry() {
  quillmoor::run();
}
}  // namespace

int main() {
  casement::startup_mark("main");
  process_entry();
}
