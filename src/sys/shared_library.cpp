/*
 * Opens libraries and looks up symbols, writing dlerror's text to standard error on failure, or
 * the name when dlerror has none.
 */
#include "sys/shared_library.hpp"

#include <dlfcn.h>

#include <cstdio>

namespace sys {

void* open_library(const char* soname) {
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    std::fprintf(stderr, "library not loaded: %s\n", reason != nullptr ? reason : soname);
  }
  return library;
}

void* library_symbol(void* library, const char* name) {
  if (library == nullptr) return nullptr;
  ::dlerror();
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) {
    const char* reason = ::dlerror();
    std::fprintf(stderr, "library function not found: %s\n", reason != nullptr ? reason : name);
  }
  return symbol;
}

}  // namespace sys
