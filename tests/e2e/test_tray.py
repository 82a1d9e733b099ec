"""Close to tray, the tray icon and its menu through a fake StatusNotifierItem host, the
taskbar badge read back through X11, launcher counts on the bus, and a desktop without a
watcher or without a bus."""
import json
import os
import subprocess
import time

from fake_tray import FakeTray, PrivateBus, wait_until
from harness import REPORT_JS, X11PROBE, E2ETestCase, x11_close, x11_windows

# The page runs the commands the test puts into /cmd.json and reports their outcome.
PAGE = REPORT_JS + """
<title>tray page</title>
<script>
let done = 0;
async function poll() {
  for (;;) {
    try {
      const r = await fetch('/cmd.json', {cache: 'no-store'});
      if (r.ok) {
        const cmd = await r.json();
        if (cmd.seq > done) {
          done = cmd.seq;
          window.__CASEMENT__.core.invoke(cmd.name, cmd.args).then(
            (v) => report({kind: 'result', seq: cmd.seq, ok: true, value: v}),
            (e) => report({kind: 'result', seq: cmd.seq, ok: false, error: String(e)}));
        }
      }
    } catch (e) {}
    await new Promise((res) => setTimeout(res, 50));
  }
}
for (const name of ['quillmoor:cleanup', 'quillmoor:deep-link'])
  window.__CASEMENT__.event.listen(name, (e) => report({kind: 'event', name, payload: e.payload}));
addEventListener('load', () => { report({kind: 'loaded'}); poll(); });
</script>
"""

EM_DASH = "\u2014"

# The badge's glyphs as drawn by hand: one column per glyph "1".."9", "+".
ART = [
    ".X... XXX.. XXX.. X..X. XXXX. .XX.. XXXX. .XX.. .XX.. .....",
    "XX... ...X. ...X. X..X. X.... X.... ...X. X..X. X..X. ..X..",
    ".X... ...X. ...X. X..X. X.... X.... ..X.. X..X. X..X. ..X..",
    ".X... .XX.. .XX.. XXXX. XXX.. XXX.. ..X.. .XX.. .XXX. .XXX.",
    ".X... X.... ...X. ...X. ...X. X..X. .X... X..X. ...X. ..X..",
    ".X... X.... ...X. ...X. ...X. X..X. .X... X..X. ...X. ..X..",
    "XXX.. XXXX. XXX.. ...X. XXX.. .XX.. .X... .XX.. .XX.. .....",
]


def badge_argb(count):
    glyph = 9 if count >= 10 else count - 1
    out = []
    for y in range(16):
        for x in range(16):
            if 5 <= x <= 9 and 4 <= y <= 10 and ART[y - 4].split()[glyph][x - 5] == "X":
                out.append(0xFFFFFFFF)
            elif (x - 8) ** 2 + (y - 8) ** 2 <= 49:
                out.append(0xFFDC2626)
            else:
                out.append(0)
    return out


def composed(plain, count):
    """The plain 16x16 icon doubled, the badge over its bottom-right quarter."""
    badge = badge_argb(count)
    out = []
    for y in range(32):
        for x in range(32):
            px = plain[(y // 2) * 16 + x // 2]
            if x >= 16 and y >= 16 and badge[(y - 16) * 16 + x - 16] >> 24 == 0xFF:
                px = badge[(y - 16) * 16 + x - 16]
            out.append(px)
    return out


def window_icon(title="QuillMoor"):
    """[(width, height, [argb...])] of the window's _NET_WM_ICON."""
    out = subprocess.run([X11PROBE, "icon", title], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    images = []
    for i in range(0, len(out) - 1, 2):
        w, h = map(int, out[i].split())
        images.append((w, h, [int(v, 16) for v in out[i + 1].split()]))
    return images


def main_visible():
    return any(w[1] == "QuillMoor" for w in x11_windows())


class TrayTestCase(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.bus = PrivateBus()
        self.addCleanup(self.bus.close)
        self.seq = 0

    def start(self, watcher=True, env=None):
        self.server = self.serve({"/index.html": PAGE})
        self.tray = FakeTray(self.bus.address, watcher=watcher)
        self.addCleanup(self.tray.close)
        # No accessibility bus: it would be started on the private bus and outlive the test.
        e = {"DBUS_SESSION_BUS_ADDRESS": self.bus.address, "NO_AT_BRIDGE": "1"}
        e.update(env or {})
        self.app = self.launch(env=e)
        self.server.wait_report(lambda r: r.get("kind") == "loaded")
        self.app.wait_for_stdout("QuillMoor desktop initialized")
        wait_until(main_visible, what="the window on screen")

    def invoke(self, name, args=None):
        self.seq += 1
        seq = self.seq
        self.server.pages["/cmd.json"] = json.dumps({"seq": seq, "name": name, "args": args or {}})
        return self.server.wait_report(lambda r: r.get("kind") == "result" and r["seq"] == seq)


class SniTrayTest(TrayTestCase):
    def test_close_hides_to_the_tray_and_activate_brings_it_back(self):
        self.start()
        self.assertEqual(self.tray.tooltip(), "QuillMoor")
        self.assertEqual(self.tray.item_property("ItemIsMenu"), False)
        self.assertEqual(self.tray.item_property("Title"), "QuillMoor")
        # The icon is the window's, as ARGB32 in network byte order.
        [(w, h, pixmap)] = self.tray.item_property("IconPixmap")
        plain = window_icon()
        self.assertEqual(plain[0][:2], (16, 16))
        argb = [int.from_bytes(bytes(pixmap[i:i + 4]), "big") for i in range(0, len(pixmap), 4)]
        self.assertEqual((w, h, argb), plain[0])

        self.assertEqual(x11_close("QuillMoor", self.app.proc.pid), 1)
        wait_until(lambda: not main_visible(), what="the window hidden")
        self.assertIsNone(self.app.proc.poll())
        self.tray.click("ContextMenu")  # a right click changes nothing here
        self.tray.click("SecondaryActivate")
        time.sleep(0.5)
        self.assertFalse(main_visible())
        self.tray.click("Activate")
        wait_until(main_visible, what="the window back")
        self.assertEqual(self.invoke("get_secure_screen")["value"], False)

        # With the flag cleared, closing really closes and the loop ends with 0.
        self.assertTrue(self.invoke("set_minimize_to_tray", {"enabled": False})["ok"])
        self.assertEqual(x11_close("QuillMoor", self.app.proc.pid), 1)
        self.assertEqual(self.app.wait(timeout=60), 0, self.app.stderr()[-3000:])

    def test_menu_show_and_quit(self):
        self.start()
        items = self.tray.menu_items()
        self.assertEqual([(label, enabled) for _, label, enabled in items],
                         [("Show QuillMoor", True), ("Quit", True)])
        x11_close("QuillMoor", self.app.proc.pid)
        wait_until(lambda: not main_visible(), what="the window hidden")
        self.tray.menu_click("Show QuillMoor")
        wait_until(main_visible, what="the window shown from the menu")
        self.tray.menu_click("Quit", ends_program=True)
        self.assertEqual(self.app.wait(timeout=60), 0, self.app.stderr()[-3000:])

    def test_badge_on_the_window_icon_and_the_launcher(self):
        self.start()
        plain = window_icon()
        self.assertEqual(len(plain), 1)
        plain_pixels = plain[0][2]
        for count in (5, 10):
            self.assertEqual(self.invoke("set_badge_count", {"count": count}),
                             {"kind": "result", "seq": self.seq, "ok": True, "value": None})
            wait_until(lambda: window_icon() == [(32, 32, composed(plain_pixels, count))],
                       what=f"the badge for {count}")
            self.assertEqual(self.tray.tooltip(), f"QuillMoor {EM_DASH} {count} unread messages")
            wait_until(lambda: ("application://com.quillmoor.app.desktop",
                                {"count": count, "count-visible": True})
                       in self.tray.launcher_updates(), what="the launcher count")
        # The tray count alone: the tooltip changes, the badge stays.
        updates = len(self.tray.launcher_updates())
        self.assertTrue(self.invoke("set_tray_unread", {"count": 1})["ok"])
        self.assertEqual(self.tray.tooltip(), f"QuillMoor {EM_DASH} 1 unread message")
        self.assertEqual(window_icon(), [(32, 32, composed(plain_pixels, 10))])
        # Bad counts are rejected with the argument reader's text and change nothing.
        for bad in (-1, 1.5, "3", 4294967296, None):
            r = self.invoke("set_badge_count", {"count": bad})
            self.assertFalse(r["ok"], bad)
            self.assertTrue(r["error"].startswith("invalid args `count` for command `set_badge_count`: "),
                            r["error"])
        self.assertEqual(self.tray.tooltip(), f"QuillMoor {EM_DASH} 1 unread message")
        self.assertEqual(window_icon(), [(32, 32, composed(plain_pixels, 10))])
        self.assertEqual(len(self.tray.launcher_updates()), updates)

        self.assertTrue(self.invoke("set_badge_count", {"count": 0})["ok"])
        wait_until(lambda: window_icon() == plain, what="the plain icon back")
        self.assertEqual(self.tray.tooltip(), "QuillMoor")
        wait_until(lambda: self.tray.launcher_updates()[-1][1] == {"count": 0, "count-visible": False},
                   what="the launcher count hidden")

    def test_watcher_that_comes_late_goes_away_and_comes_back(self):
        self.start(watcher=False)
        time.sleep(0.5)
        self.assertEqual(self.tray.items, [])
        self.tray.start_watcher()
        self.tray.wait_item()
        self.assertTrue(self.invoke("set_tray_unread", {"count": 2})["ok"])
        self.tray.stop_watcher()
        self.assertTrue(self.invoke("set_tray_unread", {"count": 3})["ok"])
        self.assertIsNone(self.app.proc.poll())
        self.tray.start_watcher()
        self.tray.wait_item()
        self.assertEqual(self.tray.tooltip(), f"QuillMoor {EM_DASH} 3 unread messages")
        x11_close("QuillMoor", self.app.proc.pid)
        wait_until(lambda: not main_visible(), what="the window hidden")
        self.tray.click("Activate")
        wait_until(main_visible, what="the window back")


class NoBusTest(TrayTestCase):
    def test_starts_and_badges_without_a_session_bus(self):
        self.server = self.serve({"/index.html": PAGE})
        runtime = os.path.join(self.home, "run")  # holds no bus socket
        self.app = self.launch(env={"DBUS_SESSION_BUS_ADDRESS": "", "XDG_RUNTIME_DIR": runtime})
        self.server.wait_report(lambda r: r.get("kind") == "loaded")
        self.app.wait_for_stdout("QuillMoor desktop initialized")
        wait_until(main_visible, what="the window on screen")
        plain = window_icon()
        self.assertTrue(self.invoke("set_badge_count", {"count": 5})["ok"])
        wait_until(lambda: window_icon() == [(32, 32, composed(plain[0][2], 5))],
                   what="the badge")
        x11_close("QuillMoor", self.app.proc.pid)
        wait_until(lambda: not main_visible(), what="the window hidden")
        self.assertIsNone(self.app.proc.poll())
