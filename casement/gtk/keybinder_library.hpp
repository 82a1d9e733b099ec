// The key-grabbing library's functions, resolved at the first shortcut rather than linked.
#pragma once

#include <keybinder.h>
#include <platform/shared_library.hpp>

namespace casement::gtk {

struct KeybinderLibrary {
  decltype(&::keybinder_init) init;
  decltype(&::keybinder_set_use_cooked_accelerators) set_use_cooked_accelerators;
  decltype(&::keybinder_bind) bind;
  decltype(&::keybinder_unbind) unbind;
  decltype(&::keybinder_supported) supported;
};

using KeybinderLoad = platform::LibraryLoad<KeybinderLibrary>;

// Opens the library and resolves every function above; on any failure only the error.
KeybinderLoad load_keybinder_library(const char* name = "libkeybinder-3.0.so.0");

// Opened by the first caller (the main thread); every later call gives the same outcome.
const KeybinderLoad& keybinder_library();

}  // namespace casement::gtk
