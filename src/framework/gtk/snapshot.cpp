// Snapshots of the visible web view, scaled to a width and encoded as PNG.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "framework/gtk/gtk_internal.hpp"
#include "glib/closure.hpp"
#include "glib/unique_ptr.hpp"

namespace framework::gtk {

namespace {

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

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
  if (cairo_surface_write_to_png_stream(scaled.get(), append_png, &result.png) != CAIRO_STATUS_SUCCESS ||
      result.png.empty()) {
    result.png.clear();
    result.status = SnapshotResult::Status::EncodeFailed;
  } else {
    result.status = SnapshotResult::Status::Ok;
  }
  return result;
}

}  // namespace

void GtkNativeWebView::take_snapshot(int width, std::function<void(SnapshotResult)> completion) {
  if (width <= 0) {
    completion(SnapshotResult{});
    return;
  }
  auto ready = glib::async([width, completion = std::move(completion)](GObject* source, GAsyncResult* async_result) {
    glib::UniquePtr<GError> error;
    glib::UniquePtr<cairo_surface_t> image(
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), async_result, glib::out(error)));
    SnapshotResult result;
    if (!image || error) {
      result.status = SnapshotResult::Status::Failed;
    } else {
      result = encode_snapshot(image.get(), width);
    }
    completion(std::move(result));
  });
  // The engine keeps the view alive until the callback has run.
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               ready.function, ready.data);
}

}  // namespace framework::gtk
