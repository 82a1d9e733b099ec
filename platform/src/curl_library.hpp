// libcurl's functions as the HTTP client calls them, resolved from the library at run time.
#pragma once

#include "platform/shared_library.hpp"

#include <curl/curl.h>

#include <optional>
#include <string>

namespace platform {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_free) free;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_info_read) multi_info_read;
};

using CurlLoad = LibraryLoad<CurlLibrary>;

// Opens the library, resolves every function above and initialises libcurl. On any failure
// the library is closed again and only the error is given.
CurlLoad load_curl_library(const char* name = "libcurl.so.4");

// The process's libcurl, loaded by the first caller on any thread; every later call gives the
// same outcome.
const CurlLoad& curl_library();

}  // namespace platform
