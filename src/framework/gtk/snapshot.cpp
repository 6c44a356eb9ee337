// Snapshots of the visible web view, scaled to a width and encoded as PNG. Only the
// engine's snapshot call runs on the main thread; scaling and encoding run on a
// worker, so a page that captures in a loop cannot stall the window. A snapshot
// whose page was replaced or closed meanwhile is dropped unanswered.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "framework/gtk/gtk_internal.hpp"
#include "framework/gtk/png_encode.hpp"
#include "glib/closure.hpp"
#include "glib/ref_ptr.hpp"
#include "glib/unique_ptr.hpp"

namespace framework::gtk {

namespace {

// The largest picture a capture hands on; the encoder spends effort on size only
// above it.
constexpr std::size_t kPreferredPngBytes = 2'000'000;

SnapshotResult encode_snapshot(cairo_surface_t* image, int width) {
  SnapshotResult result;
  int source_width = cairo_image_surface_get_width(image);
  int source_height = cairo_image_surface_get_height(image);
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS || source_width <= 0 || source_height <= 0) {
    result.status = SnapshotResult::Status::NoImageData;
    return result;
  }
  int height = std::max(1, static_cast<int>(std::lround(double(source_height) * width / source_width)));
  glib::UniquePtr<cairo_surface_t> scaled(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  if (cairo_surface_status(scaled.get()) != CAIRO_STATUS_SUCCESS) {
    result.status = SnapshotResult::Status::NoBitmap;
    return result;
  }
  {
    glib::UniquePtr<cairo_t> cr(cairo_create(scaled.get()));
    cairo_scale(cr.get(), double(width) / source_width, double(height) / source_height);
    cairo_set_source_surface(cr.get(), image, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_GOOD);
    cairo_paint(cr.get());
  }
  cairo_surface_flush(scaled.get());
  const Argb32Image pixels{cairo_image_surface_get_data(scaled.get()), width, height,
                           cairo_image_surface_get_stride(scaled.get())};
  if (auto png = encode_png_fast(pixels, kPreferredPngBytes)) {
    result.png = std::move(*png);
    result.status = SnapshotResult::Status::Ok;
  } else {
    result.status = SnapshotResult::Status::EncodeFailed;
  }
  return result;
}

// One snapshot from request to answer. Created, watched and finished on the main
// thread; the worker only touches `image` and `result` while the main thread waits.
struct SnapshotJob {
  SnapshotJob(WebKitWebView* v, int w, std::function<void(SnapshotResult)> c)
      : view(glib::ref(v)), width(w), completion(std::move(c)) {
    load_handler = glib::connect(v, "load-changed", [this](WebKitWebView*, WebKitLoadEvent event) {
      if (event == WEBKIT_LOAD_COMMITTED) stale = true;
    });
    destroy_handler = glib::connect(v, "destroy", [this](GtkWidget*) { stale = true; });
  }
  ~SnapshotJob() {
    g_signal_handler_disconnect(view.get(), load_handler);
    g_signal_handler_disconnect(view.get(), destroy_handler);
  }
  SnapshotJob(const SnapshotJob&) = delete;
  SnapshotJob& operator=(const SnapshotJob&) = delete;

  // Unanswered, the completion's end of the channel closes: "not completed".
  void finish() {
    if (!stale) completion(std::move(result));
  }

  glib::RefPtr<WebKitWebView> view;
  int width;
  std::function<void(SnapshotResult)> completion;
  gulong load_handler = 0;
  gulong destroy_handler = 0;
  bool stale = false;
  glib::UniquePtr<cairo_surface_t> image;
  SnapshotResult result;
};

void encode_in_worker(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<SnapshotJob*>(data);
  job->result = encode_snapshot(job->image.get(), job->width);
  job->image.reset();
  g_task_return_boolean(task, TRUE);
}

void on_encoded(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
  (void)g_task_propagate_boolean(G_TASK(result), nullptr);
  job->finish();
}

}  // namespace

void GtkNativeWebView::take_snapshot(int width, std::function<void(SnapshotResult)> completion) {
  if (width <= 0) {
    completion(SnapshotResult{});
    return;
  }
  auto job = std::make_unique<SnapshotJob>(view_, width, std::move(completion));
  auto ready = glib::async([job = std::move(job)](GObject* source, GAsyncResult* async_result) mutable {
    glib::UniquePtr<GError> error;
    job->image.reset(webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), async_result, glib::out(error)));
    if (!job->image || error) {
      job->result.status = SnapshotResult::Status::Failed;
      job->finish();
      return;
    }
    if (job->stale) return;
    auto task = glib::adopt(g_task_new(nullptr, nullptr, on_encoded, job.get()));
    g_task_set_task_data(task.get(), job.release(), nullptr);
    g_task_run_in_thread(task.get(), encode_in_worker);
  });
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               ready.function, ready.data);
}

}  // namespace framework::gtk
