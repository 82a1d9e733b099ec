"""The capability check in the real window: the plug-in keys that the isolation frame lets
through pass it from the local page of the window "main" (all 29 but the restart of the process
plug-in, whose own test calls it from there).

The calls carry arguments that the plug-ins refuse or that do no harm, so a call that passes
does nothing lasting. A refusal by the check comes at once, inside the call, so every key
still unanswered when a later call has come back was let through as well."""
from harness import E2ETestCase
from ipc_page import SEAL_LIB, page

# Key -> arguments: refused by the plug-in, or harmless.
CALLS = {
    "plugin:dialog|open": {"options": "not an object"},
    "plugin:dialog|save": {"options": "not an object"},
    "plugin:dialog|message": {"message": 5},
    "plugin:dialog|ask": {"message": 5},
    "plugin:fs|read_file": {"path": "/etc/passwd"},
    "plugin:fs|read_text_file": {"path": "/etc/passwd"},
    "plugin:fs|write_text_file": {"path": "/etc/quillmoor-acl-test", "data": "x"},
    "plugin:fs|exists": {"path": "/etc/passwd"},
    "plugin:fs|mkdir": {"path": "/etc/quillmoor-acl-test"},
    "plugin:notification|notify": {"options": 5},
    "plugin:notification|request_permission": {},
    "plugin:notification|is_permission_granted": {},
    "plugin:shell|open": {"path": "file:///etc/passwd"},
    "plugin:clipboard-manager|write_text": {"text": 5},
    "plugin:clipboard-manager|read_text": {},
    "plugin:process|exit": {"code": "not a number"},
    "plugin:process|restart": {},
    "plugin:updater|check": {"timeout": "not a number"},
    "plugin:updater|download_and_install": {"timeout": "not a number"},
    "plugin:deep-link|get_current": {},
    "plugin:window-state|restore_state": {"label": 5, "flags": "x"},
    "plugin:window-state|save_window_state": {"flags": "x"},
    "plugin:global-shortcut|register": {"shortcuts": 5},
    "plugin:global-shortcut|unregister": {"shortcuts": 5},
    "plugin:global-shortcut|is_registered": {"shortcut": 5},
    "plugin:autostart|enable": {},
    "plugin:autostart|disable": {},
    "plugin:autostart|is_enabled": {},
    "plugin:log|log": {"level": 3, "message": "acl test record"},
}

# A restart that passes ends this run; the process plug-in's own test calls it from the local
# page and sees the new process. Here it is only replayed from the other origin.
NOT_RUN_HERE = ["plugin:process|restart"]

LOCAL_PAGE = SEAL_LIB + """
(async () => {
  // Seals made here, under this run's key, for the page of another origin to replay.
  await openOwnFrame();
  const sealed = {};
  for (const [key, args] of Object.entries(CALLS)) sealed[key] = await seal(key, key, args);

  const outcomes = {};
  for (const [key, args] of Object.entries(CALLS)) {
    if (NOT_RUN_HERE.includes(key)) continue;
    invoke(key, args).then((v) => (outcomes[key] = {ok: true, json: JSON.stringify(v)}),
                           (e) => (outcomes[key] = {ok: false, error: String(e)}));
  }
  const last = await outcome(invoke('get_ws_url'));
  report({kind: 'local', outcomes: outcomes, last: last, sealed: sealed});

})();
"""

class AclTest(E2ETestCase):
    def test_allow_listed_keys_pass_the_check_only_from_the_local_page(self):
        server = self.serve({"/index.html": page(LOCAL_PAGE, CALLS=CALLS, NOT_RUN_HERE=NOT_RUN_HERE)})
        app = self.launch()
        got = server.wait_report(lambda r: r.get("kind") == "local", timeout=120)
        self.assertTrue(got["last"]["ok"], got["last"])
        self.assertEqual(sorted(got["sealed"]), sorted(CALLS))
        for key in CALLS:
            with self.subTest(key=key):
                outcome = got["outcomes"].get(key)  # none: still running, so let through
                if outcome is not None and not outcome["ok"]:
                    self.assertNotEqual(outcome["error"], f"Command {key} not allowed by ACL")
        self.assertEqual(got["outcomes"].get("plugin:log|log"), {"ok": True, "json": "null"})
        app.wait_for_stdout("[webview:main@http://localhost:3000][INFO] acl test record")

        # A page of another origin in "main" gets none of these calls through: the bridge refuses
        # its messages before opening them (test_ipc_local_page replays seals from such a page).
        self.assertIsNone(app.proc.poll())


if __name__ == "__main__":
    import unittest
    unittest.main()
