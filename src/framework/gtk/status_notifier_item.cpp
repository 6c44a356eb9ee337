/*
 * Exports a tray icon on the session bus. start() gets the bus connection, parses the interface
 * XML and registers the item object with on_method and on_get_property as its handlers. It then
 * exports the menu, claims a well-known name and watches for the watcher's name. Each time the
 * watcher appears, register_with_watcher sends it the bus name. Properties are built from options_
 * on every read, so the icon is converted from RGBA again on each IconPixmap request. Method calls
 * are answered first and then turned into click events for on_icon_.
 */
#include "framework/gtk/status_notifier_item.hpp"

#include "framework/gtk/gtk_internal.hpp"

#include <unistd.h>

namespace framework::gtk {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// The Menu property reports this path and start() exports menu_ at it, so the two always agree.
constexpr const char* kMenuPath = "/MenuBar";
// Used both as the watcher's bus name and as its interface name in register_with_watcher.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Parsed in start(), which registers only the first interface. Every property here is read-only,
// which is why the vtable has no set handler; on_get_property must answer each property named
// here.
constexpr const char* kInterfaceXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// A new floating a(iiay) with no elements, so it can be returned to GDBus or embedded with "@"
// directly; used wherever no picture is offered.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// menu_ reads options_.menu after options_ has been moved in; this works only because options_ is
// declared before menu_ in the class.
StatusNotifierItem::StatusNotifierItem(TrayOptions options, IconEvent on_icon, MenuChosen on_menu)
    : options_(std::move(options)), on_icon_(std::move(on_icon)), menu_(options_.menu, std::move(on_menu)) {}

// Both ids stay 0 if start() failed before setting them, so a partly started item releases only
// what it actually set up.
StatusNotifierItem::~StatusNotifierItem() {
  if (watcher_watch_ != 0) g_bus_unwatch_name(watcher_watch_);
  if (registration_ != 0 && connection_) g_dbus_connection_unregister_object(connection_.get(), registration_);
}

// Reorders each pixel's RGBA bytes to A,R,G,B; for example, bytes 10 20 30 FF become FF 10 20 30.
// A buffer shorter than width×height×4 gives an empty result, and extra bytes are ignored.
std::vector<std::uint8_t> StatusNotifierItem::argb32(const TrayImage& image) {
  std::vector<std::uint8_t> out;
  // Widened before multiplying, so the product is computed in size_t. A zero width or height gives
  // zero pixels and an empty vector.
  const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
  if (image.rgba.size() < pixels * 4) return out;
  out.resize(pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    out[i * 4 + 0] = image.rgba[i * 4 + 3];
    out[i * 4 + 1] = image.rgba[i * 4 + 0];
    out[i * 4 + 2] = image.rgba[i * 4 + 1];
    out[i * 4 + 3] = image.rgba[i * 4 + 2];
  }
  return out;
}

// A one-entry array of (width, height, ARGB bytes), or an empty array when there is no icon or its
// data is too short.
GVariant* StatusNotifierItem::pixmaps() const {
  if (!options_.icon) return empty_pixmaps();
  auto bytes = argb32(*options_.icon);
  if (bytes.empty()) return empty_pixmaps();
  // Element size 1. The bytes are copied into the variant, so the local vector may go out of scope
  // after this.
  GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
  // "@ay" embeds the floating byte variant, which the tuple consumes.
  GVariant* one = g_variant_new("(ii@ay)", static_cast<gint32>(options_.icon->width),
                                static_cast<gint32>(options_.icon->height), data);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

// Activate, SecondaryActivate and ContextMenu each become a Click in the Up state with the left,
// middle or right button. The x and y arguments are ignored.
void StatusNotifierItem::on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                   GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  const std::string m = method;
  TrayIconEvent ev;
  ev.kind = TrayIconEvent::Kind::Click;
  ev.state = TrayIconEvent::ButtonState::Up;
  if (m == "Activate") {
    ev.button = TrayIconEvent::Button::Left;  // the host's primary click, reported on release
  } else if (m == "SecondaryActivate") {
    ev.button = TrayIconEvent::Button::Middle;
  } else if (m == "ContextMenu") {
    ev.button = TrayIconEvent::Button::Right;  // the host shows the exported menu itself
  } else if (m == "Scroll") {
    // Acknowledged with an empty reply but produces no event.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "unknown method %s",
                                          method);
    return;
  }
  // The caller gets its reply before on_icon_ runs, so a slow handler never delays the host's
  // call.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (self->on_icon_) self->on_icon_(ev);
}

GVariant* StatusNotifierItem::on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                              const char* property, GError** error, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  const std::string p = property;
  const auto& o = self->options_;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(o.id.c_str());
  if (p == "Title") return g_variant_new_string(o.title.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  // Always 0; no window is named to the host.
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconPixmap") return self->pixmaps();
  // There is never an overlay or attention picture, and the name properties are empty strings, so
  // hosts fall back to IconPixmap.
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
  if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
      p == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  // The tooltip text fills the third field of the tuple; the icon name, pixmaps and description
  // are left empty.
  if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), o.tooltip.c_str(), "");
  // The primary click shows the window unless the menu is to open on it.
  if (p == "ItemIsMenu") return g_variant_new_boolean(o.show_menu_on_left_click);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", property);
  return nullptr;
}

// Asynchronous with no callback, so a failed registration goes unreported. The watch calls this
// each time the watcher appears, which registers the item again after a watcher restart.
void StatusNotifierItem::register_with_watcher() {
  g_dbus_connection_call(connection_.get(), kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

// Order matters: the object and menu are exported before the name is claimed and the watcher is
// told, so a host that queries right away finds them. On any failure, what was already set up
// stays in place for the destructor to release.
base::Result<void> StatusNotifierItem::start() {
  glib::UniquePtr<GError> error;
  connection_ = glib::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, glib::out(error)));
  if (!connection_) return base::err(std::string("no session bus for the tray: ") + error->message);

  node_.reset(g_dbus_node_info_new_for_xml(kInterfaceXml, glib::out(error)));
  if (!node_) return base::err(std::string("tray interface: ") + error->message);
  static const GDBusInterfaceVTable vtable{
      &StatusNotifierItem::on_method, &StatusNotifierItem::on_get_property, nullptr, {}};
  // this is the handlers' user data, so the item must stay alive while registered; the destructor
  // unregisters it.
  registration_ = g_dbus_connection_register_object(connection_.get(), kItemPath, node_->interfaces[0], &vtable, this,
                                                    nullptr, glib::out(error));
  if (registration_ == 0) return base::err(std::string("cannot export the tray: ") + error->message);
  if (auto r = menu_.export_on(connection_.get(), kMenuPath); !r) return r;

  // The well-known name is what hosts expect; it is asked for synchronously so that a
  // bus that refuses it fails the tray here rather than leaving an item nobody finds.
  static int instance = 0;  // per process, as the name carries the process id; main thread only
  // The counter keeps the names of two trays in one process distinct; for example, pid 4242 and
  // the second tray give "org.kde.StatusNotifierItem-4242-2".
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++instance);
  glib::UniquePtr<GVariant> reply(g_dbus_connection_call_sync(
      connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, glib::out(error)));
  if (!reply) return base::err(std::string("cannot name the tray on the session bus: ") + error->message);
  guint32 result = 0;
  g_variant_get(reply.get(), "(u)", &result);
  if (result != 1 /* primary owner */) return base::err("the tray's bus name is taken");

  // The appeared callback runs both when the watcher already exists and on each later appearance.
  // No vanished callback is given, so a missing watcher is not an error. this is the user data,
  // and the destructor removes the watch.
  watcher_watch_ = g_bus_watch_name_on_connection(
      connection_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, gpointer self) {
        static_cast<StatusNotifierItem*>(self)->register_with_watcher();
      },
      nullptr, this, nullptr);
  return {};
}

base::Result<void> GtkBackend::create_tray(TrayOptions options) {
  auto on_icon = options.on_icon_event;
  auto on_menu = options.on_menu_event;
  auto* core = core_;
  auto item = std::make_unique<StatusNotifierItem>(
      std::move(options),
      [core, on_icon](const TrayIconEvent& ev) {
        if (on_icon) on_icon(core->handle(), ev);
      },
      [core, on_menu](const std::string& id) {
        if (on_menu) on_menu(core->handle(), MenuEvent{id});
      });
  if (auto r = item->start(); !r) return r;
  trays_.push_back(std::move(item));
  return {};
}

}  // namespace framework::gtk
