"""The updater called from the real page, against the update server the test build is compiled
to ask (the harness's page server) and signed with the test build's key: checks for no update,
a newer and an older version and a manifest that is not JSON; downloads that are unsigned,
signed by another key or signed for another version never installed, a correctly signed one
installed over a copy of the program run from a folder of the test's own; after that, the
program still knows its own file: a second update, launch at login and a restart use it."""
import base64
import hashlib
import json
import os
import queue
import shutil
import stat
import subprocess
import urllib.parse

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from fake_tray import wait_until
from harness import BIN, E2ETestCase
from ipc_page import page

# The private half of the debug build's update key (QUILLMOOR_TEST_UPDATE_PUBKEY).
TEST_KEY = Ed25519PrivateKey.from_private_bytes(
    hashlib.sha256(b"quillmoor end-to-end update signing key").digest())
BUILD_KEY = os.environ.get("QUILLMOOR_TEST_UPDATE_PUBKEY", "")
TARGET = "linux-" + os.uname().machine

# Each download is a program of its own; started by a restart, it notes how it was started.
DOWNLOADS = {name: (f"#!/bin/sh\necho {name} update\n"
                    'if [ -n "$CASEMENT_RESTART_OF" ]; then echo "$0 $*" > "$HOME/restarted"; fi\n'
                    ).encode()
             for name in ("unsigned", "stranger", "rolled-back", "signed")}


def signed_message(version, data, target=TARGET):
    """What an update's signature signs (the README's update format)."""
    return (f"casement-update-v1\nversion={version}\ntarget={target}\n"
            f"sha256={hashlib.sha256(data).hexdigest()}\n").encode()


def sign(key, data):
    return base64.b64encode(key.sign(data)).decode()


def public_b64(key):
    raw = key.public_key().public_bytes(serialization.Encoding.Raw,
                                        serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode()


def manifest(version, download):
    data = DOWNLOADS[download]
    signature = {"unsigned": "",
                 "stranger": sign(Ed25519PrivateKey.generate(), signed_message(version, data)),
                 # An older release's signed build offered as this version.
                 "rolled-back": sign(TEST_KEY, signed_message("0.9.0", data)),
                 "signed": sign(TEST_KEY, signed_message(version, data))}[download]
    body = {"version": version, "notes": "Fixes", "pub_date": "2026-12-01T00:00:00Z",
            "platforms": {TARGET: {"url": f"http://localhost:3000/download/{download}",
                                   "signature": signature}}}
    return (200, "application/json", json.dumps(body).encode())


# What the update endpoint answers in each case the page sets.
ANSWERS = {
    "none": (204, "text/plain", b""),
    "newer": manifest("2.0.0", "signed"),
    "older": manifest("0.9.0", "signed"),
    "not-json": (200, "application/json", b"<html>not a manifest</html>"),
    "unsigned": manifest("2.0.0", "unsigned"),
    "stranger": manifest("2.0.0", "stranger"),
    "rolled-back": manifest("2.0.0", "rolled-back"),
    "signed": manifest("2.0.0", "signed"),
}

UPDATER_PAGE = page("""
(async () => {
  const run = async (name, command) => {
    await fetch('/case?name=' + name);
    return outcome(invoke('plugin:updater|' + command, {}));
  };
  const checks = {};
  for (const name of ['none', 'newer', 'older', 'not-json']) checks[name] = await run(name, 'check');
  const refused = {};
  for (const name of ['unsigned', 'stranger', 'rolled-back']) {
    refused[name] = await run(name, 'download_and_install');
  }
  report({kind: 'refused', checks: checks, refused: refused});
  while (!(await fetch('/go')).ok) await sleep(100);
  report({kind: 'installed', result: await run('signed', 'download_and_install')});
})();
""")


class UpdaterThroughThePageTest(E2ETestCase):
    def program_copy(self):
        """A copy of the program in a folder of the test's own: an update replaces it."""
        if not BUILD_KEY:
            self.skipTest("this build has no test update key")
        self.assertEqual(BUILD_KEY, public_b64(TEST_KEY))
        folder = os.path.join(self.home, "install")
        os.makedirs(folder)
        program = os.path.join(folder, "quillmoor")
        shutil.copy2(BIN, program)
        return folder, program

    def test_checks_and_only_a_correctly_signed_download_is_installed(self):
        folder, program = self.program_copy()
        original = os.stat(program)

        case = {"name": "none"}

        def set_case(path):
            case["name"] = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)["name"][0]
            return "ok"

        server = self.serve({"/index.html": UPDATER_PAGE, "/case": set_case,
                             f"/updates/{TARGET}/1.0.0": lambda path: ANSWERS[case["name"]]})
        for name, data in DOWNLOADS.items():
            server.pages[f"/download/{name}"] = ("application/octet-stream", data)
        app = self.launch(binary=program)

        refused = server.wait_report(lambda r: r.get("kind") == "refused", timeout=90)
        checks = refused["checks"]
        self.assertEqual(checks["none"], {"ok": True, "json": "null", "type": "object"})
        self.assertTrue(checks["newer"]["ok"], checks["newer"])
        self.assertEqual(json.loads(checks["newer"]["json"]),
                         {"version": "2.0.0", "currentVersion": "1.0.0",
                          "date": "2026-12-01T00:00:00Z", "body": "Fixes",
                          "downloadUrl": "http://localhost:3000/download/signed"})
        self.assertEqual(checks["older"], {"ok": True, "json": "null", "type": "object"})
        self.assertEqual(checks["not-json"], {
            "ok": False, "error": "update check failed: the update manifest is not a JSON object"})
        for name in ("unsigned", "stranger", "rolled-back"):
            self.assertEqual(refused["refused"][name], {
                "ok": False,
                "error": "the update's signature does not verify; nothing was installed"}, name)
            # Refused after the download was verified, not before it was fetched.
            self.assertIn(f"/download/{name}", server.requests)
        now = os.stat(program)
        self.assertEqual((now.st_ino, now.st_size, now.st_mtime_ns),
                         (original.st_ino, original.st_size, original.st_mtime_ns))
        self.assertEqual(os.listdir(folder), ["quillmoor"])

        server.pages["/go"] = "go"
        installed = server.wait_report(lambda r: r.get("kind") == "installed", timeout=90)
        self.assertEqual(installed["result"], {"ok": True, "json": "null", "type": "object"})
        with open(program, "rb") as f:
            self.assertEqual(f.read(), DOWNLOADS["signed"])
        self.assertTrue(os.stat(program).st_mode & stat.S_IXUSR)
        self.assertEqual(os.listdir(folder), ["quillmoor"])
        self.assertEqual(subprocess.run([program], capture_output=True, text=True,
                                        timeout=30).stdout, "signed update\n")
        self.assertIn(f"/updates/{TARGET}/1.0.0", server.requests)
        # The running program was not disturbed by the file under it being replaced.
        self.assertIsNone(app.proc.poll())
        self.assertNotEqual(os.stat(BIN).st_size, len(DOWNLOADS["signed"]))

    def test_after_an_update_the_program_still_uses_its_own_file(self):
        # Once replaced, the running image's link reads "<program> (deleted)".
        folder, program = self.program_copy()
        server = self.serve({"/index.html": page("""
(async () => {
  const call = (command) => outcome(invoke(command, {}));
  const steps = {};
  steps.install = await call('plugin:updater|download_and_install');
  steps.again = await call('plugin:updater|download_and_install');
  steps.enable = await call('plugin:autostart|enable');
  steps.enabled = await call('plugin:autostart|is_enabled');
  report({kind: 'updated', steps: steps});
  while (!(await fetch('/go')).ok) await sleep(100);
  report({kind: 'restart', result: await call('plugin:process|restart')});
})();
"""), f"/updates/{TARGET}/1.0.0": ANSWERS["signed"],
            "/download/signed": ("application/octet-stream", DOWNLOADS["signed"])})
        app = self.launch("--minimized", binary=program)

        steps = server.wait_report(lambda r: r.get("kind") == "updated", timeout=90)["steps"]
        self.assertEqual({name: step.get("json", step) for name, step in steps.items()},
                         {"install": "null", "again": "null", "enable": "null",
                          "enabled": "true"})
        self.assertEqual(server.requests.count("/download/signed"), 2)
        self.assertEqual(os.listdir(folder), ["quillmoor"])
        with open(program, "rb") as f:
            self.assertEqual(f.read(), DOWNLOADS["signed"])
        entry = os.path.join(self.home, "config", "autostart", "com.quillmoor.app.desktop")
        with open(entry) as f:
            self.assertIn(f"\nExec={program} --minimized\n", f.read())

        # The restart starts what the program's file now holds: the update.
        server.pages["/go"] = "go"
        restarted = os.path.join(self.home, "restarted")

        def restart_outcome():
            if os.path.exists(restarted):
                with open(restarted) as f:
                    text = f.read()
                return text if text.endswith("\n") else None
            try:
                report = server.reports.get_nowait()
            except queue.Empty:
                return None
            failed = report.get("kind") == "restart" and not report["result"]["ok"]
            return report["result"] if failed else None

        started = wait_until(restart_outcome, timeout=60, what="the restart")
        self.assertEqual(started, f"{program} --minimized\n")
        self.assertEqual(app.wait(timeout=60), 0, app.stderr()[-3000:])
