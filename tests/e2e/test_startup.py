"""Start-up of the real program: one window, its page, the set-up hook, a second launch,
ending through the event loop."""
import os
import signal
import socket
import time

from harness import REPORT_JS, E2ETestCase, x11_close, x11_windows

PAGE = REPORT_JS + """
<title>start-up page</title>
<script>
addEventListener('load', () => report({kind: 'loaded', href: location.href,
  width: innerWidth, height: innerHeight}));
</script>
<p>QuillMoor start-up test page</p>
"""


def main_windows(*programs):
    """The main windows of these programs (other programs may share the display)."""
    pids = {p.proc.pid for p in programs}
    return [w for w in x11_windows() if w[1] == "QuillMoor" and w[6] in pids]


class StartupTest(E2ETestCase):
    def test_window_page_and_setup_hook(self):
        server = self.serve({"/index.html": PAGE})
        app = self.launch("--minimized", "--unknown-flag")
        loaded = server.wait_report(lambda r: r.get("kind") == "loaded")
        self.assertEqual(loaded["href"], "http://localhost:3000/index.html")
        # The configured 1280x800 snapped to the letterboxing grid before the window is shown.
        self.assertEqual((loaded["width"], loaded["height"]), (1200, 800))

        app.wait_for_stdout("QuillMoor desktop initialized")
        windows = main_windows(app)
        self.assertEqual(len(windows), 1, x11_windows())
        _, _, width, height, min_w, min_h, _ = windows[0]
        self.assertEqual((width, height), (1200, 800))
        self.assertEqual((min_w, min_h), (800, 600))
        # The set-up hook runs once.
        time.sleep(0.5)
        self.assertEqual(app.stdout().count("QuillMoor desktop initialized"), 1)

    def test_second_launch_hands_over_and_exits(self):
        server = self.serve({"/index.html": PAGE})
        first = self.launch()
        server.wait_report(lambda r: r.get("kind") == "loaded")
        first.wait_for_stdout("QuillMoor desktop initialized")

        second = self.launch("quillmoor://open/chat", "--minimized")
        self.assertEqual(second.wait(timeout=60), 0, second.stderr())
        self.assertEqual(second.stdout(), "")
        self.assertEqual(len(main_windows(first, second)), 1)
        self.assertIsNone(first.proc.poll())

    def test_closing_the_window_hides_it_to_the_tray(self):
        server = self.serve({"/index.html": PAGE})
        app = self.launch()
        server.wait_report(lambda r: r.get("kind") == "loaded")
        app.wait_for_stdout("QuillMoor desktop initialized")
        # The tray icon's own (unmapped) window may carry the title too.
        self.assertGreaterEqual(x11_close("QuillMoor", app.proc.pid), 1)
        deadline = time.monotonic() + 30
        while main_windows(app) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(main_windows(app), [])
        self.assertIsNone(app.proc.poll())

    def test_ending_while_tasks_still_wait_is_a_clean_exit_with_code_0(self):
        # A backend that takes the connection and never answers keeps a task of the run time
        # waiting while the process ends.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        self.addCleanup(silent.close)
        backend = "http://127.0.0.1:%d" % silent.getsockname()[1]
        server = self.serve({"/index.html": PAGE + """
<script>
addEventListener('load', () => {
  for (let i = 0; i < 4; i++) window.__CASEMENT__.core.invoke('check_backend_health');
  // Closing the window then ends the program instead of hiding it in the tray.
  window.__CASEMENT__.core.invoke('set_minimize_to_tray', {enabled: false})
    .then(() => report({kind: 'asked'}));
});
</script>"""})
        app = self.launch(env={"QUILLMOOR_BACKEND_URL": backend})
        server.wait_report(lambda r: r.get("kind") == "asked")
        app.wait_for_stdout("QuillMoor desktop initialized")
        silent.settimeout(30)
        conn, _ = silent.accept()  # the checks are in flight
        self.addCleanup(conn.close)
        self.assertGreaterEqual(x11_close("QuillMoor", app.proc.pid), 1)
        self.assertEqual(app.wait(timeout=60), 0, app.stderr()[-4000:])
        for fault in ("Sanitizer", "runtime error", "terminate called", "Segmentation"):
            self.assertNotIn(fault, app.stderr())

    def test_missing_display_is_a_fatal_stop(self):
        app = self.launch(env={"DISPLAY": "", "WAYLAND_DISPLAY": ""})
        code = app.wait(timeout=60)
        # An abnormal end, not a code of the program's choosing.
        self.assertEqual(code, -signal.SIGABRT)
        self.assertIn("error while running QuillMoor: ", app.stderr())

    def test_log_file_written_in_the_state_folder(self):
        server = self.serve({"/index.html": PAGE})
        app = self.launch()
        server.wait_report(lambda r: r.get("kind") == "loaded")
        app.wait_for_stdout("QuillMoor desktop initialized")
        log = os.path.join(self.home, "state", "com.quillmoor.app", "logs", "QuillMoor.log")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not os.path.exists(log):
            time.sleep(0.1)
        with open(log, encoding="utf-8") as f:
            self.assertRegex(f.read(), r"\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[quillmoor_desktop\]\[INFO\] "
                                       r"QuillMoor desktop initialized")
