#pragma once
// Everything of src/glib in one include. Usage in short:
//
//   // Transfer-full return: adopt the reference we were given.
//   glib::RefPtr<WebKitWebContext> ctx = glib::adopt(webkit_web_context_new());
//   // Transfer-none return (or a borrowed pointer we want to keep): take our own.
//   glib::RefPtr<GtkWidget> kept = glib::ref(widget);
//   // Floating objects (GtkWidget, GVariant built by g_variant_new): sink them.
//   glib::RefPtr<GtkWidget> box = glib::sink(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
//
//   // Single owner of a C resource; the deleter comes from one table.
//   glib::UniquePtr<char> text(g_strdup_printf("%d", 7));
//   auto uri = glib::own(g_uri_parse(s, G_URI_FLAGS_NONE, nullptr));  // UniquePtr<GUri>
//
//   // GError** (and any T** out-parameter) filled straight into an owner.
//   glib::UniquePtr<GError> err;
//   if (!g_file_get_contents(path, glib::out(contents), nullptr, glib::out(err)))
//     log(err->message);
//
//   // Closures own their C++ state; it is freed when the handler or source goes.
//   glib::connect(button, "clicked", [this](GtkButton*) { on_click(); });
//   glib::idle_add([state = std::move(state)] { use(state); });  // runs once
#include "glib/bytes.hpp"
#include "glib/closure.hpp"
#include "glib/ref_ptr.hpp"
#include "glib/unique_ptr.hpp"
