// The page hardening script, compiled into the program.
#pragma once

#include <string_view>

namespace quillmoor::platform_hardening {

// One self-contained script: run it in a page, it returns nothing and defines no globals.
std::string_view anti_fingerprint_script();

}  // namespace quillmoor::platform_hardening
