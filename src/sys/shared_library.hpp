#pragma once
// Libraries opened on first use instead of linked, so that a launch does not map,
// relocate and search them for work it may never do.
#include <cstring>

namespace sys {

// Opens the library by its soname for the life of the process (callers keep the handle).
// When it cannot be opened, the loader's reason goes to standard error and the answer is
// null: the caller's own failure then says what failed, and the log says which file is
// missing or broken, instead of a failure that looks like running out of memory.
void* open_library(const char* soname);

// The address of `name` in `library`, or null when the library is null or lacks it (the
// reason then goes to standard error too).
void* library_symbol(void* library, const char* name);

// The same, typed as the function's pointer. dlsym answers with an object pointer;
// POSIX guarantees it holds the function's address.
template <typename Fn>
Fn library_function(void* library, const char* name) {
  static_assert(sizeof(Fn) == sizeof(void*));
  void* symbol = library_symbol(library, name);
  Fn fn = nullptr;
  std::memcpy(&fn, &symbol, sizeof fn);
  return fn;
}

// The same into `fn`, for tables of a library's functions: whether it was found.
template <typename Fn>
bool resolve_function(void* library, const char* name, Fn& fn) {
  fn = library_function<Fn>(library, name);
  return fn != nullptr;
}

}  // namespace sys
