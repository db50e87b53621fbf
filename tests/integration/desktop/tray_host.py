#!/usr/bin/python3
"""The panel's side of the tray protocol, for tests, on the session bus of
DBUS_SESSION_BUS_ADDRESS.

  watch                  be the StatusNotifierWatcher; print "ready", then
                         "registered SENDER SERVICE" per registration and
                         "label ID TEXT" per menu label change
  item SERVICE           print the item's properties and its menu as JSON
  event SERVICE ID NAME  send a menu event; print "ok" or "error NAME"
  activate SERVICE       click the icon itself; print "ok" or "error NAME"
  set SERVICE            try to change the item's title; print "ok" or "error NAME"
  notifications          be org.freedesktop.Notifications; print "ready", then
                         "notify JSON" per notification: [app, icon, summary, body]
"""
import base64
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"
NOTIFICATIONS = "org.freedesktop.Notifications"


def plain(v):
    """D-Bus values as JSON ones; byte arrays as Base64."""
    if isinstance(v, dbus.Array) and v.signature == "y":
        return base64.b64encode(bytes(v)).decode()
    if isinstance(v, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, dbus.Dictionary):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(v)
    if isinstance(v, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(v)
    return v


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        self.items = []
        self.name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
        super().__init__(self.name, "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        if service.startswith("/"):
            service = sender + service
        self.items.append(str(service))
        print("registered", sender, service, flush=True)
        self.StatusNotifierItemRegistered(service)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        return self.GetAll(iface)[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": True,
            "ProtocolVersion": dbus.Int32(0),
        }


def watch(bus):
    watcher = Watcher(bus)

    def labels(updated, removed):
        for item_id, props in updated:
            if "label" in props:
                print("label", int(item_id), str(props["label"]), flush=True)

    bus.add_signal_receiver(labels, signal_name="ItemsPropertiesUpdated", dbus_interface=MENU)
    print("ready", flush=True)
    GLib.MainLoop().run()
    return watcher


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        self.last = 0
        self.name = dbus.service.BusName(NOTIFICATIONS, bus, do_not_queue=True)
        super().__init__(self.name, "/org/freedesktop/Notifications")

    @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.last += 1
        told = [str(app), str(icon), str(summary), str(body)]
        print("notify", json.dumps(told, ensure_ascii=False, separators=(",", ":")), flush=True)
        return dbus.UInt32(self.last)

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return dbus.Array(["body"], signature="s")

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("tray_host", "tests", "1", "1.2")


def notifications(bus):
    server = Notifications(bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    return server


def item(bus, service):
    obj = bus.get_object(service, "/StatusNotifierItem")
    props = obj.GetAll(ITEM, dbus_interface=PROPS)
    menu = bus.get_object(service, str(props["Menu"]))
    revision, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
    version = menu.Get(MENU, "Version", dbus_interface=PROPS)
    print(json.dumps({"props": plain(props), "layout": plain(layout), "version": int(version)}, ensure_ascii=False))


def attempt(call):
    try:
        call()
        print("ok")
    except dbus.DBusException as e:
        print("error", e.get_dbus_name())


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "watch":
        watch(bus)
    elif cmd == "notifications":
        notifications(bus)
    elif cmd == "item":
        item(bus, args[0])
    elif cmd == "event":
        menu = bus.get_object(args[0], "/MenuBar")
        attempt(lambda: menu.Event(int(args[1]), args[2], dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                                   dbus_interface=MENU))
    elif cmd == "activate":
        obj = bus.get_object(args[0], "/StatusNotifierItem")
        attempt(lambda: obj.Activate(0, 0, dbus_interface=ITEM))
    elif cmd == "set":
        obj = bus.get_object(args[0], "/StatusNotifierItem")
        attempt(lambda: obj.Set(ITEM, "Title", "чужой", dbus_interface=PROPS))


if __name__ == "__main__":
    main()
