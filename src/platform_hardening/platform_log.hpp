// The set-up hook's lines about the platform the program runs on.
#pragma once

#include <platform/process_output.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::platform_hardening {

// What the lines name, fixed when the program is built.
struct PlatformProbe {
  std::string_view platform_line;  // "Platform: Linux"
  std::string_view program;        // the version command and its arguments
  std::vector<std::string> args;
  std::string_view version_prefix;  // "Linux version: "
  std::string_view hardened_line;   // "Linux hardening applied"
};

const PlatformProbe& platform_probe();

// `text` (valid UTF-8) without Unicode white space at either end.
std::string trim_unicode_whitespace(std::string_view text);

// The version line from the command's outcome: none when it could not be started; else the
// prefix and its standard output, decoded (invalid sequences become U+FFFD) and trimmed. The
// exit status and the standard error do not count.
std::optional<std::string> version_line(const PlatformProbe& probe,
                                        const std::optional<platform::CommandOutput>& output);

// Starts the version command on a thread of its own, so that the set-up hook finds its outcome
// ready instead of waiting for a child process on the main thread while the window's page
// starts. Start-up calls it once the application is built; without it, the hook runs the
// command itself.
void start_version_probe();

// Writes the platform line, the version line (when the command ran) and the hardening line.
void log_platform_lines();

}  // namespace quillmoor::platform_hardening
