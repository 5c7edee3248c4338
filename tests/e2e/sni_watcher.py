#!/usr/bin/env python3
"""A StatusNotifierWatcher for the end-to-end tests, and a client of tray items.

Qt exports a QSystemTrayIcon as a StatusNotifierItem (with its menu as
com.canonical.dbusmenu) only when org.kde.StatusNotifierWatcher answers on
the session bus and says a host is registered. Under Xvfb nothing else plays
that part.

    sni_watcher.py serve --record items.jsonl [--bus ADDRESS]

owns org.kde.StatusNotifierWatcher at /StatusNotifierWatcher, prints "ready"
once the name is owned, and appends one JSON line per registration and per
item whose bus name went away:

    {"time": ..., "event": "registered", "sender": ":1.9",
     "service": "org.kde.StatusNotifierItem-123-1",
     "bus_name": "org.kde.StatusNotifierItem-123-1", "object_path": "/StatusNotifierItem"}
    {"time": ..., "event": "unregistered", "bus_name": ..., "object_path": ...}
    {"time": ..., "event": "host", "sender": ..., "service": ...}

The service argument of RegisterStatusNotifierItem is a bus name (the item
is then at /StatusNotifierItem) or an object path (the item is then on the
caller's own connection).

Client commands, each printing one JSON value on standard output:

    sni_watcher.py item --bus-name N --object-path P
        the item's properties: {"Id", "Title", "Status", "Category", "IconName",
        "IconPixmap": [{"width", "height", "argb": [pixel, ...]}, ...],
        "ToolTip": {"icon", "title", "subtitle"}, "Menu": "/MenuBar"}
    sni_watcher.py menu --bus-name N --object-path P
        the item's menu: {"menu_path": "/MenuBar", "revision": 3, "layout": NODE}
        NODE = {"id": 0, "props": {"label": ..., "type": ..., "toggle-type": ...,
                "toggle-state": ..., "enabled": ...}, "children": [NODE, ...]}
    sni_watcher.py click --bus-name N --object-path P --id ID
        sends the menu's Event(ID, "clicked", "", timestamp); prints {"ok": true,
        "answered": false when the program left the bus without answering}
    sni_watcher.py activate --bus-name N --object-path P [--x X --y Y]
        the item's Activate(x, y), a left click on the icon; prints {"ok": true}

Needs PyGObject (Debian: python3-gi).
"""

import argparse
import json
import os
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"
DEFAULT_ITEM_PATH = "/StatusNotifierItem"

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem">
      <arg type="s" name="service" direction="in"/>
    </method>
    <method name="RegisterStatusNotifierHost">
      <arg type="s" name="service" direction="in"/>
    </method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered">
      <arg type="s" name="service"/>
    </signal>
    <signal name="StatusNotifierItemUnregistered">
      <arg type="s" name="service"/>
    </signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""


def connect(address):
    flags = (
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    )
    return Gio.DBusConnection.new_for_address_sync(address, flags, None, None)


def call(connection, bus_name, path, interface, method, args=None, reply_type=None, timeout_ms=5000):
    reply = connection.call_sync(
        bus_name,
        path,
        interface,
        method,
        args,
        GLib.VariantType(reply_type) if reply_type else None,
        Gio.DBusCallFlags.NONE,
        timeout_ms,
        None,
    )
    return reply.unpack() if reply is not None else None


class Watcher:
    def __init__(self, connection, record_path):
        self.connection = connection
        self.record_path = record_path
        self.items = []  # (bus name, object path), in order of registration

    def record(self, entry):
        entry = {"time": time.time(), **entry}
        with open(self.record_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def on_call(self, connection, sender, path, interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = parameters.unpack()
            if service.startswith("/"):
                bus_name, object_path = sender, service
            else:
                bus_name, object_path = service, DEFAULT_ITEM_PATH
            text = bus_name + object_path
            if (bus_name, object_path) not in self.items:
                self.items.append((bus_name, object_path))
            self.record(
                {
                    "event": "registered",
                    "sender": sender,
                    "service": service,
                    "bus_name": bus_name,
                    "object_path": object_path,
                }
            )
            invocation.return_value(None)
            connection.emit_signal(
                None,
                WATCHER_PATH,
                WATCHER_NAME,
                "StatusNotifierItemRegistered",
                GLib.Variant("(s)", (text,)),
            )
        elif method == "RegisterStatusNotifierHost":
            (service,) = parameters.unpack()
            self.record({"event": "host", "sender": sender, "service": service})
            invocation.return_value(None)
        else:
            invocation.return_dbus_error(
                "org.freedesktop.DBus.Error.UnknownMethod", f"no method {method}"
            )

    def on_get_property(self, connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [bus + path for bus, path in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def on_name_owner_changed(self, connection, sender, path, interface, signal, parameters):
        name, old_owner, new_owner = parameters.unpack()
        if new_owner:
            return
        # A unique name going away is announced under its own name too.
        for bus_name, object_path in list(self.items):
            if bus_name == name:
                self.items.remove((bus_name, object_path))
                self.record(
                    {"event": "unregistered", "bus_name": bus_name, "object_path": object_path}
                )
                connection.emit_signal(
                    None,
                    WATCHER_PATH,
                    WATCHER_NAME,
                    "StatusNotifierItemUnregistered",
                    GLib.Variant("(s)", (bus_name + object_path,)),
                )


def serve(args):
    connection = connect(args.bus)
    watcher = Watcher(connection, args.record)
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    connection.register_object(
        WATCHER_PATH, node.interfaces[0], watcher.on_call, watcher.on_get_property, None
    )
    connection.signal_subscribe(
        "org.freedesktop.DBus",
        "org.freedesktop.DBus",
        "NameOwnerChanged",
        "/org/freedesktop/DBus",
        None,
        Gio.DBusSignalFlags.NONE,
        watcher.on_name_owner_changed,
    )
    (result,) = call(
        connection,
        "org.freedesktop.DBus",
        "/org/freedesktop/DBus",
        "org.freedesktop.DBus",
        "RequestName",
        GLib.Variant("(su)", (WATCHER_NAME, 4)),  # DO_NOT_QUEUE
        "(u)",
    )
    if result != 1:
        raise SystemExit(f"sni_watcher: {WATCHER_NAME} is owned by someone else")
    loop = GLib.MainLoop()
    connection.connect("closed", lambda *_: loop.quit())
    print("ready", flush=True)
    loop.run()


def get_property(connection, bus_name, path, interface, name):
    (value,) = call(
        connection,
        bus_name,
        path,
        "org.freedesktop.DBus.Properties",
        "Get",
        GLib.Variant("(ss)", (interface, name)),
        "(v)",
    )
    return value


def item_properties(connection, bus_name, object_path):
    result = {}
    for name in ("Id", "Title", "Status", "Category", "Menu", "IconName"):
        try:
            result[name] = get_property(connection, bus_name, object_path, ITEM_INTERFACE, name)
        except GLib.Error as error:
            result[name] = None
            result.setdefault("errors", {})[name] = error.message
    try:
        pixmaps = get_property(connection, bus_name, object_path, ITEM_INTERFACE, "IconPixmap")
        # Each pixel as ARGB32 in network byte order.
        result["IconPixmap"] = [
            {"width": width, "height": height,
             "argb": [int.from_bytes(bytes(data[i : i + 4]), "big") for i in range(0, len(data), 4)]}
            for width, height, data in pixmaps
        ]
    except GLib.Error as error:
        result["IconPixmap"] = None
        result.setdefault("errors", {})["IconPixmap"] = error.message
    try:
        icon, _, title, subtitle = get_property(
            connection, bus_name, object_path, ITEM_INTERFACE, "ToolTip"
        )
        result["ToolTip"] = {"icon": icon, "title": title, "subtitle": subtitle}
    except GLib.Error as error:
        result["ToolTip"] = None
        result.setdefault("errors", {})["ToolTip"] = error.message
    return result


def menu_path(connection, bus_name, object_path):
    try:
        path = get_property(connection, bus_name, object_path, ITEM_INTERFACE, "Menu")
        if path and path != "/":
            return path
    except GLib.Error:
        pass
    return "/MenuBar"


def layout_node(value):
    node_id, props, children = value
    return {
        "id": node_id,
        "props": {key: props[key] for key in props},
        "children": [layout_node(child) for child in children],
    }


def menu(args):
    connection = connect(args.bus)
    path = menu_path(connection, args.bus_name, args.object_path)
    try:
        # What a tray host does before it draws the menu.
        call(connection, args.bus_name, path, MENU_INTERFACE, "AboutToShow",
             GLib.Variant("(i)", (0,)), "(b)")
    except GLib.Error:
        pass
    revision, layout = call(
        connection,
        args.bus_name,
        path,
        MENU_INTERFACE,
        "GetLayout",
        GLib.Variant("(iias)", (0, -1, [])),
        "(u(ia{sv}av))",
    )
    return {"menu_path": path, "revision": revision, "layout": layout_node(layout)}


def click(args):
    connection = connect(args.bus)
    path = menu_path(connection, args.bus_name, args.object_path)
    try:
        call(
            connection,
            args.bus_name,
            path,
            MENU_INTERFACE,
            "Event",
            GLib.Variant("(isvu)", (args.id, "clicked", GLib.Variant("s", ""), int(time.time()) & 0xFFFFFFFF)),
        )
    except GLib.Error as error:
        # An entry such as Quit may end the program before it answers.
        if Gio.DBusError.get_remote_error(error) != "org.freedesktop.DBus.Error.NoReply":
            raise
        return {"ok": True, "answered": False}
    return {"ok": True, "answered": True}


def activate(args):
    connection = connect(args.bus)
    call(
        connection,
        args.bus_name,
        args.object_path,
        ITEM_INTERFACE,
        "Activate",
        GLib.Variant("(ii)", (args.x, args.y)),
    )
    return {"ok": True}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bus", default=os.environ.get("DBUS_SESSION_BUS_ADDRESS"))
    commands = parser.add_subparsers(dest="command", required=True)
    serve_parser = commands.add_parser("serve")
    serve_parser.add_argument("--record", required=True)
    for name in ("item", "menu", "click", "activate"):
        sub = commands.add_parser(name)
        sub.add_argument("--bus-name", required=True)
        sub.add_argument("--object-path", default=DEFAULT_ITEM_PATH)
        if name == "click":
            sub.add_argument("--id", type=int, required=True)
        if name == "activate":
            sub.add_argument("--x", type=int, default=0)
            sub.add_argument("--y", type=int, default=0)
    args = parser.parse_args()
    if not args.bus:
        raise SystemExit("sni_watcher: no bus address (--bus or DBUS_SESSION_BUS_ADDRESS)")

    if args.command == "serve":
        serve(args)
        return
    try:
        if args.command == "item":
            connection = connect(args.bus)
            result = item_properties(connection, args.bus_name, args.object_path)
        else:
            result = {"menu": menu, "click": click, "activate": activate}[args.command](args)
    except GLib.Error as error:
        print(json.dumps({"error": error.message}))
        sys.exit(1)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
