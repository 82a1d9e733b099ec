/*
 * Wrappers over dlopen, dlclose and dlsym that return null on failure and put dlerror's message,
 * or a fallback, into error.
 */
#include "platform/shared_library.hpp"

#include <dlfcn.h>

namespace platform {

void* open_shared_library(const char* name, std::string& error) {
  // RTLD_NOW resolves every symbol at load, so an unresolved one fails here and not at first use.
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    error = why ? why : std::string("cannot load ") + name;
  }
  return handle;
}

void close_shared_library(void* handle) {
  if (handle != nullptr) dlclose(handle);
}

void* find_library_symbol(void* handle, const char* symbol, std::string& error) {
  // Clears any earlier error so the next dlerror reports only this lookup.
  dlerror();
  void* address = dlsym(handle, symbol);
  if (address == nullptr) {
    const char* why = dlerror();
    error = why ? why : std::string("no symbol ") + symbol;
  }
  return address;
}

}  // namespace platform
