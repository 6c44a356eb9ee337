// How long the main thread is kept from its loop per window capture, for the capture
// benchmark's two programs alike.
//
// Linked into a program, this file takes the place of the engine's snapshot call: every
// call marks the end of one capture cycle and the start of the next, then goes on to the
// real function. At the first call it wraps the default main context's poll function:
// whatever time the main thread spends outside poll() is time the loop could not answer
// anything else (input, drawing, page calls). For each cycle it keeps the wall time, the
// summed time outside poll() and the longest single stretch outside it, and the CPU
// time the thread used outside poll(): on a busy machine the wall times include time
// the thread was merely waiting for a core.
//
// With ORVEL_BENCH_PROBE_FILE set it writes, at the ORVEL_BENCH_PROBE_MARKS-th snapshot
// request, the cycles that ended so far after the first ORVEL_BENCH_PROBE_SKIP as JSON
// to that file:
//   {"cycle_ms": [...], "busy_ms": [...], "longest_ms": [...], "cpu_ms": [...]}
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct Probe {
  bool installed = false;
  GPollFunc real_poll = nullptr;
  Clock::time_point awake_since;  // the last return from poll(), or the last mark
  Clock::time_point cycle_start;
  double busy = 0;       // outside poll() in this cycle, up to awake_since
  double longest = 0;    // the longest stretch outside poll() in this cycle
  double cpu_awake = 0;  // the thread's CPU time at awake_since
  double cpu = 0;        // CPU time outside poll() in this cycle, up to awake_since
  int marks = 0;
  std::vector<double> cycle_ms, busy_ms, longest_ms, cpu_ms;
};

Probe& state() {
  static Probe p;
  return p;
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

gint probing_poll(GPollFD* fds, guint count, gint timeout) {
  Probe& p = state();
  const double stretch = ms(Clock::now() - p.awake_since);
  p.busy += stretch;
  p.longest = std::max(p.longest, stretch);
  p.cpu += thread_cpu_ms() - p.cpu_awake;
  const gint result = p.real_poll(fds, count, timeout);
  p.awake_since = Clock::now();
  p.cpu_awake = thread_cpu_ms();
  return result;
}

std::string json_array(const std::vector<double>& values) {
  std::string out = "[";
  char number[32];
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::snprintf(number, sizeof number, "%s%.3f", i == 0 ? "" : ",", values[i]);
    out += number;
  }
  return out + "]";
}

void write_results(const Probe& p) {
  const char* path = std::getenv("ORVEL_BENCH_PROBE_FILE");
  if (path == nullptr) return;
  const auto skip = static_cast<std::size_t>(std::max(0, env_int("ORVEL_BENCH_PROBE_SKIP", 0)));
  auto tail = [skip](const std::vector<double>& v) {
    return std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(std::min(skip, v.size())), v.end());
  };
  const std::string text =
      "{\"cycle_ms\":" + json_array(tail(p.cycle_ms)) + ",\"busy_ms\":" + json_array(tail(p.busy_ms)) +
      ",\"longest_ms\":" + json_array(tail(p.longest_ms)) + ",\"cpu_ms\":" + json_array(tail(p.cpu_ms)) + "}\n";
  // Written whole under another name first, so that a reader never sees half of it.
  const std::string partial = std::string(path) + ".partial";
  if (FILE* f = std::fopen(partial.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::rename(partial.c_str(), path);
  }
}

// Ends the current capture cycle and starts the next.
void mark() {
  Probe& p = state();
  const auto now = Clock::now();
  const double cpu_now = thread_cpu_ms();
  if (!p.installed) {
    p.installed = true;
    GMainContext* context = g_main_context_default();
    p.real_poll = g_main_context_get_poll_func(context);
    g_main_context_set_poll_func(context, probing_poll);
  } else {
    const double stretch = ms(now - p.awake_since);
    p.cycle_ms.push_back(ms(now - p.cycle_start));
    p.busy_ms.push_back(p.busy + stretch);
    p.longest_ms.push_back(std::max(p.longest, stretch));
    p.cpu_ms.push_back(p.cpu + (cpu_now - p.cpu_awake));
  }
  p.cycle_start = now;
  p.awake_since = now;
  p.cpu_awake = cpu_now;
  p.busy = 0;
  p.longest = 0;
  p.cpu = 0;
  if (++p.marks == env_int("ORVEL_BENCH_PROBE_MARKS", -1)) write_results(p);
}

}  // namespace

// Defined in the program itself, so the program's own calls (and the shell's framework,
// linked statically) bind here; the engine's function is found behind it.
void webkit_web_view_get_snapshot(WebKitWebView* view, WebKitSnapshotRegion region, WebKitSnapshotOptions options,
                                  GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  using Snapshot = void (*)(WebKitWebView*, WebKitSnapshotRegion, WebKitSnapshotOptions, GCancellable*,
                            GAsyncReadyCallback, gpointer);
  static const Snapshot real = [] {
    void* symbol = dlsym(RTLD_NEXT, "webkit_web_view_get_snapshot");
    if (symbol == nullptr) {
      std::fprintf(stderr, "main-thread probe: the engine's snapshot function is not found\n");
      std::abort();
    }
    Snapshot fn = nullptr;
    std::memcpy(&fn, &symbol, sizeof fn);
    return fn;
  }();
  mark();
  real(view, region, options, cancellable, callback, user_data);
}
