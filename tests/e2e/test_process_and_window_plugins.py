"""The process, window-state, global-shortcut and launch-at-login plug-ins in the real program,
called from its page: exit codes and a restart seen from outside, the window's size kept across
runs, a shortcut pressed through XTest, the autostart entry on disk."""
import json
import os
import subprocess
import time

from fake_tray import FakeTray, PrivateBus, wait_until
from harness import X11PROBE, E2ETestCase, x11_close, x11_windows
from ipc_page import page


def main_window():
    rows = [w for w in x11_windows() if w[1] == "QuillMoor"]
    return rows[0] if rows else None


class ChangingPages(dict):
    """Serves each page's versions in turn, the last from then on."""

    def get(self, path, default=None):
        versions = super().get(path)
        if versions is None:
            return default
        return versions.pop(0) if len(versions) > 1 else versions[0]


RESTART_FIRST = page("""
(async () => {
  report({kind: 'first'});
  report({kind: 'restart', result: await outcome(invoke('plugin:process|restart', {}))});
})();
""")
RESTART_SECOND = page("""
(async () => {
  report({kind: 'second', url: await outcome(invoke('get_backend_url'))});
})();
""")


class ProcessPluginTest(E2ETestCase):
    def test_exit_ends_the_program_with_the_pages_code(self):
        server = self.serve({"/index.html": page("""
(async () => {
  const bad = await outcome(invoke('plugin:process|exit', {code: 'x'}));
  report({kind: 'bad', bad: bad});
  await invoke('plugin:process|exit', {code: 7});
})();
""")})
        app = self.launch()
        bad = server.wait_report(lambda r: r.get("kind") == "bad")["bad"]
        self.assertFalse(bad["ok"])
        self.assertIn("invalid args `code` for command `exit`", bad["error"])
        self.assertEqual(app.wait(timeout=60), 7, app.stderr()[-3000:])
        # An exit is a normal end: the window's state is saved without a close request.
        state = os.path.join(self.home, "config", "com.quillmoor.app", ".window-state.json")
        with open(state) as f:
            self.assertEqual(json.load(f)["main"]["visible"], True)

    def test_restart_starts_a_new_process_that_takes_over(self):
        server = self.serve({})
        server.pages = ChangingPages({"/index.html": [RESTART_FIRST, RESTART_SECOND]})
        app = self.launch("--minimized")
        server.wait_report(lambda r: r.get("kind") == "first")
        self.assertEqual(app.wait(timeout=60), 0, app.stderr()[-3000:])
        # Saved by the old process before it let go, so the new one opens the window as it was.
        self.assertTrue(os.path.exists(
            os.path.join(self.home, "config", "com.quillmoor.app", ".window-state.json")))
        second = server.wait_report(lambda r: r.get("kind") == "second", timeout=90)
        self.assertEqual(second["url"], {"ok": True, "json": '"http://localhost:8080"',
                                         "type": "string"})
        # The new process is the running instance: a further launch hands over to it.
        later = self.launch()
        self.assertEqual(later.wait(timeout=60), 0, later.stderr()[-3000:])
        self.assertEqual(later.stdout(), "")
        subprocess.run(["pkill", "-f", "-x", app.proc.args[0] + " --minimized"], check=False)


STATE_PAGE = page("""
(async () => {
  report({kind: 'loaded', width: innerWidth, height: innerHeight});
})();
""")


class PrivateDisplay:
    """An X server of the test's own with a window manager on it, so maximising works without
    disturbing the tests that share the suite's display."""

    def __init__(self, home):
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0",
                                      "1600x1000x24", "-nolisten", "tcp"],
                                     pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        while not number.endswith(b"\n"):
            c = os.read(read, 1)
            if not c:
                self.xvfb.kill()
                self.xvfb.wait()
                raise AssertionError("Xvfb did not start")
            number += c
        os.close(read)
        self.env = {"DISPLAY": ":" + number.decode().strip()}
        wm_env = dict(os.environ, **self.env, HOME=home,
                      XDG_CONFIG_HOME=os.path.join(home, "wm-config"),
                      XDG_CACHE_HOME=os.path.join(home, "wm-cache"))
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=wm_env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: "window id" in self.run("xprop", "-root",
                                                       "_NET_SUPPORTING_WM_CHECK"),
                       what="the window manager")
        except AssertionError:
            self.close()
            raise

    def run(self, *args):
        return subprocess.run(args, env=dict(os.environ, **self.env), capture_output=True,
                              text=True).stdout

    def window(self, pid):
        """(id, width, height) of the program's main window."""
        for line in self.run(X11PROBE, "list").splitlines():
            wid, title, w, h, _, _, owner = line.split("\t")
            if title == "QuillMoor" and int(owner) == pid:
                return int(wid), int(w), int(h)
        return None

    def size(self, pid):
        window = self.window(pid)
        return window[1:] if window else None

    def maximized(self, pid):
        states = self.run(X11PROBE, "states", "QuillMoor", str(pid)).split()
        return {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"} <= set(states)

    def close(self):
        for p in (self.wm, self.xvfb):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


class WindowStatePluginTest(E2ETestCase):
    def state_file(self):
        return os.path.join(self.home, "config", "com.quillmoor.app", ".window-state.json")

    def saved_main(self):
        with open(self.state_file()) as f:
            return json.load(f)["main"]

    def test_maximised_state_and_size_come_back_after_a_restart(self):
        display = PrivateDisplay(self.home)
        self.addCleanup(display.close)
        server = self.serve({"/index.html": STATE_PAGE})
        app = self.launch(env=display.env)
        server.wait_report(lambda r: r.get("kind") == "loaded")
        app.wait_for_stdout("QuillMoor desktop initialized")
        wait_until(lambda: display.window(app.proc.pid), what="the window on screen")
        wid = display.window(app.proc.pid)[0]
        display.run("xdotool", "windowsize", str(wid), "1000", "700")
        wait_until(lambda: display.size(app.proc.pid) == (1000, 700), what="the new size")
        display.run(X11PROBE, "maximize", "QuillMoor", str(app.proc.pid))
        wait_until(lambda: display.maximized(app.proc.pid), what="the window maximised")
        wait_until(lambda: display.size(app.proc.pid)[0] > 1000, what="the maximised size")
        self.assertGreaterEqual(int(display.run(X11PROBE, "close", "QuillMoor",
                                                str(app.proc.pid))), 1)
        wait_until(lambda: os.path.exists(self.state_file()), what="the state file")
        saved = self.saved_main()
        # The size kept is the one the window had before it was maximised.
        self.assertEqual((saved["maximized"], saved["width"], saved["height"]), (True, 1000, 700))
        app.stop()

        again = self.launch(env=display.env)
        server.wait_report(lambda r: r.get("kind") == "loaded")
        wait_until(lambda: display.window(again.proc.pid), what="the window on screen again")
        wait_until(lambda: display.maximized(again.proc.pid), what="the window maximised again")
        display.run(X11PROBE, "unmaximize", "QuillMoor", str(again.proc.pid))
        wait_until(lambda: not display.maximized(again.proc.pid), what="the window unmaximised")
        wait_until(lambda: display.size(again.proc.pid) == (1000, 700),
                   what="the size from before the maximise")
        again.stop()

    def test_size_is_saved_on_close_and_restored_at_the_next_start(self):
        server = self.serve({"/index.html": STATE_PAGE})
        app = self.launch()
        server.wait_report(lambda r: r.get("kind") == "loaded")
        app.wait_for_stdout("QuillMoor desktop initialized")
        wid = main_window()[0]
        subprocess.run(["xdotool", "windowsize", str(wid), "1000", "700"], check=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and main_window()[2:4] != (1000, 700):
            time.sleep(0.1)
        self.assertEqual(main_window()[2:4], (1000, 700))
        x11_close("QuillMoor", app.proc.pid)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not os.path.exists(self.state_file()):
            time.sleep(0.1)
        self.assertTrue(os.path.exists(self.state_file()))
        app.stop()

        again = self.launch()
        loaded = server.wait_report(lambda r: r.get("kind") == "loaded")
        self.assertEqual((loaded["width"], loaded["height"]), (1000, 700))
        again.stop()

    def test_quitting_from_the_tray_saves_the_window(self):
        bus = PrivateBus()
        self.addCleanup(bus.close)
        tray = FakeTray(bus.address)
        self.addCleanup(tray.close)
        server = self.serve({"/index.html": STATE_PAGE})
        app = self.launch(env={"DBUS_SESSION_BUS_ADDRESS": bus.address, "NO_AT_BRIDGE": "1"})
        server.wait_report(lambda r: r.get("kind") == "loaded")
        app.wait_for_stdout("QuillMoor desktop initialized")
        wid = wait_until(main_window, what="the window on screen")[0]
        subprocess.run(["xdotool", "windowsize", str(wid), "1000", "700"], check=True)
        wait_until(lambda: (main_window() or ())[2:4] == (1000, 700), what="the new size")
        self.assertFalse(os.path.exists(self.state_file()))
        tray.menu_click("Quit", ends_program=True)
        self.assertEqual(app.wait(timeout=60), 0, app.stderr()[-3000:])
        saved = self.saved_main()
        self.assertEqual((saved["width"], saved["height"], saved["visible"]), (1000, 700, True))

    def test_a_garbage_state_file_is_ignored(self):
        os.makedirs(os.path.dirname(self.state_file()))
        with open(self.state_file(), "wb") as f:
            f.write(b"\x00garbage{{{" * 1000)
        server = self.serve({"/index.html": STATE_PAGE})
        self.launch()
        loaded = server.wait_report(lambda r: r.get("kind") == "loaded")
        # The configured size, or that size snapped to the window grid.
        self.assertIn((loaded["width"], loaded["height"]), ((1280, 800), (1200, 800)))


class ShortcutAndAutostartTest(E2ETestCase):
    def test_a_registered_shortcut_reaches_the_page(self):
        server = self.serve({"/index.html": page("""
(async () => {
  window.__CASEMENT__.event.listen('global-shortcut://triggered',
      (e) => report({kind: 'pressed', payload: e.payload}));
  const reg = await outcome(invoke('plugin:global-shortcut|register',
                                   {shortcuts: ['CommandOrControl+Shift+K']}));
  const is = await outcome(invoke('plugin:global-shortcut|is_registered',
                                  {shortcut: 'CommandOrControl+Shift+K'}));
  const bad = await outcome(invoke('plugin:global-shortcut|register', {shortcuts: ['Ctrl+Nope']}));
  report({kind: 'registered', reg: reg, is: is, bad: bad});
})();
""")})
        self.launch()
        registered = server.wait_report(lambda r: r.get("kind") == "registered")
        self.assertTrue(registered["reg"]["ok"], registered)
        self.assertEqual(registered["is"]["json"], "true")
        self.assertEqual(registered["bad"]["error"], 'invalid shortcut "Ctrl+Nope": unknown key "Nope"')
        subprocess.run(["xdotool", "key", "ctrl+shift+k"], check=True)
        pressed = server.wait_report(lambda r: r.get("kind") == "pressed")
        self.assertEqual(pressed["payload"], {"shortcut": "CommandOrControl+Shift+K",
                                              "state": "Pressed"})

    def test_autostart_entry_is_written_and_removed(self):
        server = self.serve({"/index.html": page("""
(async () => {
  const steps = [];
  steps.push(await outcome(invoke('plugin:autostart|enable', {})));
  steps.push(await outcome(invoke('plugin:autostart|is_enabled', {})));
  report({kind: 'enabled', steps: steps});
  while (!(await fetch('/disable')).ok) await sleep(100);
  steps.push(await outcome(invoke('plugin:autostart|disable', {})));
  steps.push(await outcome(invoke('plugin:autostart|is_enabled', {})));
  report({kind: 'disabled', steps: steps});
})();
""")})
        self.launch()
        enabled = server.wait_report(lambda r: r.get("kind") == "enabled")
        self.assertEqual([s["json"] for s in enabled["steps"]], ["null", "true"])
        entry = os.path.join(self.home, "config", "autostart", "com.quillmoor.app.desktop")
        with open(entry) as f:
            text = f.read()
        self.assertIn(" --minimized\n", text)
        self.assertIn("\nIcon=com.quillmoor.app\n", text)  # the name the icon is installed as
        subprocess.run(["desktop-file-validate", entry], check=True)
        server.pages["/disable"] = "ok"
        disabled = server.wait_report(lambda r: r.get("kind") == "disabled")
        self.assertEqual([s["json"] for s in disabled["steps"]], ["null", "true", "null", "false"])
        self.assertFalse(os.path.exists(entry))
