"""The set-up hook's log lines and letterboxing in the real program: their order on standard
output and in the log file, and the grid in physical pixels at scale factors 1 and 2."""
import os
import subprocess
import time

from harness import REPORT_JS, E2ETestCase, x11_windows

PAGE = REPORT_JS + """
<title>set-up lines page</title>
<script>addEventListener('load', () => report({kind: 'loaded'}));</script>
"""

HARDENING = "[quillmoor_desktop::platform_hardening][INFO] "


def messages(text):
    """(target and level, message) of each log line in `text`."""
    out = []
    for line in text.splitlines():
        if line.startswith("[") and "][INFO] " in line:
            head, message = line.split("][INFO] ", 1)
            out.append((head.rsplit("[", 1)[1], message))
    return out


def uname():
    return subprocess.run(["uname", "-sr"], capture_output=True, text=True, check=True).stdout.strip()


class SetupLinesTest(E2ETestCase):
    def start(self, env=None):
        server = self.serve({"/index.html": PAGE})
        app = self.launch(env=env)
        server.wait_report(lambda r: r.get("kind") == "loaded")
        app.wait_for_stdout("QuillMoor desktop initialized")
        return app

    def wait_window_size(self, size):
        deadline = time.monotonic() + 30
        seen = None
        while time.monotonic() < deadline:
            seen = [(w[2], w[3]) for w in x11_windows() if w[1] == "QuillMoor"]
            if seen == [size]:
                return
            time.sleep(0.1)
        self.fail(f"window sizes {seen}, wanted {size}")

    def hook_lines(self, text):
        wanted = ("quillmoor_desktop::platform_hardening", "quillmoor_desktop")
        return [m for m in messages(text) if m[0] in wanted]

    def test_lines_in_order_on_stdout_and_in_the_log_file(self):
        app = self.start()
        expected = [
            ("quillmoor_desktop::platform_hardening", "Letterboxing: snapped 1280x800 \u2192 1200x800"),
            ("quillmoor_desktop::platform_hardening", "Platform: Linux"),
            ("quillmoor_desktop::platform_hardening", "Linux version: " + uname()),
            ("quillmoor_desktop::platform_hardening", "Linux hardening applied"),
            ("quillmoor_desktop", "QuillMoor desktop initialized"),
        ]
        self.assertEqual(self.hook_lines(app.stdout()), expected)
        log = os.path.join(self.home, "state", "com.quillmoor.app", "logs", "QuillMoor.log")
        with open(log, encoding="utf-8") as f:
            self.assertEqual(self.hook_lines(f.read()), expected)
        # 1280x800 physical pixels snapped to 1200x800.
        self.wait_window_size((1200, 800))

    def test_scale_factor_two_snaps_physical_pixels(self):
        # 1280x800 logical pixels are 2560x1600 physical ones, snapped to 2500x1600 (snapping
        # logical pixels would have given 1200x800 logical, 2400x1600 physical).
        app = self.start(env={"GDK_SCALE": "2"})
        lines = self.hook_lines(app.stdout())
        self.assertEqual([m for _, m in lines][:2], [
            "Letterboxing: snapped 2560x1600 \u2192 2500x1600", "Platform: Linux"])
        self.wait_window_size((2500, 1600))

    def test_no_version_line_when_the_command_cannot_start(self):
        # A PATH without the version command: its line is left out, the others stay.
        app = self.start(env={"PATH": "/nonexistent"})
        self.assertEqual([m for _, m in self.hook_lines(app.stdout())][1:], [
            "Platform: Linux", "Linux hardening applied", "QuillMoor desktop initialized"])
