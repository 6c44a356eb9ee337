#pragma once
// What sees the framework's calls in order: the builder's steps, the application's run
// and start, and every event sent to all pages. An application traces into the one its
// builder was given (a test's recorder, a driver's log); without one it traces nothing.
#include <string>
#include <string_view>

namespace framework {

class Trace {
 public:
  virtual ~Trace() = default;
  // From any thread.
  virtual void record(std::string_view what) const = 0;
};

std::string demangle(const char* name);

}  // namespace framework
