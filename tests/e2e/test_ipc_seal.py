"""Only sealed calls reach the native side. The page makes seals with a frame of its own from
the isolation address (the frame answers any page of the main origin), so it holds real
sealed calls and can post them, changed or not, straight to the native message handler.
A check_backend_health call that gets through reaches the test's backend, so a refused call
shows twice: no answer in the page and no request at the backend."""
from harness import E2ETestCase
from ipc_page import SEAL_LIB, StatusServer, page

FIRST_RUN = SEAL_LIB + """
(async () => {
  await openOwnFrame();
  const url = await seal('url', 'get_backend_url', {});
  const health = await seal('health', 'check_backend_health', {});
  const probe = await seal('probe', 'get_backend_url', {});
  const unsealedIds = [handlerId('unsealed'), handlerId('unsealed (rejected)')];
  const refused = [
    // Not sealed at all, as text and as an object.
    JSON.stringify({cmd: 'check_backend_health', callback: unsealedIds[0], error: unsealedIds[1],
                    payload: {}}),
    {cmd: 'check_backend_health', callback: unsealedIds[0], error: unsealedIds[1], payload: {}},
    // The seal's shape with nothing sealed in it.
    changed(health, (m) => { m.payload.payload = m.payload.payload.slice(0, 16).map(() => 0); }),
    // A real seal with the command swapped: the seal covers the name.
    changed(probe, (m) => { m.cmd = 'get_ws_url'; }),
    changed(probe, (m) => { m.cmd = 'check_backend_health'; }),
    changed(probe, (m) => { m.cmd = 'plugin:dialog|confirm'; }),
    changed(probe, (m) => { m.cmd = 'plugin:process|exit'; }),
    changed(probe, (m) => { m.cmd = 'get_backend_url '; }),
    // Handler ids swapped or replaced: covered as well.
    changed(probe, (m) => { [m.callback, m.error] = [m.error, m.callback]; }),
    changed(probe, (m) => { m.callback = unsealedIds[0]; }),
    // Content type, nonce and ciphertext changed.
    changed(probe, (m) => { m.payload.contentType = 'application/octet-stream'; }),
    changed(probe, (m) => { m.payload.nonce[0] ^= 1; }),
    changed(probe, (m) => { m.payload.payload[0] ^= 1; }),
    changed(probe, (m) => { m.payload.payload[m.payload.payload.length - 1] ^= 1; }),
  ];
  for (const message of refused) post(message);
  // The untouched seals are served, a replay of one as well: only the key matters.
  post(url);
  post(url);
  post(health);
  await waitFor(() => (answers['url'] || []).length === 2 && answers['health']);
  await sleep(5000);
  report({kind: 'first', answers: answers, url: url, health: health});
})();
"""

SECOND_RUN = SEAL_LIB + """
(async () => {
  await openOwnFrame();
  const tags = [];
  for (const [tag, text] of Object.entries(CAPTURED)) {
    const m = JSON.parse(text);
    const ids = [handlerId(tag, m.callback), handlerId(tag + ' (rejected)', m.error)];
    if (ids[0] !== m.callback || ids[1] !== m.error) report({kind: 'fixture-failed', tag: tag});
    post(text);
  }
  // This run's own seal is served.
  post(await seal('fresh', 'get_backend_url', {}));
  await waitFor(() => answers['fresh']);
  await sleep(5000);
  report({kind: 'second', answers: answers});
})();
"""


class IpcSealTest(E2ETestCase):
    def test_only_calls_sealed_under_this_runs_key_are_served(self):
        backend = StatusServer([200])
        self.addCleanup(backend.close)
        env = {"QUILLMOOR_BACKEND_URL": backend.url}

        server = self.serve({"/index.html": page(FIRST_RUN)})
        first = self.launch(env=env)
        got = server.wait_report(lambda r: r.get("kind") == "first", timeout=120)
        self.assertEqual(got["answers"], {"url": [backend.url, backend.url], "health": [True]})
        self.assertEqual(backend.paths, ["/health"])
        self.assertIsNone(first.proc.poll(), "a refused call ended the program")
        first.stop()
        server.close()
        self._servers.remove(server)

        # A second start draws a new key: the first run's seals open no more.
        captured = {"url": got["url"], "health": got["health"]}
        server = self.serve({"/index.html": page(SECOND_RUN, CAPTURED=captured)})
        second = self.launch(env=env)
        got = server.wait_report(lambda r: r.get("kind") in ("second", "fixture-failed"), timeout=120)
        self.assertEqual(got["kind"], "second", got)
        self.assertEqual(got["answers"], {"fresh": [backend.url]})
        self.assertEqual(backend.paths, ["/health"])
        self.assertIsNone(second.proc.poll())
