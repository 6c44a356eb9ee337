#include "framework/trace.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace framework {

namespace {
// Per process: a test records the calls of every application and thread it starts in one sink.
std::mutex g_mutex;
TraceSink g_sink;
std::atomic<bool> g_on{false};
}  // namespace

void set_trace_sink(TraceSink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
  g_on.store(static_cast<bool>(g_sink));
}

bool tracing() { return g_on.load(); }

void trace(std::string_view what) {
  if (!g_on.load()) return;
  std::lock_guard lock(g_mutex);
  if (g_sink) g_sink(what);
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace framework
