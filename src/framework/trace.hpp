#pragma once
// A sink that sees the framework's calls in order. Only the testing backend installs
// one; without it tracing costs one atomic load.
#include <functional>
#include <string>
#include <string_view>

namespace framework {

using TraceSink = std::function<void(std::string_view)>;
void set_trace_sink(TraceSink sink);
void trace(std::string_view what);
bool tracing();
std::string demangle(const char* name);

}  // namespace framework
