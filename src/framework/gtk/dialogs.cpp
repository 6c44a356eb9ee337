// The save dialog: GTK's file chooser in save mode, shown without blocking the loop.
#include "framework/gtk/gtk_internal.hpp"
#include "glib/glib.hpp"

namespace framework::gtk {

namespace {

using Completion = std::function<void(SaveDialogAnswer)>;

// The application's visible window, so the dialog opens over it rather than anywhere.
GtkWindow* dialog_parent() {
  const glib::UniquePtr<GList> toplevels(gtk_window_list_toplevels());  // the windows are borrowed
  GtkWindow* parent = nullptr;
  for (GList* l = toplevels.get(); l != nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (!GTK_IS_APPLICATION_WINDOW(w) || gtk_widget_get_visible(GTK_WIDGET(w)) == FALSE) continue;
    if (parent == nullptr || gtk_window_is_active(w) != FALSE) parent = w;
  }
  return parent;
}

SaveDialogAnswer chosen_path(GtkFileChooser* chooser) {
  glib::RefPtr<GFile> file = glib::adopt(gtk_file_chooser_get_file(chooser));
  if (!file) return base::err("the save dialog gave no location");
  glib::UniquePtr<char> path(g_file_get_path(file.get()));
  if (!path) return base::err("the chosen location is not a local file path");
  return std::optional<std::string>(path.get());
}

void show_save_dialog(const SaveDialogOptions& options, Completion completion) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, dialog_parent(), GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_name(chooser, options.suggested_name.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  glib::connect(dialog, "response", [completion = std::move(completion)](GtkDialog* d, gint response) mutable {
    SaveDialogAnswer answer = std::optional<std::string>{};
    if (response == GTK_RESPONSE_ACCEPT) answer = chosen_path(GTK_FILE_CHOOSER(d));
    // Destroying the dialog frees this handler and what it holds: take it out first.
    Completion done = std::move(completion);
    gtk_widget_destroy(GTK_WIDGET(d));
    if (done) done(std::move(answer));
  });
  gtk_window_present(GTK_WINDOW(dialog));
}

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(std::shared_ptr<MainLoopGate> gate) : gate_(std::move(gate)) {}

  void save_file(SaveDialogOptions options, Completion completion) override {
    // When the loop no longer takes work the completion is dropped, which its waiter
    // sees as a dialog that never answered.
    (void)gate_->run_or_post([options = std::move(options), completion = std::move(completion)]() mutable {
      show_save_dialog(options, std::move(completion));
    });
  }

 private:
  std::shared_ptr<MainLoopGate> gate_;
};

}  // namespace

std::unique_ptr<Dialogs> make_dialogs(std::shared_ptr<MainLoopGate> gate) {
  return std::make_unique<GtkDialogs>(std::move(gate));
}

}  // namespace framework::gtk
