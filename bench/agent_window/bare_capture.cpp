// The floor the window capture is measured against: one GtkWindow with one
// WebKitWebView showing the same embedded page through a custom scheme, and the least
// work a capture needs: a snapshot of the visible region, scaled to 1440 wide, encoded as
// PNG in memory and then as base64. No application object, no IPC, no runtime.
//
// The page posts "ready" (with the number of captures to take) once it is painted; each
// capture is timed with the monotonic clock from the snapshot request to the base64
// text. The result goes to the file named by QUORVEX_DESKTOP_READY_FILE as
// "capture-bench {json}", the same way the shell's page reports it.
#include <cairo.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <openssl/evp.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "asset_scheme.hpp"
#include "framework/assets.hpp"
#include "framework/context.hpp"
#include "framework/generated.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Every capture is scaled to this output width, and its height follows the source's aspect ratio.
constexpr int kWidth = 1440;

// State of one run, shared by the callbacks. It lives on main's stack until gtk_main returns.
struct Bench {
  framework::Config config;
  WebKitWebView* view = nullptr;
  // Set from the page's "ready" message. Warm-up captures are taken and encoded but not recorded.
  int warmup = 0;
  int captures = 0;
  // Counts every finished capture, warm-up included. The run ends once it reaches warmup +
  // captures.
  int taken = 0;
  nlohmann::json viewport;
  std::vector<double> samples;   // milliseconds
  std::vector<double> snapshot;  // of which: request to the engine's image
  // Overwritten by each capture, so the report carries the last capture's sizes.
  std::size_t png_bytes = 0;
  std::size_t base64_chars = 0;
  int png_width = 0;
  int png_height = 0;
  // Restarted by start_capture just before each snapshot request.
  Clock::time_point started;
};

// Every callback is registered with null user data and reaches the run through this pointer, which
// main sets before the loop starts.
Bench* g_bench = nullptr;

// Without QUORVEX_DESKTOP_READY_FILE the text goes to standard output. With it, the file is
// truncated and the text written with a trailing newline; a file that cannot be opened is skipped
// without a word.
void write_result(const std::string& text) {
  const char* path = std::getenv("QUORVEX_DESKTOP_READY_FILE");
  if (path == nullptr) {
    std::printf("%s\n", text.c_str());
    return;
  }
  if (FILE* f = std::fopen(path, "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fputc('\n', f);
    std::fclose(f);
  }
}

// Reports through the same channel as a result and leaves the main loop, so a failed run ends
// instead of waiting for captures that will not come.
void fail(const std::string& why) {
  write_result("capture-bench-error " + why);
  gtk_main_quit();
}

// Cairo's PNG stream writer calls this once per piece. Appending each piece to the vector passed
// as closure gathers the whole file in memory.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

void start_capture();

void on_snapshot(GObject* source, GAsyncResult* async_result, gpointer) {
  GError* error = nullptr;
  cairo_surface_t* image = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), async_result, &error);
  // Read right after the image arrives, so the snapshot series excludes scaling and encoding.
  const auto arrived = Clock::now();
  if (image == nullptr) {
    std::string why = error != nullptr ? error->message : "no image";
    g_clear_error(&error);
    fail("snapshot failed: " + why);
    return;
  }
  const int source_width = cairo_image_surface_get_width(image);
  const int source_height = cairo_image_surface_get_height(image);
  // A zero width would divide by zero in the height calculation below.
  if (source_width <= 0 || source_height <= 0) {
    cairo_surface_destroy(image);
    fail("empty snapshot");
    return;
  }
  // Keeps the source aspect ratio at 1440 wide, rounded, and never below 1. For example, a
  // 1280x800 snapshot gives lround(800*1440/1280) = 900 and scale factors of 1.125 both ways.
  const int height = std::max(1, static_cast<int>(std::lround(double(source_height) * kWidth / source_width)));
  cairo_surface_t* scaled = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, height);
  cairo_t* cr = cairo_create(scaled);
  cairo_scale(cr, double(kWidth) / source_width, double(height) / source_height);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(image);

  std::vector<std::uint8_t> png;
  const cairo_status_t written = cairo_surface_write_to_png_stream(scaled, append_png, &png);
  cairo_surface_destroy(scaled);
  if (written != CAIRO_STATUS_SUCCESS || png.empty()) {
    fail("PNG encoding failed");
    return;
  }
  // Padded base64 of n bytes is 4*ceil(n/3) characters, so a 10-byte PNG needs 16. EVP_EncodeBlock
  // returns how many it wrote, and the check below compares that with this length.
  std::string base64(4 * ((png.size() + 2) / 3), '\0');
  const int chars =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), png.data(), static_cast<int>(png.size()));
  // Taken after encoding, so each sample spans request, snapshot, scaling, PNG and base64.
  const auto finished = Clock::now();
  if (chars < 0 || static_cast<std::size_t>(chars) != base64.size()) {
    fail("base64 encoding failed");
    return;
  }

  Bench& b = *g_bench;
  // The post-increment compares the count before this capture. With warmup 2, captures 0 and 1 are
  // dropped and the third one is the first recorded.
  if (b.taken++ >= b.warmup) {
    b.samples.push_back(std::chrono::duration<double, std::milli>(finished - b.started).count());
    b.snapshot.push_back(std::chrono::duration<double, std::milli>(arrived - b.started).count());
  }
  b.png_bytes = png.size();
  b.base64_chars = base64.size();
  b.png_width = kWidth;
  b.png_height = height;
  // For example, with warmup 2 and captures 5, the result is written after the seventh capture.
  if (b.taken < b.warmup + b.captures) {
    // From the main loop, as the shell's page starts its next call after the answer.
    g_idle_add(
        [](gpointer) -> gboolean {
          start_capture();
          return G_SOURCE_REMOVE;
        },
        nullptr);
    return;
  }
  nlohmann::json result = {
      {"samples", b.samples},
      {"snapshot", b.snapshot},
      {"png", {{"width", b.png_width}, {"height", b.png_height}, {"bytes", b.png_bytes}}},
      {"base64Chars", b.base64_chars},
      {"viewport", b.viewport},
  };
  // The "capture-bench " prefix distinguishes a result from a "capture-bench-error" line.
  write_result("capture-bench " + result.dump());
  gtk_main_quit();
}

void start_capture() {
  g_bench->started = Clock::now();
  // Captures the visible region with no options and no cancellable. on_snapshot receives the image
  // and either schedules the next request or ends the run.
  webkit_web_view_get_snapshot(g_bench->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, nullptr);
}

void on_ready(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(message));
  // Parsed without exceptions, so malformed or missing text yields a discarded value, which fails
  // the object check below.
  auto request = nlohmann::json::parse(text != nullptr ? text : "", nullptr, false);
  g_free(text);
  if (!request.is_object() || !request.contains("captures") || !request["captures"].is_number_integer() ||
      !request.contains("warmup") || !request["warmup"].is_number_integer()) {
    fail("the page sent no capture count");
    return;
  }
  // Raised to at least one measured capture and no negative warm-up. For example,
  // {"captures":0,"warmup":-3} takes exactly one recorded capture.
  g_bench->captures = std::max(1, request["captures"].get<int>());
  g_bench->warmup = std::max(0, request["warmup"].get<int>());
  // Copied into the report as the page sent it, or as an empty object when absent.
  g_bench->viewport = request.value("viewport", nlohmann::json::object());
  start_capture();
}

// SIGTERM and SIGINT leave the loop normally so main's unrefs still run. Returning G_SOURCE_REMOVE
// drops the handler after its first signal.
gboolean on_terminate(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  auto config = framework::parse_config(generated::config_text());
  // Only the first configured window is built, so an empty window list is refused.
  if (!config || config.value().windows.empty()) {
    std::fprintf(stderr, "the embedded configuration is unusable\n");
    return 1;
  }
  Bench bench;
  bench.config = std::move(config.value());
  g_bench = &bench;

  gtk_init(&argc, &argv);
  g_unix_signal_add(SIGTERM, on_terminate, nullptr);
  g_unix_signal_add(SIGINT, on_terminate, nullptr);

  // The context keeps a pointer to config.csp, which lives in bench and so outlives the context.
  WebKitWebContext* context = bench::new_asset_context(g_bench->config.csp);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::ready", G_CALLBACK(on_ready), nullptr);
  // Connecting the "ready" detail and registering the name lets the page post messages that reach
  // on_ready.
  webkit_user_content_manager_register_script_message_handler(content, "ready");

  const auto& wc = bench.config.windows.front();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
  // Closing the window ends the loop as well.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  bench.view = view;
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // The page is the configured window URL under the orvel scheme's localhost root.
  webkit_web_view_load_uri(view, ("orvel://localhost/" + wc.url).c_str());
  gtk_widget_show_all(window);

  gtk_main();
  // Releases the references main created once the loop has returned.
  g_object_unref(content);
  g_object_unref(context);
  return 0;
}
