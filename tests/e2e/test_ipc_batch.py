"""Calls made together leave the isolation frame as one sealed batch. A slow call never holds
back the answer of a call batched with it, and its own answer still comes; a batch edited on
its way to the native side is refused whole, with nothing dispatched."""
import json
import os
import time

from harness import REPORT_JS, E2ETestCase
from ipc_page import SEAL_LIB, StatusServer, page
from test_ipc_local_page import OTHER, SlowHealth

SLOW_AND_FAST = """
(async () => {
  await invoke('get_ws_url');  // the frame is ready: the next calls leave together
  const order = [];
  const slow = invoke('check_backend_health').then((v) => order.push(['health', v]));
  const fast = invoke('get_backend_url').then((v) => order.push(['url', v]));
  const other = invoke('is_dev_build').then((v) => order.push(['dev', v]));
  await Promise.all([fast, other]);
  const early = order.slice();
  await slow;
  report({kind: 'order', early: early, all: order});
})();
"""

# Arguments of every UTF-8 length in one batch: each call must get its own argument back.
WIDE_ARGUMENTS = """
(async () => {
  await invoke('get_ws_url');  // the frame is ready: the next calls leave together
  const settled = (p) => p.then((v) => ({ok: v}), (e) => ({error: String(e)}));
  const got = await Promise.all([
    settled(invoke('read_dropped_file', {path: missing})),
    settled(invoke('read_dropped_file', {path: named})),
    settled(invoke('read_dropped_file', {path: lone})),
    settled(invoke('get_backend_url')),
  ]);
  const single = await settled(invoke('read_dropped_file', {path: lone}));
  report({kind: 'wide', got: got, single: single});
})();
"""

TAMPERED = SEAL_LIB + """
// A batch as the shell's page script hands it on: nonce and ciphertext in Base64.
const wireBatch = (m) => JSON.stringify({page: m.page, calls: m.calls,
    nonce: m.nonce.toBase64(), payload: m.payload.toBase64()});
(async () => {
  await openOwnFrame();
  const n = sealedPosts.length;
  own.contentWindow.postMessage({page: 'test-page', calls: [
      {cmd: 'check_backend_health', callback: 101, error: 102, payload: {}},
      {cmd: 'get_backend_url', callback: 103, error: 104, payload: {pad: 'x'}}]}, '*');
  await waitFor(() => sealedPosts.length > n);
  const batch = wireBatch(sealedPosts[n]);
  const refused = [
    changed(batch, (m) => { m.calls.reverse(); }),
    changed(batch, (m) => { m.calls.pop(); }),
    changed(batch, (m) => { m.calls.shift(); }),
    changed(batch, (m) => { m.calls[0].cmd = 'get_ws_url'; }),
    changed(batch, (m) => { [m.calls[0].callback, m.calls[1].callback] = [m.calls[1].callback, m.calls[0].callback]; }),
    changed(batch, (m) => { m.calls[0].length += 1; m.calls[1].length -= 1; }),
    changed(batch, (m) => { m.page = 'another-page'; }),
  ];
  const replies = [];
  for (const message of refused) replies.push(String(await native.postMessage(message)));
  const served = await native.postMessage(batch);
  report({kind: 'tampered', shape: Object.keys(sealedPosts[n]).sort(), replies: replies,
          served: served});
})();
"""

# A page sends a batch whose slow call answers late, under a token it knows, and leaves; the
# page that comes next collects under that token once the answer has come. Without the shell's
# calls (the usual page would send a batch of its own at once).
LEAVES_A_LATE_ANSWER = REPORT_JS + """
<script>
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
""" + SEAL_LIB + """
const TOKEN = 'page-a-token';
(async () => {
  const sent = sessionStorage.getItem('sent');
  if (sent === null) {
    await openOwnFrame();
    const n = sealedPosts.length;
    own.contentWindow.postMessage({page: TOKEN, calls: [
        {cmd: 'check_backend_health', callback: 101, error: 102, payload: {}},
        {cmd: 'get_backend_url', callback: 103, error: 104, payload: {}}]}, '*');
    await waitFor(() => sealedPosts.length > n);
    const m = sealedPosts[n];
    const first = await native.postMessage(JSON.stringify({page: m.page, calls: m.calls,
        nonce: m.nonce.toBase64(), payload: m.payload.toBase64()}));
    sessionStorage.setItem('sent', String(Date.now()));
    await report({kind: 'sent', first: String(first)});
    if (ROUTE === 'reload') location.reload(); else location.href = OTHER + '/other.html';
    return;
  }
  await sleep(Math.max(0, Number(sent) + WAIT_MS - Date.now()));
  const collected = await native.postMessage(JSON.stringify({collect: TOKEN}));
  const value = await window.__CASEMENT__.core.invoke('get_backend_url');
  report({kind: 'collected', collected: String(collected), value: value});
})();
</script>
<title>late answers</title><body></body>
"""

# Another origin's page that posts nothing while the late answer comes, then goes back.
GOES_BACK = """
<script>setTimeout(() => { location.href = 'http://localhost:3000/index.html'; }, 4000);</script>
<title>other</title><body></body>
"""


class IpcBatchTest(E2ETestCase):
    def test_a_slow_call_never_holds_back_the_calls_batched_with_it(self):
        slow = SlowHealth(2.0)
        self.addCleanup(slow.close)
        server = self.serve({"/index.html": page(SLOW_AND_FAST)})
        app = self.launch(env={"QUILLMOOR_BACKEND_URL": slow.url})
        got = server.wait_report(lambda r: r.get("kind") in ("order", "page-error"), timeout=120)
        self.assertEqual(got["kind"], "order", got)
        # The fast calls settled while the health check was still waiting for its backend.
        self.assertEqual(sorted(got["early"]), [["dev", False], ["url", slow.url]])
        self.assertEqual(got["all"][-1], ["health", True])
        self.assertEqual(slow.paths, ["/health"])
        self.assertIsNone(app.proc.poll())

    def test_arguments_of_every_width_reach_their_own_call(self):
        named = os.path.join(self.home, "d\u00e4nn \u20ac\U0001F600.bin")
        with open(named, "wb") as f:
            f.write(bytes([0, 200, 7]))
        missing = os.path.join(self.home, "\u00e9\u4e2d\U0001F4A9 missing")
        server = self.serve({"/index.html": page(WIDE_ARGUMENTS, missing=missing, named=named,
                                                 lone="/tmp/\ud800")})
        self.launch()
        got = server.wait_report(lambda r: r.get("kind") in ("wide", "page-error"), timeout=120)
        self.assertEqual(got["kind"], "wide", got)
        # A lone surrogate has no UTF-8 form: its call fails, alone or batched, and only it.
        lone_error = {"error": "invalid args for command `read_dropped_file`: "
                               "the arguments are not valid JSON"}
        self.assertEqual(got["got"][:3], [
            {"error": f"Failed to read {missing}: No such file or directory (os error 2)"},
            {"ok": [0, 200, 7]},
            lone_error])
        self.assertIn("ok", got["got"][3])
        self.assertEqual(got["single"], lone_error)

    def test_an_edited_batch_is_refused_whole(self):
        backend = StatusServer([200])
        self.addCleanup(backend.close)
        server = self.serve({"/index.html": page(TAMPERED)})
        app = self.launch(env={"QUILLMOOR_BACKEND_URL": backend.url})
        got = server.wait_report(lambda r: r.get("kind") in ("tampered", "page-error"), timeout=120)
        self.assertEqual(got["kind"], "tampered", got)
        self.assertEqual(got["shape"], ["calls", "nonce", "page", "payload"])
        self.assertEqual(got["replies"], ["undefined"] * 7)
        # The untouched batch is served: the answers ready when its calls were routed.
        self.assertIn([103, 'j"' + backend.url + '"'], json.loads(got["served"]))
        # Only the untouched batch reached the backend.
        end = time.monotonic() + 30
        while backend.paths != ["/health"] and time.monotonic() < end:
            time.sleep(0.05)
        self.assertEqual(backend.paths, ["/health"])
        self.assertIsNone(app.proc.poll())


    def test_late_answers_are_dropped_with_the_page_that_left(self):
        for route in ("other-origin", "reload"):
            with self.subTest(route=route):
                slow = SlowHealth(3.0)
                self.addCleanup(slow.close)
                script = LEAVES_A_LATE_ANSWER.replace("ROUTE", json.dumps(route)).replace(
                    "OTHER", json.dumps(OTHER)).replace("WAIT_MS", "6000")
                server = self.serve({"/index.html": script, "/other.html": GOES_BACK})
                app = self.launch(env={"QUILLMOOR_BACKEND_URL": slow.url})
                try:
                    sent = server.wait_report(lambda r: r.get("kind") == "sent", timeout=120)
                    got = server.wait_report(lambda r: r.get("kind") == "collected", timeout=120)
                    running = app.proc.poll() is None
                finally:
                    # The next route needs the port and the single-instance lock.
                    app.stop()
                    server.close()
                # The batch's reply held the fast answer only.
                self.assertEqual(json.loads(sent["first"]), [[103, 'j"' + slow.url + '"']])
                self.assertTrue(slow.answered.wait(30))
                # The next page, under the first page's token, gets nothing of it.
                self.assertEqual(got["collected"], "undefined")
                self.assertEqual(got["value"], slow.url)
                self.assertTrue(running, app.stderr()[-4000:])
