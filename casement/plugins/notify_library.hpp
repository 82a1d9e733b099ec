// The notification library's functions, resolved at the first notification rather than
// linked.
#pragma once

#include <libnotify/notify.h>
#include <platform/shared_library.hpp>

namespace casement::plugins {

struct NotifyLibrary {
  decltype(&::notify_is_initted) is_initted;
  decltype(&::notify_init) init;
  decltype(&::notify_get_server_caps) get_server_caps;
  decltype(&::notify_notification_new) notification_new;
  decltype(&::notify_notification_set_app_name) set_app_name;
  decltype(&::notify_notification_set_hint_string) set_hint_string;
  decltype(&::notify_notification_show) show;
};

using NotifyLoad = platform::LibraryLoad<NotifyLibrary>;

// Opens the library and resolves every function above; on any failure only the error.
NotifyLoad load_notify_library(const char* name = "libnotify.so.4");

// Opened by the first caller on any thread; every later call gives the same outcome.
const NotifyLoad& notify_library();

}  // namespace casement::plugins
