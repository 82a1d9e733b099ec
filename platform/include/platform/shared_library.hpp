// Libraries opened at their first use instead of linked, so that launching the program does
// not load them: each linked library costs every start its loading and binding.
#pragma once

#include <optional>
#include <string>

namespace platform {

// Opens the library `name` (a file name the dynamic loader searches for); null when it cannot,
// with the loader's reason in `error`.
void* open_shared_library(const char* name, std::string& error);
void close_shared_library(void* handle);

// The address of `symbol` in an opened library; null when it has none, with the reason in
// `error`.
void* find_library_symbol(void* handle, const char* symbol, std::string& error);

// Sets `function` to the library's `symbol`; false when it has none.
template <class Function>
bool resolve_library_function(void* handle, const char* symbol, Function& function,
                              std::string& error) {
  void* address = find_library_symbol(handle, symbol, error);
  if (address == nullptr) return false;
  function = reinterpret_cast<Function>(address);
  return true;
}

// A library's functions as a record, or why they cannot be had.
template <class Functions>
struct LibraryLoad {
  std::optional<Functions> library;  // none when the library cannot be used
  std::string error;                 // why not, in the loader's own words
};

// Opens the library `name` and fills the record with `resolve(handle, functions, error)`,
// which gives false on the first function it cannot find or use. On any failure the library
// is closed again and only the error is given; on success it stays open for good.
template <class Functions, class Resolve>
LibraryLoad<Functions> load_library(const char* name, Resolve resolve) {
  LibraryLoad<Functions> load;
  void* handle = open_shared_library(name, load.error);
  if (handle == nullptr) return load;
  Functions functions{};
  if (!resolve(handle, functions, load.error)) {
    close_shared_library(handle);
    return load;
  }
  load.library = functions;
  return load;
}

}  // namespace platform
