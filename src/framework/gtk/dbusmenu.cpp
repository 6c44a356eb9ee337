/*
 * Serves a fixed list of tray items as a dbusmenu object on a GDBus connection. export_on parses
 * the interface XML and registers the object with this instance as the handler data, so the
 * instance must stay alive until its destructor unregisters it. Incoming calls reach on_method and
 * on_get_property, which build replies from layout and properties. Id 0 is the root and id k is
 * items_[k-1]. Click handlers run only after the D-Bus reply has been sent.
 */
#include "framework/gtk/dbusmenu.hpp"

#include <algorithm>

namespace framework::gtk {

namespace {

// export_on registers interfaces[0] of this node, which is the only interface declared here.
constexpr const char* kInterfaceXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// The item list never changes after construction, so every layout reports the same revision.
constexpr guint32 kRevision = 1;

// An empty list means every property was asked for, matching an empty propertyNames argument.
bool wanted(const std::vector<std::string>& names, const char* name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// Copies each string out of an "as" variant, stopping at the array's terminating null.
std::vector<std::string> string_list(GVariant* strv) {
  std::vector<std::string> out;
  glib::UniquePtr<char*> items(g_variant_dup_strv(strv, nullptr));
  for (char** p = items.get(); p != nullptr && *p != nullptr; ++p) out.emplace_back(*p);
  return out;
}

}  // namespace

DbusMenu::DbusMenu(std::vector<TrayMenuItem> items, Clicked clicked)
    : items_(std::move(items)), clicked_(std::move(clicked)) {}

// Unregisters only when export_on succeeded, using the connection reference taken at that point.
DbusMenu::~DbusMenu() {
  if (registration_ != 0 && connection_) g_dbus_connection_unregister_object(connection_.get(), registration_);
}

// The root (0) gets only children-display "submenu". Ids 1..n get type, label, enabled and
// visible, each kept only if the filter allows it. Any other id gets an empty dictionary. The
// result is floating, so the container it is added to takes it.
GVariant* DbusMenu::properties(int id, const std::vector<std::string>& names) const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    if (wanted(names, "children-display"))
      g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else if (has(id)) {
    // For a nonzero id, has() guarantees 1 ≤ id ≤ items_.size(), so id-1 is a valid index.
    const auto& item = items_[static_cast<std::size_t>(id) - 1];
    if (wanted(names, "type")) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("standard"));
    if (wanted(names, "label")) g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(item.text.c_str()));
    if (wanted(names, "enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
    if (wanted(names, "visible")) g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&b);
}

// Example with two items: GetLayout(0, -1, []) returns (1, (0, {children-display}, [<(1, {...},
// [])>, <(2, {...}, [])>])).
GVariant* DbusMenu::layout(int parent, int depth, const std::vector<std::string>& names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // Children are listed only under the root, and depth 0 asks for the node alone. Each child
  // carries an empty child array because the menu is flat.
  if (parent == 0 && depth != 0) {
    for (std::size_t i = 1; i <= items_.size(); ++i) {
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE("av"));
      GVariant* child =
          g_variant_new("(i@a{sv}av)", static_cast<gint32>(i), properties(static_cast<int>(i), names), &none);
      g_variant_builder_add(&children, "v", child);
    }
  }
  // An unknown parent comes back as id 0 with an empty dictionary (properties(-1)) and no
  // children. An item as parent comes back with its own properties and no children.
  const int id = has(parent) ? parent : 0;
  GVariant* node =
      g_variant_new("(i@a{sv}av)", id, has(parent) ? properties(id, names) : properties(-1, names), &children);
  // The "@" formats take the floating node and property dictionaries, so no separate unref is
  // needed.
  return g_variant_new("(u@(ia{sv}av))", kRevision, node);
}

void DbusMenu::event(int id, const char* event_id) {
  // Ignores the root, unknown ids and any event other than "clicked". A disabled item ignores
  // clicks as well.
  if (id < 1 || !has(id) || g_strcmp0(event_id, "clicked") != 0) return;
  const auto& item = items_[static_cast<std::size_t>(id) - 1];
  if (item.enabled && clicked_) clicked_(item.id);
}

void DbusMenu::on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  // data is the DbusMenu that export_on registered as user data.
  auto* self = static_cast<DbusMenu*>(data);
  const std::string m = method;
  if (m == "GetLayout") {
    gint32 parent = 0, depth = 0;
    glib::UniquePtr<GVariant> names(g_variant_get_child_value(parameters, 2));
    g_variant_get_child(parameters, 0, "i", &parent);
    g_variant_get_child(parameters, 1, "i", &depth);
    g_dbus_method_invocation_return_value(invocation, self->layout(parent, depth, string_list(names.get())));
  } else if (m == "GetGroupProperties") {
    glib::UniquePtr<GVariant> ids(g_variant_get_child_value(parameters, 0));
    glib::UniquePtr<GVariant> names_v(g_variant_get_child_value(parameters, 1));
    const auto names = string_list(names_v.get());
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    gsize n = 0;
    // Reads ids as a view into the variant's own data, valid only while ids is held.
    const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids.get(), &n, sizeof(gint32)));
    for (gsize i = 0; i < n; ++i) {
      // Unknown ids are left out of the reply rather than reported as errors.
      if (self->has(list[i])) g_variant_builder_add(&b, "(i@a{sv})", list[i], self->properties(list[i], names));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &b));
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &name);
    // ref_sink takes ownership of the floating dictionary. For example, id 1 with "label" returns
    // the item's text, while an unknown name finds no value and gets an error.
    glib::UniquePtr<GVariant> props(g_variant_ref_sink(self->properties(id, {name})));
    glib::UniquePtr<GVariant> value(g_variant_lookup_value(props.get(), name, nullptr));
    // An unknown id is an error even though properties() returned an empty dictionary for it.
    if (!self->has(id) || !value) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no such property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value.get()));
  } else if (m == "Event") {
    gint32 id = 0;
    const char* event_id = nullptr;
    g_variant_get_child(parameters, 0, "i", &id);
    g_variant_get_child(parameters, 1, "&s", &event_id);
    // Answer first: the handler may end the application.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    self->event(id, event_id);
  } else if (m == "EventGroup") {
    // Any program of the session may send a batch of any length. A host sends one
    // "clicked" per click, so a batch acts at most once per item, in the order of each
    // item's first click: the handlers' work stays bounded by the menu, not the batch.
    glib::UniquePtr<GVariant> events(g_variant_get_child_value(parameters, 0));
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    std::vector<int> clicked;
    // seen is indexed by id from 0 to items_.size(), and has() keeps every index inside that
    // range.
    std::vector<bool> seen(self->items_.size() + 1, false);
    const gsize n = g_variant_n_children(events.get());
    for (gsize i = 0; i < n; ++i) {
      gint32 id = 0;
      const char* event_id = nullptr;
      // The data and timestamp members are skipped by passing null for them.
      g_variant_get_child(events.get(), i, "(i&svu)", &id, &event_id, nullptr, nullptr);
      // Unknown ids go into the error reply. Id 0 passes has() and may be recorded, but event()
      // then ignores it.
      if (!self->has(id)) {
        g_variant_builder_add(&errors, "i", id);
      } else if (g_strcmp0(event_id, "clicked") == 0 && !seen[static_cast<std::size_t>(id)]) {
        seen[static_cast<std::size_t>(id)] = true;
        clicked.push_back(id);
      }
    }
    // The reply is sent before any handler runs, for the same reason as Event.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    for (int id : clicked) self->event(id, "clicked");
  } else if (m == "AboutToShow") {
    // The items never change before showing, so no update is ever needed.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    glib::UniquePtr<GVariant> ids(g_variant_get_child_value(parameters, 0));
    GVariantBuilder updates, errors;
    g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gsize n = 0;
    const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids.get(), &n, sizeof(gint32)));
    // updates stays empty, and only unknown ids are reported.
    for (gsize i = 0; i < n; ++i) {
      if (!self->has(list[i])) g_variant_builder_add(&errors, "i", list[i]);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "unknown method %s",
                                          method);
  }
}

GVariant* DbusMenu::on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                    GError** error, gpointer) {
  const std::string p = property;
  // Fixed values: version 3, left-to-right text, normal status and no extra icon theme paths.
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", property);
  return nullptr;
}

base::Result<void> DbusMenu::export_on(GDBusConnection* connection, const char* path) {
  glib::UniquePtr<GError> error;
  // The parsed node stays in node_ for the instance's lifetime, alongside the registration.
  node_.reset(g_dbus_node_info_new_for_xml(kInterfaceXml, glib::out(error)));
  if (!node_) return base::err(std::string("menu interface: ") + error->message);
  // The vtable is static so it never dangles. Property setting is null because every property is
  // read-only.
  static const GDBusInterfaceVTable vtable{&DbusMenu::on_method, &DbusMenu::on_get_property, nullptr, {}};
  // this is the user data, so the object must stay at this address until the destructor
  // unregisters it.
  registration_ = g_dbus_connection_register_object(connection, path, node_->interfaces[0], &vtable, this, nullptr,
                                                    glib::out(error));
  if (registration_ == 0) return base::err(std::string("cannot export the tray menu: ") + error->message);
  // The connection reference is kept only after a successful registration; the destructor uses it
  // to unregister.
  connection_ = glib::RefPtr<GDBusConnection>(connection);
  return {};
}

}  // namespace framework::gtk
