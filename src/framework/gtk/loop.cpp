// The main loop as other threads reach it, and the signals that end it.
#include <glib-unix.h>

#include <csignal>

#include "framework/gtk/gtk_internal.hpp"
#include "glib/closure.hpp"

namespace framework::gtk {

bool MainLoopGate::post(std::function<void()> fn) {
  if (!accepting.load()) return false;
  glib::idle_add(std::move(fn));
  return true;
}

bool MainLoopGate::run_or_post(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return true;
  }
  return post(std::move(fn));
}

namespace {

gboolean on_exit_signal(gpointer data) {
  static_cast<GtkBackend*>(data)->core().request_exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

// SIGINT and SIGTERM ask for an exit like the last window closing does, so the exit
// steps run; the sources are removed when the loop ends.
void GtkBackend::install_exit_signals() {
  signal_sources_.push_back(g_unix_signal_add(SIGINT, on_exit_signal, this));
  signal_sources_.push_back(g_unix_signal_add(SIGTERM, on_exit_signal, this));
}

}  // namespace framework::gtk
