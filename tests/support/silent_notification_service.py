#!/usr/bin/env python3
"""A notification service on the session bus that takes every call and never answers
it, as a hung desktop service would. For each call it takes it emits
Taken(method) on its object and, given a file, appends the method's name there.

usage: silent_notification_service.py [RECORD_FILE]"""
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
XML = """<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <method name="Notify">
    <arg type="s"/><arg type="u"/><arg type="s"/><arg type="s"/><arg type="s"/>
    <arg type="as"/><arg type="a{sv}"/><arg type="i"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u"/></method>
  <signal name="Taken"><arg type="s"/></signal>
</interface></node>"""

record = sys.argv[1] if len(sys.argv) > 1 else None
held = []  # the invocations, kept so that no reply is ever sent


def on_call(connection, sender, path, interface, method, params, invocation):
    held.append(invocation)
    if record:
        with open(record, "a", encoding="utf-8") as f:
            f.write(method + "\n")
    connection.emit_signal(None, PATH, NAME, "Taken", GLib.Variant("(s)", (method,)))


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object(PATH, node.interfaces[0], on_call, None, None)
Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE, None, None)
GLib.MainLoop().run()
