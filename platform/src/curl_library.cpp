#include "curl_library.hpp"

#include <dlfcn.h>

namespace platform {
namespace {

template <class Function>
bool resolve(void* handle, const char* symbol, Function& function, std::string& error) {
  dlerror();
  void* address = dlsym(handle, symbol);
  if (!address) {
    const char* why = dlerror();
    error = why ? why : std::string("no symbol ") + symbol;
    return false;
  }
  function = reinterpret_cast<Function>(address);
  return true;
}

}  // namespace

CurlLoad load_curl_library(const char* name) {
  CurlLoad load;
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    load.error = why ? why : std::string("cannot load ") + name;
    return load;
  }
  CurlLibrary lib{};
  std::string& error = load.error;
  bool resolved = resolve(handle, "curl_global_init", lib.global_init, error) &&
                  resolve(handle, "curl_free", lib.free, error) &&
                  resolve(handle, "curl_slist_append", lib.slist_append, error) &&
                  resolve(handle, "curl_slist_free_all", lib.slist_free_all, error) &&
                  resolve(handle, "curl_url", lib.url, error) &&
                  resolve(handle, "curl_url_set", lib.url_set, error) &&
                  resolve(handle, "curl_url_get", lib.url_get, error) &&
                  resolve(handle, "curl_url_cleanup", lib.url_cleanup, error) &&
                  resolve(handle, "curl_url_strerror", lib.url_strerror, error) &&
                  resolve(handle, "curl_easy_init", lib.easy_init, error) &&
                  resolve(handle, "curl_easy_cleanup", lib.easy_cleanup, error) &&
                  resolve(handle, "curl_easy_setopt", lib.easy_setopt, error) &&
                  resolve(handle, "curl_easy_getinfo", lib.easy_getinfo, error) &&
                  resolve(handle, "curl_easy_strerror", lib.easy_strerror, error) &&
                  resolve(handle, "curl_multi_init", lib.multi_init, error) &&
                  resolve(handle, "curl_multi_setopt", lib.multi_setopt, error) &&
                  resolve(handle, "curl_multi_cleanup", lib.multi_cleanup, error) &&
                  resolve(handle, "curl_multi_add_handle", lib.multi_add_handle, error) &&
                  resolve(handle, "curl_multi_remove_handle", lib.multi_remove_handle, error) &&
                  resolve(handle, "curl_multi_socket_action", lib.multi_socket_action, error) &&
                  resolve(handle, "curl_multi_info_read", lib.multi_info_read, error);
  if (resolved) {
    if (CURLcode rc = lib.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      error = std::string("curl_global_init failed: ") + lib.easy_strerror(rc);
      resolved = false;
    }
  }
  if (!resolved) {
    dlclose(handle);
    return load;
  }
  // Loaded for good: libcurl is never cleaned up or closed while the process runs.
  load.library = lib;
  return load;
}

const CurlLoad& curl_library() {
  // Opened late, not linked, so that start-up does not map and initialise libcurl's libraries.
  // Never destroyed: a client's transfers may still be let go of during the exit.
  static const CurlLoad* const load = new CurlLoad(load_curl_library());
  return *load;
}

}  // namespace platform
