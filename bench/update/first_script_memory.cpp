// first_script_memory: what the UI process of a bare GTK + WebKitGTK program holds
// before and after the first script it runs in its page, the way the shell sends every
// event (webkit_web_view_evaluate_javascript without a callback), then after a second
// one and after a second of page repaints. The shell's first event of a session is
// usually an update's first progress record, so this is the share of an update's peak
// that belongs to the web engine rather than to the update.
//
// Run under Xvfb: xvfb-run -a -s "-screen 0 1600x1000x24" first_script_memory
// Each step waits for the page to change its title, which the UI process learns
// without running any script engine of its own.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Reading {
  long rss = 0, anon = 0, file = 0, shmem = 0;
};

Reading read_status() {
  Reading r;
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return r;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    long value = 0;
    if (std::sscanf(line, "VmRSS: %ld", &value) == 1) r.rss = value;
    if (std::sscanf(line, "RssAnon: %ld", &value) == 1) r.anon = value;
    if (std::sscanf(line, "RssFile: %ld", &value) == 1) r.file = value;
    if (std::sscanf(line, "RssShmem: %ld", &value) == 1) r.shmem = value;
  }
  std::fclose(f);
  return r;
}

struct Step {
  const char* label;
  const char* script;  // run when the previous step's title arrived; sets the next title
  const char* title;   // the title that ends this step
};

constexpr Step kSteps[] = {
    {"page loaded, one second idle", nullptr, nullptr},
    {"after the first script", "document.title = 'one'", "one"},
    {"after a second script", "document.title = 'two'", "two"},
    {"after one second of repaints",
     "(() => { const end = performance.now() + 1000; const step = () => {"
     " document.body.textContent = 'frame ' + performance.now();"
     " if (performance.now() < end) requestAnimationFrame(step); else document.title = 'painted'; };"
     " requestAnimationFrame(step); })()",
     "painted"},
};

WebKitWebView* view = nullptr;
std::size_t step = 0;
Reading first;

void record() {
  const Reading r = read_status();
  if (step == 0) first = r;
  std::printf("| %s | %.1f | %.1f | %.1f | %.1f | %+.1f |\n", kSteps[step].label, r.rss / 1024.0, r.anon / 1024.0,
              r.file / 1024.0, r.shmem / 1024.0, (r.rss - first.rss) / 1024.0);
  std::fflush(stdout);
  ++step;
  if (step == std::size(kSteps)) {
    gtk_main_quit();
    return;
  }
  webkit_web_view_evaluate_javascript(view, kSteps[step].script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void on_title(GObject*, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(view);
  if (step < std::size(kSteps) && kSteps[step].title != nullptr && title != nullptr &&
      std::strcmp(title, kSteps[step].title) == 0) {
    record();
  }
}

gboolean after_idle(gpointer) {
  record();
  return G_SOURCE_REMOVE;
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) g_timeout_add(1000, after_idle, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 960);
  view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
  webkit_web_view_load_html(view, "<body style='font: 40px sans-serif'>update progress</body>", nullptr);
  gtk_widget_show_all(window);
  std::printf("| UI process | VmRSS (MiB) | RssAnon (MiB) | RssFile (MiB) | RssShmem (MiB) | VmRSS change (MiB) |\n");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  gtk_main();
  return 0;
}
