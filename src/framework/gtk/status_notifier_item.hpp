#pragma once
// The tray as a StatusNotifierItem on the session bus with its menu over dbusmenu.
// Hosts find it through the StatusNotifierWatcher; it registers again whenever a
// watcher appears, and having none is no failure.
#include <gio/gio.h>

#include <memory>
#include <string>

#include "framework/gtk/dbusmenu.hpp"
#include "framework/tray.hpp"
#include "glib/ref_ptr.hpp"
#include "glib/unique_ptr.hpp"

namespace framework::gtk {

class StatusNotifierItem {
 public:
  using IconEvent = std::function<void(const TrayIconEvent&)>;
  using MenuChosen = std::function<void(const std::string& item_id)>;

  StatusNotifierItem(TrayOptions options, IconEvent on_icon, MenuChosen on_menu);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Main thread. Exports the item and its menu under a bus name of their own; fails only
  // when that cannot be done.
  base::Result<void> start();

  // The icon as the item carries it: ARGB32, network byte order, from straight RGBA.
  static std::vector<std::uint8_t> argb32(const TrayImage& image);

 private:
  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                   GError**, gpointer self);
  GVariant* pixmaps() const;
  void register_with_watcher();

  TrayOptions options_;
  IconEvent on_icon_;
  DbusMenu menu_;
  std::string bus_name_;
  glib::RefPtr<GDBusConnection> connection_;
  glib::UniquePtr<GDBusNodeInfo> node_;
  guint registration_ = 0;
  guint watcher_watch_ = 0;
};

}  // namespace framework::gtk
