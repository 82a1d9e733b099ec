// The baseline for the start-up benchmark: a WebKitGTK window set up as the program's window
// (bare_shell.hpp) opening the same page, with nothing of the program's own work.
// Usage: bare_webkit URL
#include "bare_shell.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bare::Window w = bare::open_window(&argc, &argv, "bare", true);
  bare::show_and_run(w, argv[1]);
  return 0;
}
