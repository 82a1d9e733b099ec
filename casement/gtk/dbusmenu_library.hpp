// The menu-export library's functions, resolved when the first tray menu is exported rather
// than linked.
#pragma once

#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <platform/shared_library.hpp>

namespace casement::gtk {

struct DbusmenuLibrary {
  decltype(&::dbusmenu_server_new) server_new;
  decltype(&::dbusmenu_server_set_root) server_set_root;
  decltype(&::dbusmenu_menuitem_new) menuitem_new;
  decltype(&::dbusmenu_menuitem_property_set) property_set;
  decltype(&::dbusmenu_menuitem_property_set_bool) property_set_bool;
  decltype(&::dbusmenu_menuitem_child_append) child_append;
};

using DbusmenuLoad = platform::LibraryLoad<DbusmenuLibrary>;

// Opens the library and resolves every function above; on any failure only the error.
DbusmenuLoad load_dbusmenu_library(const char* name = "libdbusmenu-glib.so.4");

// Opened by the first caller (the main thread); every later call gives the same outcome.
const DbusmenuLoad& dbusmenu_library();

}  // namespace casement::gtk
