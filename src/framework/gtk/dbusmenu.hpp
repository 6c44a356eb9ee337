#pragma once
// A flat menu exported over the dbusmenu interface, as tray hosts read it: a root (id 0)
// with one standard item per entry (ids 1, 2, ... in order). A host's "clicked" event on
// an item reports the item's own string id; one batch of events reports each item once.
#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "framework/tray.hpp"
#include "glib/ref_ptr.hpp"
#include "glib/unique_ptr.hpp"

namespace framework::gtk {

class DbusMenu {
 public:
  using Clicked = std::function<void(const std::string& item_id)>;

  DbusMenu(std::vector<TrayMenuItem> items, Clicked clicked);
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  // Main thread. Exports the menu object at `path` on the connection.
  base::Result<void> export_on(GDBusConnection* connection, const char* path);

  // The GetLayout answer "(u(ia{sv}av))" for a parent id, a depth (-1: all) and the
  // property names asked for (empty: all). Unknown parents give nothing.
  GVariant* layout(int parent, int depth, const std::vector<std::string>& names) const;
  // The properties of one id as "a{sv}", filtered by name.
  GVariant* properties(int id, const std::vector<std::string>& names) const;
  bool has(int id) const { return id >= 0 && static_cast<std::size_t>(id) <= items_.size(); }

 private:
  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                   GError**, gpointer self);
  void event(int id, const char* event_id);

  std::vector<TrayMenuItem> items_;
  Clicked clicked_;
  glib::RefPtr<GDBusConnection> connection_;
  glib::UniquePtr<GDBusNodeInfo> node_;
  guint registration_ = 0;
};

}  // namespace framework::gtk
