#!/usr/bin/python3
"""A notification daemon for the desktop checks: owns org.freedesktop.Notifications on the
session bus and prints each call as one JSON line on standard output: {"call":"Notify",
"id":..,"replaces":..,"summary":..,"body":..,"actions":[..],"hints":{..}} and
{"call":"CloseNotification","id":..}. A line "invoke <id>" on standard input emits
ActionInvoked(id, "default"). It announces body markup and actions. Ends with SIGTERM.
Needs the system's python3-gi."""
import json
import signal
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.Notifications">
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
<arg type="u" direction="out"/></method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
<signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
<signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>"""

state = {"next": 1, "connection": None}


def emit(line):
    print(json.dumps(line, ensure_ascii=False), flush=True)


def on_call(connection, sender, path, interface, method, parameters, invocation):
    if method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body", "body-markup", "actions"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("test", "varnel", "1", "1.2")))
    elif method == "Notify":
        app, replaces, icon, summary, body, actions, hints, timeout = parameters.unpack()
        number = replaces or state["next"]
        if not replaces:
            state["next"] += 1
        emit({"call": "Notify", "id": number, "replaces": replaces, "app": app, "summary": summary,
              "body": body, "actions": actions, "hints": {k: v for k, v in hints.items()
                                                          if isinstance(v, (bool, int, str))}})
        invocation.return_value(GLib.Variant("(u)", (number,)))
    elif method == "CloseNotification":
        (number,) = parameters.unpack()
        emit({"call": "CloseNotification", "id": number})
        invocation.return_value(None)
        connection.emit_signal(None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                               "NotificationClosed", GLib.Variant("(uu)", (number, 3)))


def on_input(channel, condition):
    line = sys.stdin.readline()
    if not line:
        return False
    words = line.split()
    if len(words) == 2 and words[0] == "invoke" and state["connection"]:
        state["connection"].emit_signal(None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                        "ActionInvoked", GLib.Variant("(us)", (int(words[1]), "default")))
    return True


def main():
    loop = GLib.MainLoop()
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]

    def on_bus(connection, name):
        state["connection"] = connection
        connection.register_object("/org/freedesktop/Notifications", info, on_call, None, None)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                     on_bus, lambda *a: emit({"call": "ready"}), lambda *a: loop.quit())
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP,
                      on_input)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


if __name__ == "__main__":
    sys.exit(main())
