// Launching a program and collecting what it writes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct CommandOutput {
  // None when the program ended on a signal.
  std::optional<int> exit_code;
  std::string standard_output;  // the bytes as written
  std::string standard_error;
};

// Runs `program` (looked up in PATH unless it holds a "/") with `args`, its standard input
// empty, waits for it and returns both outputs. None when it cannot be started (`error`, when
// given, then says why).
std::optional<CommandOutput> run_command_output(const std::string& program,
                                                const std::vector<std::string>& args,
                                                std::string* error = nullptr);

}  // namespace platform
