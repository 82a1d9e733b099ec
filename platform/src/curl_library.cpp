/*
 * Opens libcurl at run time, resolves each entry point the HTTP client uses into a CurlLibrary,
 * and starts libcurl's global state. load_curl_library does this for any library name.
 * curl_library calls it once with the default name and hands every caller that same outcome,
 * success or error.
 */
#include "curl_library.hpp"

namespace platform {

CurlLoad load_curl_library(const char* name) {
  // Loaded for good: libcurl is never cleaned up or closed while the process runs.
  return load_library<CurlLibrary>(name, [](void* handle, CurlLibrary& lib, std::string& error) {
    // The && chain stops at the first function that cannot be resolved. The loader is then told
    // false, and global initialisation is never attempted.
    if (!(resolve_library_function(handle, "curl_global_init", lib.global_init, error) &&
          resolve_library_function(handle, "curl_free", lib.free, error) &&
          resolve_library_function(handle, "curl_slist_append", lib.slist_append, error) &&
          resolve_library_function(handle, "curl_slist_free_all", lib.slist_free_all, error) &&
          resolve_library_function(handle, "curl_url", lib.url, error) &&
          resolve_library_function(handle, "curl_url_set", lib.url_set, error) &&
          resolve_library_function(handle, "curl_url_get", lib.url_get, error) &&
          resolve_library_function(handle, "curl_url_cleanup", lib.url_cleanup, error) &&
          resolve_library_function(handle, "curl_url_strerror", lib.url_strerror, error) &&
          resolve_library_function(handle, "curl_easy_init", lib.easy_init, error) &&
          resolve_library_function(handle, "curl_easy_cleanup", lib.easy_cleanup, error) &&
          resolve_library_function(handle, "curl_easy_setopt", lib.easy_setopt, error) &&
          resolve_library_function(handle, "curl_easy_getinfo", lib.easy_getinfo, error) &&
          resolve_library_function(handle, "curl_easy_strerror", lib.easy_strerror, error) &&
          resolve_library_function(handle, "curl_multi_init", lib.multi_init, error) &&
          resolve_library_function(handle, "curl_multi_setopt", lib.multi_setopt, error) &&
          resolve_library_function(handle, "curl_multi_cleanup", lib.multi_cleanup, error) &&
          resolve_library_function(handle, "curl_multi_add_handle", lib.multi_add_handle, error) &&
          resolve_library_function(handle, "curl_multi_remove_handle", lib.multi_remove_handle,
                                   error) &&
          resolve_library_function(handle, "curl_multi_socket_action", lib.multi_socket_action,
                                   error) &&
          resolve_library_function(handle, "curl_multi_info_read", lib.multi_info_read, error))) {
      return false;
    }
    // Reached only once every function has resolved, since both this call and easy_strerror come
    // from the table just filled.
    if (CURLcode rc = lib.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      error = std::string("curl_global_init failed: ") + lib.easy_strerror(rc);
      return false;
    }
    return true;
  });
}

const CurlLoad& curl_library() {
  // Opened late, not linked, so that start-up does not map and initialise libcurl's libraries.
  // Never destroyed: a client's transfers may still be let go of during the exit.
  static const CurlLoad* const load = new CurlLoad(load_curl_library());
  return *load;
}

}  // namespace platform
