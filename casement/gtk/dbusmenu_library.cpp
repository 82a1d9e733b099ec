/*
 * Resolves the menu-export library's functions by name when first asked, and keeps a single
 * process-wide outcome that every later caller shares.
 */
#include "dbusmenu_library.hpp"

namespace casement::gtk {

DbusmenuLoad load_dbusmenu_library(const char* name) {
  using platform::resolve_library_function;
  return platform::load_library<DbusmenuLibrary>(
      name, [](void* handle, DbusmenuLibrary& lib, std::string& error) {
        // The && chain stops at the first name that fails to resolve, so the functions after it
        // are never looked up, and the text in error is that lookup's failure.
        return resolve_library_function(handle, "dbusmenu_server_new", lib.server_new, error) &&
               resolve_library_function(handle, "dbusmenu_server_set_root", lib.server_set_root,
                                        error) &&
               resolve_library_function(handle, "dbusmenu_menuitem_new", lib.menuitem_new, error) &&
               resolve_library_function(handle, "dbusmenu_menuitem_property_set", lib.property_set,
                                        error) &&
               resolve_library_function(handle, "dbusmenu_menuitem_property_set_bool",
                                        lib.property_set_bool, error) &&
               resolve_library_function(handle, "dbusmenu_menuitem_child_append", lib.child_append,
                                        error);
      });
}

const DbusmenuLoad& dbusmenu_library() {
  // Never destroyed: menus are let go of while the process exits.
  static const DbusmenuLoad* const load = new DbusmenuLoad(load_dbusmenu_library());
  // A failed load is kept like a successful one, so the library is not opened again.
  return *load;
}

}  // namespace casement::gtk
