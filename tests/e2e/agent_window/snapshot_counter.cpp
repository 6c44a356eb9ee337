// Counts the engine snapshots the shell asks for: linked into the test's shell, it stands
// in front of the engine's snapshot call, appends one line per call to the file named by
// ORVEL_E2E_SNAPSHOT_LOG, and passes the call on unchanged.
#include <dlfcn.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Defined in the program itself, so the shell's framework, linked statically, binds
// here; the engine's function is found behind it.
void webkit_web_view_get_snapshot(WebKitWebView* view, WebKitSnapshotRegion region, WebKitSnapshotOptions options,
                                  GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  using Snapshot = void (*)(WebKitWebView*, WebKitSnapshotRegion, WebKitSnapshotOptions, GCancellable*,
                            GAsyncReadyCallback, gpointer);
  static const Snapshot real = [] {
    void* symbol = dlsym(RTLD_NEXT, "webkit_web_view_get_snapshot");
    if (symbol == nullptr) {
      std::fprintf(stderr, "snapshot counter: the engine's snapshot function is not found\n");
      std::abort();
    }
    Snapshot fn = nullptr;
    std::memcpy(&fn, &symbol, sizeof fn);
    return fn;
  }();
  if (const char* path = std::getenv("ORVEL_E2E_SNAPSHOT_LOG")) {
    if (std::FILE* f = std::fopen(path, "a")) {
      std::fputs("snapshot\n", f);
      std::fclose(f);
    }
  }
  real(view, region, options, cancellable, callback, user_data);
}
