"""The program's commands called through the whole road in the real window: the page's invoke,
the isolation frame's allow-list and seal, the bridge and the dispatcher; names off the
allow-list dropped in the frame; calls made before the frame is ready kept in order."""
import json
import os
import time

from harness import E2ETestCase, x11_close, x11_windows
from ipc_page import BLOCKED_WARNING, EARLY_COMMANDS, StatusServer, build_setting, page

WEB_HOST = build_setting("PRODUCTION_WEB_HOST", "app.quillmoor.example")
UPDATE_HOST = build_setting("PRODUCTION_UPDATE_HOST", "quillmoor.example")
SERVERS = json.dumps([{"id": "production", "label": UPDATE_HOST, "api_url": f"https://{WEB_HOST}",
                       "ws_url": f"wss://{WEB_HOST}/ws"}], separators=(",", ":"))
INTEGRITY = ('{"platform":"linux","is_compromised":false,"root_indicators":0,'
             '"bootloader_unlocked":false,"issues":[]}')
WS_URL = "ws://127.0.0.1:9/ws-from-env"

BLOCKED = ["plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|confirm",
           "plugin:window|close", "Get_backend_url", "get_backend_url ", " get_backend_url", ""]


def ok(json_text):
    return {"ok": True, "json": json_text}


def rejected(text, prefix=False):
    return {"ok": False, "error": text, "prefix": prefix}


def arg_error(key, cmd, reason):
    return rejected(f"invalid args `{key}` for command `{cmd}`: {reason}", prefix=reason.endswith(" "))


COMMANDS_PAGE = """
(async () => {
  const settled = invokeNeverSettling(BLOCKED);
  const results = await runCases(CASES);
  // Calls made together leave as one batch, whose list carries byte answers in a form of its own.
  const together = await Promise.all(TOGETHER.map((path) => invoke('read_dropped_file', {path: path})));
  await earlyDone;
  report({kind: 'results', results: results, early: early, together: together});
  // Dropped calls stay pending: give them ample time to prove it.
  await sleep(5000);
  report({kind: 'blocked', settled: settled});
})();
"""

DEFAULTS_PAGE = """
(async () => {
  report({kind: 'results', results: await runCases(CASES)});
  const pick = outcome(invoke('pick_file'));
  report({kind: 'dialog-requested'});
  report({kind: 'picked', result: await pick});
})();
"""


def wait_until(test, timeout):
    deadline = time.monotonic() + timeout
    while not test() and time.monotonic() < deadline:
        time.sleep(0.2)


class IpcCommandsTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        for name in ("QUILLMOOR_BACKEND_URL", "QUILLMOOR_WS_URL"):
            os.environ.pop(name, None)

    def check_results(self, results, expected):
        for name, want in expected.items():
            got = results.get(name)
            with self.subTest(case=name):
                self.assertIsNotNone(got, f"no result for {name}")
                self.assertEqual(got["ok"], want["ok"], got)
                if want["ok"]:
                    self.assertEqual(got["json"], want["json"])
                elif want["prefix"]:
                    self.assertTrue(got["error"].startswith(want["error"]), got["error"])
                else:
                    self.assertEqual(got["error"], want["error"])

    def test_commands_answer_and_blocked_names_are_dropped(self):
        health = StatusServer([204, 503])
        self.addCleanup(health.close)
        data = os.path.join(self.home, "bytes.bin")
        with open(data, "wb") as f:
            f.write(bytes([0, 127, 128, 255]))
        # A whole group of seven and a last one of six, the edge bytes in each.
        edges = os.path.join(self.home, "edges.bin")
        edge_bytes = bytes([0, 127, 128, 255, 1, 254, 64, 255, 128, 127, 0, 192, 63])
        with open(edges, "wb") as f:
            f.write(edge_bytes)
        empty = os.path.join(self.home, "empty.bin")
        open(empty, "wb").close()
        missing = os.path.join(self.home, "no such file")
        # Over half a megabyte, ending in a group of two.
        large = os.path.join(self.home, "large.bin")
        large_bytes = bytes(i * 7 % 256 for i in range(600_000))
        with open(large, "wb") as f:
            f.write(large_bytes)

        table = [
            ("backend url", "get_backend_url", {}, ok(json.dumps(health.url))),
            ("ws url", "get_ws_url", {}, ok(json.dumps(WS_URL))),
            ("servers", "get_available_servers", {}, ok(SERVERS)),
            ("dev build", "is_dev_build", {}, ok("false")),
            ("integrity", "check_device_integrity", {}, ok(INTEGRITY)),
            # The backend answers 204, then 503.
            ("health 204", "check_backend_health", {}, ok("true")),
            ("health 503", "check_backend_health", {}, ok("false")),
            ("file bytes", "read_dropped_file", {"path": data}, ok("[0,127,128,255]")),
            ("edge bytes", "read_dropped_file", {"path": edges},
             ok(json.dumps(list(edge_bytes), separators=(",", ":")))),
            ("empty file", "read_dropped_file", {"path": empty}, ok("[]")),
            ("large file", "read_dropped_file", {"path": large},
             ok(json.dumps(list(large_bytes), separators=(",", ":")))),
            ("missing file", "read_dropped_file", {"path": missing},
             rejected(f"Failed to read {missing}: No such file or directory (os error 2)")),
            ("folder", "read_dropped_file", {"path": self.home},
             rejected(f"Failed to read {self.home}: ", prefix=True)),
            ("no path", "read_dropped_file", {},
             arg_error("path", "read_dropped_file", "command read_dropped_file missing required key path")),
            ("path of wrong type", "read_dropped_file", {"path": 5},
             arg_error("path", "read_dropped_file", "invalid type: integer `5`, expected a string")),
            ("whip start", "whip_start", {}, rejected("WHIP feature not enabled. Build with --features whip")),
            ("whip start port 65535", "whip_start", {"port": 65535},
             rejected("WHIP feature not enabled. Build with --features whip")),
            ("whip start port 65536", "whip_start", {"port": 65536},
             arg_error("port", "whip_start", "invalid value: ")),
            ("whip stop", "whip_stop", {}, ok("null")),
            ("whip running", "whip_is_running", {}, ok("false")),
            ("se available", "se_is_available", {}, ok("true")),
            ("se level", "se_get_security_level", {"userId": ""}, ok("2")),
            ("se level without user", "se_get_security_level", {},
             arg_error("userId", "se_get_security_level",
                       "command se_get_security_level missing required key userId")),
            # JSON text of an empty list, received as a string.
            ("attestation chain", "se_get_attestation_chain", {"userId": "u"}, ok('"[]"')),
        ]
        cases = [{"name": n, "cmd": c, "args": a} for n, c, a, _ in table]
        expected = {n: e for n, _, _, e in table}

        server = self.serve({"/index.html": page(COMMANDS_PAGE, CASES=cases, BLOCKED=BLOCKED,
                                                 TOGETHER=[edges, data, empty])})
        app = self.launch(env={"QUILLMOOR_BACKEND_URL": health.url, "QUILLMOOR_WS_URL": WS_URL})
        got = server.wait_report(lambda r: r.get("kind") == "results", timeout=120)
        self.check_results(got["results"], expected)
        self.assertEqual(got["results"]["attestation chain"]["type"], "string")
        self.assertEqual(got["together"], [list(edge_bytes), [0, 127, 128, 255], []])
        self.assertEqual(health.paths, ["/health", "/health"])

        # The frame is in the page before the page's first script runs; calls made before it
        # could take them were all answered, in the order they were made.
        self.assertTrue(got["early"]["frameMounted"])
        self.assertEqual(got["early"]["order"], EARLY_COMMANDS)

        blocked = server.wait_report(lambda r: r.get("kind") == "blocked", timeout=60)
        self.assertEqual(blocked["settled"], [])
        # The frame warns on the page's console, which a development build writes out (WebKit
        # puts it on standard error).
        for name in BLOCKED:
            with self.subTest(blocked=name):
                line = f"CONSOLE WARN {BLOCKED_WARNING} {name}\n"
                wait_until(lambda: line in app.stdout() + app.stderr(), 30)
                self.assertIn(line, app.stdout() + app.stderr())
        # Dropped calls never reach the native side: no rejection, no log line.
        log = os.path.join(self.home, "state", "com.quillmoor.app", "logs", "QuillMoor.log")
        if os.path.exists(log):
            with open(log, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for name in ("plugin:event", "plugin:dialog|confirm", "Get_backend_url"):
                self.assertNotIn(name, text)
        self.assertIsNone(app.proc.poll())

    def test_defaults_and_the_file_dialog(self):
        table = [
            ("backend url", "get_backend_url", {}, ok('"http://localhost:8080"')),
            ("ws url", "get_ws_url", {}, ok('"ws://localhost:8080/ws"')),
            ("servers", "get_available_servers", {}, ok(SERVERS)),
        ]
        cases = [{"name": n, "cmd": c, "args": a} for n, c, a, _ in table]
        server = self.serve({"/index.html": page(DEFAULTS_PAGE, CASES=cases)})
        before = {w[0] for w in x11_windows()}
        app = self.launch()
        got = server.wait_report(lambda r: r.get("kind") == "results", timeout=120)
        self.check_results(got["results"], {n: e for n, _, _, e in table})

        server.wait_report(lambda r: r.get("kind") == "dialog-requested", timeout=60)
        dialog = None
        deadline = time.monotonic() + 60
        while dialog is None and time.monotonic() < deadline:
            for wid, title, *_ in x11_windows():
                if wid not in before and title != "QuillMoor":
                    dialog = title
            time.sleep(0.2)
        self.assertIsNotNone(dialog, f"no dialog window: {x11_windows()}")
        self.assertGreaterEqual(x11_close(dialog), 1)
        picked = server.wait_report(lambda r: r.get("kind") == "picked", timeout=60)
        self.assertEqual(picked["result"], {"ok": True, "json": "null", "type": "object"})
        self.assertIsNone(app.proc.poll())
