// A status-notifier watcher and host for the tests, on the session bus: it takes the
// watcher's name, and when an item registers it reads the item's properties and menu
// layout and prints them as one JSON line. Commands on stdin drive the item like a host:
//   activate            the primary click
//   click <menu id>     a menu item chosen
// Every answer or error is one line on stdout.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "glib/glib.hpp"

namespace {

// The watcher interface that main parses and registers at /StatusNotifierWatcher. main takes
// interfaces[0], so this interface has to stay first in the node.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)xml";

// Set once in main before the loop runs, and read by every callback through call().
GDBusConnection* bus = nullptr;
// The bus name of the most recently registered item, or empty until one registers. call() sends
// every request to it, and the watcher property reports it.
std::string item_service;

void say(const std::string& line) { std::cout << line << std::endl; }

std::string print(GVariant* v) {
  glib::UniquePtr<char> text(g_variant_print(v, TRUE));
  return text.get();
}

// Makes a blocking call with a 5000 ms timeout. On failure it prints "error <method> <message>"
// and returns an empty pointer, so callers print their "ok" line only when the reply is non-null.
glib::UniquePtr<GVariant> call(const char* path, const char* iface, const char* method, GVariant* args) {
  glib::UniquePtr<GError> error;
  glib::UniquePtr<GVariant> reply(g_dbus_connection_call_sync(bus, item_service.c_str(), path, iface, method, args,
                                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                              glib::out(error)));
  if (!reply) say(std::string("error ") + method + " " + error->message);
  return reply;
}

// Prints the item's properties and then, if they name a Menu path, the whole menu tree from that
// path.
void describe_item() {
  auto props = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                    g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  if (!props) return;
  say("properties " + print(props.get()));
  // GetAll answers with a one-element tuple (a{sv}), so child 0 is the property dictionary that
  // the Menu lookup searches.
  glib::UniquePtr<GVariant> dict(g_variant_get_child_value(props.get(), 0));
  const char* menu = nullptr;
  // "&o" borrows the path from dict, which stays alive until this function returns.
  if (!g_variant_lookup(dict.get(), "Menu", "&o", &menu)) return;
  // Parent id 0 with depth -1 asks for the full tree from the root, and an empty property list
  // asks for every property.
  auto layout = call(menu, "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (layout) say("layout " + print(layout.get()));
}

// Handles both Register methods and answers each one with an empty reply.
void on_watcher_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  const char* service = nullptr;
  g_variant_get(params, "(&s)", &service);
  // The reply goes out before describe_item's blocking calls back to the item, so an item that is
  // waiting on its registration is not left waiting while it is being queried.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (std::string(method) != "RegisterStatusNotifierItem") return;
  // An item may register with an object path instead of a bus name. In that case the caller's
  // unique name is used: "/StatusNotifierItem" from ":1.42" gives ":1.42".
  item_service = service[0] == '/' ? sender : service;
  say(std::string("registered ") + item_service + " from " + sender);
  describe_item();
}

// Fixed answers for the two scalar properties. Any other name gets the item list, which is empty
// before a registration and holds exactly item_service after one.
GVariant* on_watcher_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                              gpointer) {
  std::string p = name;
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  const char* items[] = {item_service.c_str(), nullptr};
  return g_variant_new_strv(item_service.empty() ? nullptr : items, item_service.empty() ? 0 : 1);
}

// Reads one command per wakeup. Any status other than normal, such as end of input after the test
// closes stdin, ends the process with code 0.
gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer) {
  glib::UniquePtr<char> line;
  gsize length = 0;
  if (g_io_channel_read_line(channel, glib::out(line), &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    std::exit(0);
  }
  // Trailing CR and LF are stripped, so "activate\r\n" still matches.
  std::string cmd(line.get(), length);
  while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
  if (cmd == "activate") {
    if (call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0)))
      say("ok activate");
  } else if (cmd.rfind("click ", 0) == 0) {
    int id = std::stoi(cmd.substr(6));
    // Sends the dbusmenu Event "clicked" for the parsed id, with an empty string as its data and
    // timestamp 0; "click 12" targets menu id 12.
    if (call("/MenuBar", "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u))) {
      say("ok click");
    }
  } else if (cmd == "describe") {
    describe_item();
  }
  // Returning TRUE keeps the watch installed for the next line.
  return TRUE;
}

}  // namespace

int main() {
  glib::UniquePtr<GError> error;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, glib::out(error));
  if (bus == nullptr) {
    say(std::string("error bus ") + error->message);
    return 1;
  }
  glib::UniquePtr<GDBusNodeInfo> node(g_dbus_node_info_new_for_xml(kWatcherXml, nullptr));
  // No set_property handler is needed, because every declared property is read-only.
  static const GDBusInterfaceVTable vtable{on_watcher_call, on_watcher_property, nullptr, {}};
  // The object is registered before the name is requested, so an item that finds the name also
  // finds the object.
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer) { say("watcher ready"); }, nullptr, nullptr, nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  // G_IO_HUP is included so that a closed stdin also wakes on_stdin, which then exits.
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
  // The loop is never quit; the process ends only through std::exit in on_stdin.
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
