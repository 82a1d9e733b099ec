// The executable's entry: start-up does everything.
#include "lib/run.hpp"

namespace {
[[noreturn]] void process_entry() {
  quillmoor::run();
}
}  // namespace

int main() {
  process_entry();
}
