/*
 * Loads the key-grabbing library at run time and resolves its five functions into a
 * KeybinderLibrary, caching the outcome for the whole process after the first call.
 */
#include "keybinder_library.hpp"

namespace casement::gtk {

KeybinderLoad load_keybinder_library(const char* name) {
  using platform::resolve_library_function;
  return platform::load_library<KeybinderLibrary>(
      name, [](void* handle, KeybinderLibrary& lib, std::string& error) {
        // The && chain stops at the first function that fails to resolve, so the later ones are
        // not tried.
        return resolve_library_function(handle, "keybinder_init", lib.init, error) &&
               resolve_library_function(handle, "keybinder_set_use_cooked_accelerators",
                                        lib.set_use_cooked_accelerators, error) &&
               resolve_library_function(handle, "keybinder_bind", lib.bind, error) &&
               resolve_library_function(handle, "keybinder_unbind", lib.unbind, error) &&
               resolve_library_function(handle, "keybinder_supported", lib.supported, error);
      });
}

const KeybinderLoad& keybinder_library() {
  // Never destroyed: grabs may still be let go of while the process exits.
  static const KeybinderLoad* const load = new KeybinderLoad(load_keybinder_library());
  return *load;
}

}  // namespace casement::gtk
