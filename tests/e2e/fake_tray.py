"""A private session bus with a fake StatusNotifierWatcher (and host) on it, as a desktop
panel would run: it takes item registrations, reads the item's properties, clicks it and its
dbusmenu items, and records com.canonical.Unity.LauncherEntry signals."""
import os
import subprocess
import threading
import time

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>
"""


def wait_until(test, timeout=30, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = test()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class PrivateBus:
    """A dbus-daemon of its own; `address` goes into the program's environment."""

    def __init__(self):
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, text=True)
        self.address = self.proc.stdout.readline().strip()

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


class FakeTray:
    def __init__(self, address, watcher=True):
        self.bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.lock = threading.Lock()
        self.items = []  # (sender, path) in registration order
        self.launcher = []  # (app uri, {props}) of every Update signal
        self.context = GLib.MainContext()
        self.loop = GLib.MainLoop(self.context)
        self.node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        self.owner_id = 0
        self.object_id = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        # Callbacks run in the context that was the thread's default when they were set up.
        self._in_loop(lambda: self.bus.signal_subscribe(
            None, "com.canonical.Unity.LauncherEntry", "Update", None, None,
            Gio.DBusSignalFlags.NONE, self._on_launcher))
        if watcher:
            self.start_watcher()

    def _run(self):
        self.context.push_thread_default()
        self.loop.run()

    def _in_loop(self, fn):
        done = threading.Event()
        result = []

        def call(*_):
            result.append(fn())
            done.set()
            return False
        source = GLib.idle_source_new()
        source.set_callback(call)
        source.attach(self.context)
        assert done.wait(10), "the fake tray's loop does not answer"
        return result[0]

    def _on_method(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            with self.lock:
                self.items.append(item)
        invocation.return_value(None)

    def _on_get(self, conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            with self.lock:
                return GLib.Variant("as", [s + p for s, p in self.items])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def _on_launcher(self, conn, sender, path, iface, signal, params):
        uri, props = params.unpack()
        with self.lock:
            self.launcher.append((uri, props))

    def start_watcher(self):
        """Registers the watcher object and takes the watcher's name."""
        def start():
            self.object_id = self.bus.register_object(
                "/StatusNotifierWatcher", self.node.interfaces[0], self._on_method, self._on_get,
                None)
            reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "RequestName",
                                       GLib.Variant("(su)", (WATCHER, 4)), None,
                                       Gio.DBusCallFlags.NONE, 5000, None)
            return reply.unpack()[0]
        assert self._in_loop(start) == 1

    def stop_watcher(self):
        """Gives the watcher's name up, as a panel that goes away."""
        def stop():
            self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "ReleaseName", GLib.Variant("(s)", (WATCHER,)),
                               None, Gio.DBusCallFlags.NONE, 5000, None)
            self.bus.unregister_object(self.object_id)
            with self.lock:
                self.items.clear()
        self._in_loop(stop)

    def close(self):
        self.loop.quit()
        self.thread.join(10)
        self.bus.close_sync(None)

    # --- the registered item ---

    def wait_item(self, timeout=60, count=1):
        def have():
            with self.lock:
                return self.items[count - 1] if len(self.items) >= count else None
        return wait_until(have, timeout, "a StatusNotifierItem registration")

    def item_property(self, name):
        sender, path = self.wait_item()
        reply = self.bus.call_sync(sender, path, "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)),
                                   None, Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def tooltip(self):
        return self.item_property("ToolTip")[2]

    def click(self, method="Activate"):
        sender, path = self.wait_item()
        self.bus.call_sync(sender, path, "org.kde.StatusNotifierItem", method,
                           GLib.Variant("(ii)", (10, 10)), None, Gio.DBusCallFlags.NONE, 5000, None)

    def menu_items(self):
        """[(dbusmenu id, label, enabled)] of the top level of the item's menu."""
        sender, _ = self.wait_item()
        menu = self.item_property("Menu")
        reply = self.bus.call_sync(sender, menu, "com.canonical.dbusmenu", "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, [])), None,
                                   Gio.DBusCallFlags.NONE, 5000, None)
        _, (_, _, children) = reply.unpack()
        return [(c[0], c[1].get("label"), c[1].get("enabled", True)) for c in children]

    def menu_click(self, label, ends_program=False):
        """Clicks a menu item. A click that ends the program may go unanswered: the process can
        be gone before its reply is sent."""
        sender, _ = self.wait_item()
        menu = self.item_property("Menu")
        ids = [i for i, text, _ in self.menu_items() if text == label]
        assert ids, f"no menu item {label!r}"
        try:
            self.bus.call_sync(sender, menu, "com.canonical.dbusmenu", "Event",
                               GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("s", ""), 0)),
                               None, Gio.DBusCallFlags.NONE, 5000, None)
        except GLib.Error as error:
            if not ends_program or not Gio.dbus_error_get_remote_error(error) in (
                    "org.freedesktop.DBus.Error.NoReply", "org.freedesktop.DBus.Error.ServiceUnknown"):
                raise

    def launcher_updates(self):
        with self.lock:
            return list(self.launcher)
