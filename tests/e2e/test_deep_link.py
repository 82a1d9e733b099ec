"""Links opened while the program runs: a second launch of the real binary hands them over,
the running instance brings its window back and the page gets them; untrusted arguments
forward nothing and cannot hurt the running instance."""
import json
import os
import subprocess

from fake_tray import wait_until
from harness import BIN, REPORT_JS, E2ETestCase, x11_close, x11_windows

PAGE = REPORT_JS + """
<title>deep link page</title>
<script>
window.__CASEMENT__.event.listen('quillmoor:deep-link',
  (e) => report({kind: 'deep-link', payload: e.payload, type: typeof e.payload}));
addEventListener('load', () => report({kind: 'loaded'}));
</script>
"""


def main_visible():
    return any(w[1] == "QuillMoor" for w in x11_windows())


class DeepLinkTest(E2ETestCase):
    def start(self):
        self.server = self.serve({"/index.html": PAGE})
        self.app = self.launch(env={"NO_AT_BRIDGE": "1"})
        self.server.wait_report(lambda r: r.get("kind") == "loaded")
        self.app.wait_for_stdout("QuillMoor desktop initialized")
        wait_until(main_visible, what="the window on screen")

    def second_launch(self, *args):
        """A later launch with exactly these arguments (bytes allowed); its exit code."""
        env = dict(os.environ)
        env.update({"HOME": self.home, "XDG_RUNTIME_DIR": os.path.join(self.home, "run"),
                    "XDG_STATE_HOME": os.path.join(self.home, "state"),
                    "XDG_CONFIG_HOME": os.path.join(self.home, "config")})
        done = subprocess.run([BIN, *args], env=env, cwd=self.home, capture_output=True,
                              timeout=60)
        self.assertEqual(done.stdout, b"")
        return done.returncode

    def test_a_link_reaches_the_page_and_brings_the_window_back(self):
        self.start()
        x11_close("QuillMoor", self.app.proc.pid)
        wait_until(lambda: not main_visible(), what="the window hidden to the tray")
        self.assertEqual(self.second_launch("quillmoor://open/chat?id=7", "--minimized"), 0)
        got = self.server.wait_report(lambda r: r.get("kind") == "deep-link")
        self.assertEqual(got["type"], "string")
        self.assertEqual(json.loads(got["payload"]), ["quillmoor://open/chat?id=7"])
        wait_until(main_visible, what="the window back")
        self.app.wait_for_stdout('Deep link received: ["quillmoor://open/chat?id=7"]')

    def test_untrusted_arguments_forward_nothing(self):
        self.start()
        launches = [
            [f"--arg-{i}" for i in range(1000)],
            # Linux takes at most 128 KiB in one argument: eight of nearly that make 1 MB.
            ["x" * 131000] * 8,
            ["quillmoor://" + "a" * 131000] * 8,
            [b"quillmoor://\xff\xfe", b"\xc0\xaf"],
            ["javascript:alert(1)", "file:///etc/passwd", "quillmoor://a b", 'quillmoor://"<x>'],
        ]
        for args in launches:
            self.assertEqual(self.second_launch(*args), 0)
            self.assertIsNone(self.app.proc.poll())
        # A good link after them all still goes through, and is the only one that does.
        self.assertEqual(self.second_launch("quillmoor:after"), 0)
        got = self.server.wait_report(lambda r: r.get("kind") == "deep-link")
        self.assertEqual(json.loads(got["payload"]), ["quillmoor:after"])
        self.assertNotIn("javascript", self.app.stdout())
        self.assertEqual(self.app.stdout().count("Deep link received: "), 1)
