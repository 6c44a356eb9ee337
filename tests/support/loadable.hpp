#pragma once
// Whether the process can load a shared library at all. A test program that runs with an
// empty file of a library's name first on LD_LIBRARY_PATH asks this first: if the library
// loads, the run environment is not the one the program is meant for, and its tests would
// prove nothing.
#include <dlfcn.h>

namespace test_support {

inline bool loadable(const char* soname) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (handle == nullptr) handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

}  // namespace test_support
