"""Only sealed calls reach the native side. The page makes seals with a frame of its own from
the isolation address (the frame answers any page of the main origin), so it holds real
sealed calls and can post them, changed or not, straight to the native message handler.
A check_backend_health call that gets through reaches the test's backend, so a refused call
shows twice: no answer in its message's reply and no request at the backend. Every post's
reply settles, answered or not, so the page knows when all have been handled."""
from harness import E2ETestCase
from ipc_page import SEAL_LIB, StatusServer, page

FIRST_RUN = SEAL_LIB + """
(async () => {
  await openOwnFrame();
  const url = await seal('get_backend_url', {});
  const health = await seal('check_backend_health', {});
  const probe = await seal('get_backend_url', {});
  const refused = [
    // Not sealed at all, as text and as an object.
    JSON.stringify({cmd: 'check_backend_health', callback: 1, error: 2, payload: {}}),
    {cmd: 'check_backend_health', callback: 1, error: 2, payload: {}},
    // The seal's shape with nothing sealed in it.
    changed(health, (m) => { m.payload.payload = new Uint8Array(16).toBase64(); }),
    // A real seal with the command swapped: the seal covers the name.
    changed(probe, (m) => { m.cmd = 'get_ws_url'; }),
    changed(probe, (m) => { m.cmd = 'check_backend_health'; }),
    changed(probe, (m) => { m.cmd = 'plugin:dialog|confirm'; }),
    changed(probe, (m) => { m.cmd = 'plugin:process|exit'; }),
    changed(probe, (m) => { m.cmd = 'get_backend_url '; }),
    // Handler ids swapped or replaced: covered as well.
    changed(probe, (m) => { [m.callback, m.error] = [m.error, m.callback]; }),
    changed(probe, (m) => { m.callback = 12345; }),
    // Content type, nonce and ciphertext changed.
    changed(probe, (m) => { m.payload.contentType = 'application/octet-stream'; }),
    changed(probe, (m) => { m.payload.nonce = flip(m.payload.nonce, 0); }),
    changed(probe, (m) => { m.payload.payload = flip(m.payload.payload, 0); }),
    changed(probe, (m) => { m.payload.payload = flip(m.payload.payload, -1); }),
  ];
  const posted = refused.map((message) => post(message, 'refused'));
  // The untouched seals are served, a replay of one as well: only the key matters.
  posted.push(post(url, 'url'), post(url, 'url'), post(health, 'health'));
  await Promise.all(posted);
  report({kind: 'first', answers: answers, url: url, health: health});
})();
"""

SECOND_RUN = SEAL_LIB + """
(async () => {
  await openOwnFrame();
  const posted = Object.entries(CAPTURED).map(([tag, text]) => post(text, tag));
  // This run's own seal is served.
  posted.push(post(await seal('get_backend_url', {}), 'fresh'));
  await Promise.all(posted);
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
        got = server.wait_report(lambda r: r.get("kind") == "second", timeout=120)
        self.assertEqual(got["answers"], {"fresh": [backend.url]})
        self.assertEqual(backend.paths, ["/health"])
        self.assertIsNone(second.proc.poll())
