/*
 * Turns a mangled C++ symbol name into readable form, returning the input unchanged when
 * demangling fails.
 */
#include "framework/trace.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace framework {

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace framework
