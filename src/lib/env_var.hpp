// Environment variables as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmoor {

// The variable's value, read afresh at every call; none when it is unset or not valid UTF-8.
// An empty value is a value.
std::optional<std::string> read_env_var(const char* name);

}  // namespace quillmoor
