#pragma once
// A fuzz target's own invariants: a broken one must stop the run where libFuzzer sees it,
// with the input saved, whatever the build's assertion settings are.
#include <cstdlib>

inline void require(bool condition) {
  if (!condition) std::abort();
}
