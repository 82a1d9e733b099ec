// This program's own executable file.
#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// The path this process was started from, read once while the process starts. An update
// renames a new file over that path; from then on the kernel names the running image
// "<path> (deleted)", but the path kept here still names where the program lives, and now
// holds its new version. None when the file was already gone or replaced when it was read.
const std::optional<std::filesystem::path>& own_executable();

}  // namespace platform
