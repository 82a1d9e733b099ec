"""The seed custody commands through the whole road, against a real gnome-keyring daemon on a
private session bus: a seed wrapped and stored by one run of the program is read back and
unwrapped to the same bytes by the next, after the keyring daemon has restarted too; nothing
secret reaches the log, standard output or standard error."""
import base64
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

from harness import E2ETestCase
from ipc_page import page

PASSWORD = b"test-password"
BUS_CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                          "private_session_bus.conf")

WRAP_PAGE = """
(async () => {
  const envelope = await outcome(invoke('se_wrap_seed', {userId: USER, seedB64: SEED}));
  let stored = null;
  if (envelope.ok) {
    stored = await outcome(invoke('keyring_store_seed',
                                  {userId: USER, envelopeJson: JSON.parse(envelope.json)}));
  }
  const available = await outcome(invoke('keyring_is_available'));
  report({kind: 'wrapped', envelope: envelope, stored: stored, available: available});
})();
"""

UNWRAP_PAGE = """
(async () => {
  const got = await outcome(invoke('keyring_get_seed', {userId: USER}));
  let seed = null;
  if (got.ok && got.type === 'string') {
    const e = JSON.parse(JSON.parse(got.json));
    seed = await outcome(invoke('se_unwrap_seed', {userId: USER, ephemeralPubB64: e.ephemeral_pub_b64,
                                                   wrappedSeedB64: e.wrapped_seed_b64,
                                                   nonceB64: e.nonce_b64}));
  }
  const other = await outcome(invoke('keyring_get_seed', {userId: USER + '-other'}));
  const deleted = await outcome(invoke('keyring_delete_seed', {userId: USER}));
  const after = await outcome(invoke('keyring_get_seed', {userId: USER}));
  report({kind: 'unwrapped', got: got, seed: seed, other: other, deleted: deleted, after: after});
})();
"""


class PrivateKeyring:
    """A session bus of the test's own (no service activation) with gnome-keyring on it."""

    def __init__(self, folder):
        self.folder = folder
        out = subprocess.run(["dbus-daemon", "--config-file=" + BUS_CONFIG, "--fork",
                              "--print-address=1", "--print-pid=1"],
                             capture_output=True, text=True, check=True).stdout.split("\n")
        self.address, self.bus_pid = out[0].strip(), int(out[1])
        self.daemon = None

    def start(self):
        home = os.path.join(self.folder, "keyring-home")
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_RUNTIME_DIR=os.path.join(home, "run"),
                   DBUS_SESSION_BUS_ADDRESS=self.address)
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.daemon = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.daemon.stdin.write(PASSWORD)
        self.daemon.stdin.close()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            names = subprocess.run(
                ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"],
                env=env, capture_output=True, text=True).stdout
            if "org.freedesktop.secrets" in names:
                return
            time.sleep(0.05)
        raise AssertionError("gnome-keyring-daemon did not come up")

    def stop(self):
        if self.daemon and self.daemon.poll() is None:
            self.daemon.terminate()
            self.daemon.wait(timeout=30)
        self.daemon = None

    def close(self):
        self.stop()
        try:
            os.kill(self.bus_pid, signal.SIGTERM)
        except ProcessLookupError:
            pass


class SeedCustodyTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.keyring_folder = tempfile.mkdtemp(prefix="quillmoor-e2e-keyring-")
        self.keyring = PrivateKeyring(self.keyring_folder)
        self.addCleanup(shutil.rmtree, self.keyring_folder, True)
        self.addCleanup(self.keyring.close)
        self.keyring.start()

    def run_page(self, script, kind, **values):
        server = self.serve({"/index.html": page(script, **values)})
        program = self.launch(env={"DBUS_SESSION_BUS_ADDRESS": self.keyring.address})
        report = server.wait_report(lambda r: r.get("kind") == kind, timeout=120)
        program.stop()
        server.close()
        self._servers.remove(server)
        return report, program

    def test_seed_survives_restarts_of_program_and_keyring(self):
        seed = bytes(range(7, 39))
        seed_b64 = base64.b64encode(seed).decode()
        user = "user-\U0001F511-42"
        wrapped, first = self.run_page(WRAP_PAGE, "wrapped", USER=user, SEED=seed_b64)
        self.assertTrue(wrapped["envelope"]["ok"], wrapped)
        self.assertEqual(wrapped["envelope"]["type"], "string")
        envelope_text = json.loads(wrapped["envelope"]["json"])
        envelope = json.loads(envelope_text)
        self.assertEqual(list(envelope), ["ephemeral_pub_b64", "wrapped_seed_b64", "nonce_b64"])
        self.assertEqual(wrapped["stored"], {"ok": True, "json": "null", "type": "object"})
        self.assertEqual(wrapped["available"]["json"], "true")

        self.keyring.stop()
        self.keyring.start()
        unwrapped, second = self.run_page(UNWRAP_PAGE, "unwrapped", USER=user)
        self.assertEqual(json.loads(unwrapped["got"]["json"]), envelope_text)
        self.assertEqual(unwrapped["seed"], {"ok": True, "json": json.dumps(seed_b64), "type": "string"})
        self.assertEqual(unwrapped["other"]["json"], "null")
        self.assertEqual(unwrapped["deleted"]["json"], "null")
        self.assertEqual(unwrapped["after"]["json"], "null")

        # Nothing secret in what the program wrote.
        shown = first.stdout() + first.stderr() + second.stdout() + second.stderr()
        for root, _, files in os.walk(os.path.join(self.home, "state")):
            for name in files:
                with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
                    shown += f.read()
        for secret in [seed_b64, envelope_text, *envelope.values()]:
            self.assertNotIn(secret, shown)


if __name__ == "__main__":
    import unittest
    unittest.main()
