// How the process ends: the shell's fatal stop, and the normal end with the event loop's code.
#pragma once

#include <string_view>

namespace casement {

// The message goes to standard error and the process ends at once and abnormally (SIGABRT),
// without unwinding or clean-up.
[[noreturn]] void abort_with_message(std::string_view message);

// The normal end: flushes the log outputs and standard output, then ends the process with
// `code` without running static destructors or exit handlers. The run time's threads, its
// blocking pool and the single-instance listener still run at that point, and statics they
// use must not be torn down under them.
[[noreturn]] void exit_process(int code);

}  // namespace casement
