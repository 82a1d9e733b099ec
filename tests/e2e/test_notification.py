"""The page's Notification, backed by the notification plug-in, through the whole road: what the
desktop's notification server (a fake one on a private session bus) is sent for
`new Notification(title, {body, icon})`, and what the permission calls answer."""
import os
import subprocess

from gi.repository import Gio, GLib

from fake_tray import PrivateBus, wait_until
from harness import E2ETestCase
from ipc_page import page

APP_ID = "com.quillmoor.app"

NOTIFY_PAGE = """
(async () => {
  const steps = {};
  steps.granted = await outcome(window.__CASEMENT__.notification.isPermissionGranted());
  steps.requested = await outcome(Notification.requestPermission());
  steps.callback = await new Promise((resolve) => Notification.requestPermission(resolve));
  steps.permission = Notification.permission;
  const shown = [
    new Notification('Hello', {body: 'R&D <b>bold</b>', icon: 'mail-unread'}),
    new Notification('Only a title'),
    new Notification(42, {body: 7}),
  ];
  steps.fields = shown.map((n) => [n.title, n.body, n.icon]);
  report({kind: 'notify', steps: steps});
})();
"""


class FakeNotificationServer:
    """python3-dbusmock's notification daemon on the bus at `address`; records every call."""

    def __init__(self, address):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"], env=env,
            stdout=subprocess.DEVNULL)
        self.bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        wait_until(self._owned, what="the fake notification server on the bus")

    def _owned(self):
        reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "NameHasOwner",
                                   GLib.Variant("(s)", ("org.freedesktop.Notifications",)),
                                   None, Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def notify_calls(self):
        """The arguments of every Notify call, in order."""
        reply = self.bus.call_sync("org.freedesktop.Notifications",
                                   "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
                                   "GetCalls", None, None, Gio.DBusCallFlags.NONE, 5000, None)
        return [args for _, method, args in reply.unpack()[0] if method == "Notify"]

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class PageNotificationTest(E2ETestCase):
    def test_new_notification_reaches_the_server_and_permission_is_granted(self):
        bus = PrivateBus()
        self.addCleanup(bus.close)
        server = FakeNotificationServer(bus.address)
        self.addCleanup(server.close)
        pages = self.serve({"/index.html": page(NOTIFY_PAGE)})
        program = self.launch(env={"DBUS_SESSION_BUS_ADDRESS": bus.address})
        got = pages.wait_report(lambda r: r.get("kind") == "notify", timeout=90)
        steps = got["steps"]
        self.assertEqual(steps["granted"], {"ok": True, "json": "true", "type": "boolean"})
        self.assertEqual(steps["requested"], {"ok": True, "json": '"granted"', "type": "string"})
        self.assertEqual(steps["callback"], "granted")
        self.assertEqual(steps["permission"], "granted")
        self.assertEqual(steps["fields"], [["Hello", "R&D <b>bold</b>", "mail-unread"],
                                           ["Only a title", "", ""], ["42", "7", ""]])

        calls = wait_until(lambda: len(c := server.notify_calls()) >= 3 and c,
                           what="three Notify calls")
        # The page's three calls run at once; the server may get them in any order.
        by_summary = {call[3]: call for call in calls}
        self.assertEqual(len(calls), 3, calls)
        # (app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout); the
        # sender is the program itself, by its desktop entry and its process; a page
        # notification carries no group.
        hints = {"desktop-entry": APP_ID, "sender-pid": program.proc.pid}
        self.assertEqual(by_summary, {
            # The server reads markup: the page's text stays text.
            "Hello": [APP_ID, 0, "mail-unread", "Hello", "R&amp;D &lt;b&gt;bold&lt;/b&gt;", [],
                      hints, -1],
            "Only a title": [APP_ID, 0, "", "Only a title", "", [], hints, -1],
            "42": [APP_ID, 0, "", "42", "7", [], hints, -1],
        })


if __name__ == "__main__":
    import unittest
    unittest.main()
