#!/usr/bin/env python3
"""A notification server (org.freedesktop.Notifications) for the end-to-end tests.

Runs on the session bus named by --bus (default: $DBUS_SESSION_BUS_ADDRESS),
owns org.freedesktop.Notifications at /org/freedesktop/Notifications, prints
"ready" on standard output once the name is owned, and appends one JSON line
per call of Notify to --record:

    {"time": 1700000000.1, "sender": ":1.7", "id": 1, "app_name": "...",
     "replaces_id": 0, "app_icon": "", "summary": "...", "body": "...",
     "actions": [], "hints": {"desktop-entry": "com.tolvek.desktop", ...},
     "expire_timeout": -1, "refused": false}

Hint values are written as plain JSON; a byte array (an icon's pixels) as
{"bytes": <length>, "sha256": "<hex>"}, its bytes kept in the file
<record>.bytes/<sha256> beside the record. CloseNotification appends
{"time": ..., "closed": <id>} and emits NotificationClosed with reason 3.

--refuse TEXT makes Notify answer the D-Bus error
org.freedesktop.DBus.Error.Failed with TEXT (the call is still recorded, with
"refused": true), for tests of a notification that cannot be handed over.

Needs PyGObject (Debian: python3-gi).
"""

import argparse
import hashlib
import json
import os
import sys
import threading
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

BUS_NAME = "org.freedesktop.Notifications"
OBJECT_PATH = "/org/freedesktop/Notifications"

INTERFACE_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification">
      <arg type="u" name="id" direction="in"/>
    </method>
    <method name="GetCapabilities">
      <arg type="as" name="capabilities" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="spec_version" direction="out"/>
    </method>
    <signal name="NotificationClosed">
      <arg type="u" name="id"/>
      <arg type="u" name="reason"/>
    </signal>
    <signal name="ActionInvoked">
      <arg type="u" name="id"/>
      <arg type="s" name="action_key"/>
    </signal>
  </interface>
</node>
"""


def variant_to_json(value, bytes_folder=None):
    """A GVariant as plain JSON; byte arrays become their length and digest, and are kept in
    bytes_folder under their digest."""
    type_string = value.get_type_string()
    if type_string == "ay":
        data = bytes(value.unpack())
        digest = hashlib.sha256(data).hexdigest()
        if bytes_folder:
            os.makedirs(bytes_folder, exist_ok=True)
            with open(os.path.join(bytes_folder, digest), "wb") as f:
                f.write(data)
        return {"bytes": len(data), "sha256": digest}
    if type_string == "v":
        return variant_to_json(value.get_variant(), bytes_folder)
    if value.is_container():
        if type_string.startswith("a{"):
            result = {}
            for i in range(value.n_children()):
                entry = value.get_child_value(i)
                key = entry.get_child_value(0).unpack()
                result[str(key)] = variant_to_json(entry.get_child_value(1), bytes_folder)
            return result
        return [variant_to_json(value.get_child_value(i), bytes_folder) for i in range(value.n_children())]
    return value.unpack()


def connect(address):
    flags = (
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    )
    return Gio.DBusConnection.new_for_address_sync(address, flags, None, None)


def own_name(connection, name):
    reply = connection.call_sync(
        "org.freedesktop.DBus",
        "/org/freedesktop/DBus",
        "org.freedesktop.DBus",
        "RequestName",
        GLib.Variant("(su)", (name, 4)),  # DO_NOT_QUEUE
        GLib.VariantType("(u)"),
        Gio.DBusCallFlags.NONE,
        -1,
        None,
    )
    if reply.unpack()[0] != 1:
        raise SystemExit(f"fake_notifications: {name} is owned by someone else")


class NotificationServer:
    def __init__(self, connection, record_path, refuse, capabilities):
        self.connection = connection
        self.record_path = record_path
        self.refuse = refuse
        self.capabilities = capabilities
        self.next_id = 1
        self.lock = threading.Lock()

    def record(self, entry):
        with self.lock:
            with open(self.record_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def on_call(self, connection, sender, path, interface, method, parameters, invocation):
        if method == "Notify":
            self.notify(sender, parameters, invocation)
        elif method == "CloseNotification":
            (notification_id,) = parameters.unpack()
            self.record({"time": time.time(), "closed": notification_id})
            invocation.return_value(None)
            connection.emit_signal(
                None,
                OBJECT_PATH,
                BUS_NAME,
                "NotificationClosed",
                GLib.Variant("(uu)", (notification_id, 3)),
            )
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (self.capabilities,)))
        elif method == "GetServerInformation":
            invocation.return_value(
                GLib.Variant("(ssss)", ("Tolvek test notifications", "tolvek-tests", "1", "1.2"))
            )
        else:
            invocation.return_dbus_error(
                "org.freedesktop.DBus.Error.UnknownMethod", f"no method {method}"
            )

    def notify(self, sender, parameters, invocation):
        app_name, replaces_id, app_icon, summary, body, actions, _, expire = parameters.unpack()
        entry = {
            "time": time.time(),
            "sender": sender,
            "id": None,
            "app_name": app_name,
            "replaces_id": replaces_id,
            "app_icon": app_icon,
            "summary": summary,
            "body": body,
            "actions": list(actions),
            "hints": variant_to_json(parameters.get_child_value(6), self.record_path + ".bytes"),
            "expire_timeout": expire,
            "refused": bool(self.refuse),
        }
        if self.refuse:
            self.record(entry)
            invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", self.refuse)
            return
        with self.lock:
            if replaces_id:
                notification_id = replaces_id
            else:
                notification_id = self.next_id
                self.next_id += 1
        entry["id"] = notification_id
        self.record(entry)
        invocation.return_value(GLib.Variant("(u)", (notification_id,)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bus", default=os.environ.get("DBUS_SESSION_BUS_ADDRESS"))
    parser.add_argument("--record", required=True)
    parser.add_argument("--refuse", default="", help="answer Notify with this D-Bus error text")
    parser.add_argument("--capabilities", default="body")
    args = parser.parse_args()
    if not args.bus:
        raise SystemExit("fake_notifications: no bus address (--bus or DBUS_SESSION_BUS_ADDRESS)")

    connection = connect(args.bus)
    server = NotificationServer(
        connection, args.record, args.refuse, [c for c in args.capabilities.split(",") if c]
    )
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE_XML)
    connection.register_object(OBJECT_PATH, node.interfaces[0], server.on_call, None, None)
    own_name(connection, BUS_NAME)

    loop = GLib.MainLoop()
    connection.connect("closed", lambda *_: loop.quit())
    print("ready", flush=True)
    loop.run()
    sys.exit(0)


if __name__ == "__main__":
    main()
