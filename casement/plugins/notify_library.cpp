/*
 * Opens libnotify through platform::load_library and fills NotifyLibrary with its seven functions.
 * notify_library keeps the outcome, success or error, in a never-destroyed static, so the library
 * is opened at most once per process.
 */
#include "notify_library.hpp"

namespace casement::plugins {

NotifyLoad load_notify_library(const char* name) {
  using platform::resolve_library_function;
  // Kept open for good once loaded: its connection lives as long as the process.
  return platform::load_library<NotifyLibrary>(name, [](void* handle, NotifyLibrary& lib,
                                                        std::string& error) {
    // The && chain stops at the first name that does not resolve, leaving that name's error and
    // the later fields unset.
    return resolve_library_function(handle, "notify_is_initted", lib.is_initted, error) &&
           resolve_library_function(handle, "notify_init", lib.init, error) &&
           resolve_library_function(handle, "notify_get_server_caps", lib.get_server_caps, error) &&
           resolve_library_function(handle, "notify_notification_new", lib.notification_new,
                                    error) &&
           resolve_library_function(handle, "notify_notification_set_app_name", lib.set_app_name,
                                    error) &&
           resolve_library_function(handle, "notify_notification_set_hint_string",
                                    lib.set_hint_string, error) &&
           resolve_library_function(handle, "notify_notification_show", lib.show, error);
  });
}

const NotifyLoad& notify_library() {
  // A function-local static is initialised once, even under concurrent first calls. It is
  // heap-allocated and never deleted, so it stays usable during process exit.
  static const NotifyLoad* const load = new NotifyLoad(load_notify_library());
  return *load;
}

}  // namespace casement::plugins
