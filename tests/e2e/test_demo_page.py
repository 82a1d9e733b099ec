"""The demo page (dev/page/index.html) in the real program, against the dev backend
(dev/serve.py): every button is clicked in page order and must answer, with a result or an
error text, in the page's list; the dialogs it opens are closed from outside, a shortcut is
pressed, a link is opened by a second launch, and the events the page lists arrive."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile

from fake_tray import wait_until
from harness import BIN, REPORT_JS, X11PROBE, E2ETestCase, x11_windows
from test_notification import FakeNotificationServer
from test_seed_custody import PrivateKeyring
import test_shell_open

SOURCE = os.environ.get("QUILLMOOR_SOURCE_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
LINK = "quillmoor://open/chat?id=7"

# Clicks each button in turn and reports what it answered; waits where a button's effect
# comes from outside (a closed dialog, a key press, a second launch) or later (the events).
DRIVER = """
<script>
(async () => {
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (test, ms) => {
    const end = Date.now() + ms;
    while (!test() && Date.now() < end) await sleep(50);
    return test();
  };
  const rows = (label) => Array.from(document.querySelectorAll('#results tr'))
      .filter((r) => r.dataset.button === label);
  const events = (name) => Array.from(document.querySelectorAll('#events tr'))
      .filter((r) => r.cells[1].textContent === name).map((r) => r.cells[2].textContent);
  const waitsFor = {
    'bg_service_start': 'quillmoor:bg-sync',
    'shortcut: register': 'global-shortcut://triggered',
    'deep link: get_current': 'quillmoor:deep-link',
  };
  await until(() => rows('check_backend_health').length > 0, 30000);
  const buttons = Array.from(document.querySelectorAll('#groups button'));
  await report({kind: 'buttons', labels: buttons.map((b) => b.dataset.button)});
  for (const b of buttons) {
    const label = b.dataset.button;
    const before = rows(label).length;
    // Reported before the click: alert() and confirm() hold the page until closed.
    await report({kind: 'clicking', label: label});
    b.click();
    await until(() => rows(label).length > before, 30000);
    const row = rows(label)[0];
    const answer = rows(label).length > before
        ? {kind: 'answer', label: label, state: row.cells[1].className,
           text: row.cells[1].textContent}
        : {kind: 'answer', label: label, state: 'none', text: ''};
    await report(answer);
    const name = waitsFor[label];
    if (name) {
      await until(() => events(name).length > 0, 40000);
      await report({kind: 'event', name: name, payloads: events(name)});
    }
  }
})();
</script>
"""

# Answers that do not depend on the machine: a button's state ("ok" or "err") and a pattern of
# its text. None: any answer. The second column says what the test does once the button is
# clicked: close the dialog it opens, press the shortcut, open a link, follow the restart.
TABLE = [
    ("get_backend_url", ("ok", r'"http://localhost:8080"'), None),
    ("get_ws_url", ("ok", r'"ws://localhost:8080/ws"'), None),
    ("get_available_servers", ("ok", r"\[\{.*\}\]"), None),
    ("is_dev_build", ("ok", r"false"), None),
    ("check_backend_health", ("ok", r"true"), None),
    ("check_device_integrity", ("ok", r'\{"platform":"linux",.*\}'), None),
    ("se_is_available", ("ok", r"true|false"), None),
    ("se_get_security_level", None, None),
    ("se_get_attestation_chain", None, None),
    ("whip_is_running", ("ok", r"false"), None),
    ("whip_start", None, None),
    ("whip_stop", None, None),
    ("pick_file", ("ok", r"null"), "dialog"),
    ("read_dropped_file", ("ok", r'"\d+ bytes: \[[\d,]*\]"'), None),
    ("se_wrap_seed", ("ok", r'"\{\\"ephemeral_pub_b64\\":.*\}"'), None),
    ("se_unwrap_seed", ("ok", r'"[A-Za-z0-9+/]{43}= \(the seed that was wrapped\)"'), None),
    ("keyring_is_available", ("ok", r"true"), None),
    ("keyring_store_seed", ("ok", r"null"), None),
    ("keyring_get_seed", ("ok", r'"\{\\"ephemeral_pub_b64\\":.*\}"'), None),
    ("keyring_delete_seed", ("ok", r"null"), None),
    ("bg_service_start", ("ok", r"null"), None),
    ("bg_service_status", ("ok", r'\{"running":true,.*\}'), None),
    ("bg_service_update_session", ("ok", r"null"), None),
    ("bg_service_stop", ("ok", r"null"), None),
    ("set_badge_count", ("ok", r"null"), None),
    ("set_tray_unread", ("ok", r"null"), None),
    ("close to tray: on", ("ok", r"null"), None),
    ("close to tray: off", ("ok", r"null"), None),
    ("secure screen: on", ("ok", r"null"), None),
    ("secure screen: off", ("ok", r"null"), None),
    ("get_secure_screen", ("ok", r"false"), None),
    ("deep link: get_current", ("ok", r"null"), "link"),
    ("dialog: open", ("ok", r"null"), "dialog"),
    ("dialog: save", ("ok", r"null"), "dialog"),
    ("dialog: message", ("ok", r".*"), "dialog"),
    ("dialog: ask", ("ok", r"false"), "dialog"),
    ("page alert()", ("ok", r'"closed"'), "dialog"),
    ("page confirm()", ("ok", r"false"), "dialog"),
    ("fs: write $APPDATA/demo.txt", ("ok", r"null"), None),
    ("fs: read it back", ("ok", r'"written by the demo page at .*"'), None),
    ("notification", ("ok", r"null"), None),
    ("clipboard: write", ("ok", r"null"), None),
    ("clipboard: read", ("ok", r'"copied from the QuillMoor demo page"'), None),
    ("shell: open https://example.com/", ("ok", r"null"), None),
    ("window state: save", ("ok", r"null"), None),
    ("window state: restore", ("ok", r"null"), None),
    ("launch at login: on", ("ok", r"null"), None),
    ("launch at login: off", ("ok", r"null"), None),
    ("launch at login?", ("ok", r"false"), None),
    ("shortcut: register", ("ok", r"null"), "shortcut"),
    ("shortcut: unregister", ("ok", r"null"), None),
    ("updater: check", ("err", r"rejected: update check failed: .+"), None),
    ("log: a line", ("ok", r"null"), None),
    ("process: restart", None, "restart"),
]


# The event each of these buttons brings, which the page lists, and a piece of its payload.
EVENTS = {
    "bg_service_start": ("quillmoor:bg-sync", '"event_type":'),
    "shortcut: register": ("global-shortcut://triggered", '"shortcut":"CommandOrControl+Shift+K"'),
    "deep link: get_current": ("quillmoor:deep-link", LINK),
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DemoPageTest(E2ETestCase):
    def start_dev_backend(self):
        backend = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE, "dev", "serve.py"), "--backend-port", "8080",
             "--page-port", str(free_port())], stdout=subprocess.PIPE, text=True)
        self.addCleanup(backend.wait, timeout=10)
        self.addCleanup(backend.kill)
        self.addCleanup(backend.stdout.close)
        self.assertIn("backend on", backend.stdout.readline())

    def open_link(self, extra_env):
        """A second launch with the link, in the first one's folders; it hands the link over."""
        env = dict(os.environ, **extra_env)
        for name, folder in (("HOME", ""), ("XDG_RUNTIME_DIR", "run"), ("XDG_STATE_HOME", "state"),
                             ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                             ("XDG_CACHE_HOME", "cache")):
            env[name] = os.path.join(self.home, folder) if folder else self.home
        done = subprocess.run([BIN, LINK], env=env, cwd=self.home, capture_output=True,
                              timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])

    def close_new_windows(self, known, pid):
        """Closes the program's windows that were not there before, once one has appeared."""
        new = wait_until(lambda: [w for w in x11_windows() if w[0] not in known and w[6] == pid],
                         what="a dialog window")
        for wid, *_ in new:
            subprocess.run([X11PROBE, "close-id", str(wid), str(pid)], check=True,
                           capture_output=True)
        wait_until(lambda: not any(w[0] == n[0] for w in x11_windows() for n in new),
                   what="the dialog closed")

    def test_every_button_answers(self):
        with open(os.path.join(SOURCE, "dev", "page", "index.html"), encoding="utf-8") as f:
            demo = f.read()
        self.assertIn("</body>", demo)
        self.start_dev_backend()
        # The https handler of the private home writes the address down and opens nothing.
        opened = test_shell_open.ShellOpenTest.install_stub_handler(self)
        # A session bus of the test's own, with an unlocked keyring and a notification server.
        keyring_folder = tempfile.mkdtemp(prefix="quillmoor-e2e-keyring-")
        self.addCleanup(shutil.rmtree, keyring_folder, True)
        keyring = PrivateKeyring(keyring_folder)
        self.addCleanup(keyring.close)
        keyring.start()
        notifications = FakeNotificationServer(keyring.address)
        self.addCleanup(notifications.close)
        driven = demo.replace("</body>", REPORT_JS + DRIVER + "</body>")
        server = self.serve({"/index.html": driven})
        env = {"DBUS_SESSION_BUS_ADDRESS": keyring.address, "NO_AT_BRIDGE": "1"}
        app = self.launch(env=env)
        labels = server.wait_report(lambda r: r.get("kind") == "buttons", timeout=90)["labels"]
        self.assertEqual(labels, [label for label, _, _ in TABLE])
        app.wait_for_stdout("QuillMoor desktop initialized")
        main = wait_until(lambda: [w[0] for w in x11_windows() if w[6] == app.proc.pid],
                          what="the main window")

        for label, expected, then in TABLE:
            with self.subTest(button=label):
                server.wait_report(lambda r: r.get("kind") == "clicking" and r["label"] == label)
                if then == "dialog":
                    self.close_new_windows(main, app.proc.pid)
                elif then == "restart":
                    # The new process gets the page without the driver.
                    server.pages["/index.html"] = demo.replace(
                        "</body>", REPORT_JS + "<script>report({kind: 'again'});</script></body>")
                    # Its answer is the program starting again (below).
                    continue
                answer = server.wait_report(
                    lambda r: r.get("kind") == "answer" and r["label"] == label)
                self.assertIn(answer["state"], ("ok", "err"), answer)
                self.assertTrue(answer["text"], answer)
                if expected is not None:
                    state, pattern = expected
                    self.assertEqual(answer["state"], state, answer)
                    self.assertRegex(answer["text"], "^(?:" + pattern + ")$")
                if then == "shortcut":
                    subprocess.run(["xdotool", "key", "ctrl+shift+k"], check=True)
                elif then == "link":
                    self.open_link(env)
                if label in EVENTS:
                    event = server.wait_report(lambda r: r.get("kind") == "event")
                    name, piece = EVENTS[label]
                    self.assertEqual(event["name"], name)
                    self.assertTrue(event["payloads"], event)
                    self.assertIn(piece, event["payloads"][-1])

        # The restart: the old process ends, a new one loads the page.
        self.assertEqual(app.wait(timeout=60), 0, app.stderr()[-3000:])
        server.wait_report(lambda r: r.get("kind") == "again", timeout=90)
        again = wait_until(lambda: [w[6] for w in x11_windows() if w[1] == "QuillMoor"],
                           what="the restarted window")
        self.addCleanup(os.kill, again[0], 9)

        with open(opened) as f:
            self.assertEqual(f.read(), "https://example.com/\n")
        summaries = [call[3] for call in notifications.notify_calls()]
        self.assertIn("QuillMoor demo", summaries)


if __name__ == "__main__":
    import unittest
    unittest.main()
