// The shell's fatal stop: the message goes to standard error and the process ends at once,
// without unwinding or clean-up.
#pragma once

#include <string_view>

namespace casement {

[[noreturn]] void abort_with_message(std::string_view message);

}  // namespace casement
