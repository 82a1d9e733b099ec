"""Only the application's own page calls. The window's page is the development address
(http://localhost:3000); the same test server answers as http://127.0.0.1:3000 too, which is
another origin. A frame or a page of that origin gets no seal and no answer, and nothing it
posts is dispatched: a check_backend_health that got through would reach the test's backend.
A page that navigates away while its call is in flight leaves the program answering the next
page."""
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import REPORT_JS, E2ETestCase
from ipc_page import SEAL_LIB, StatusServer, page

OTHER = "http://127.0.0.1:3000"

# In the local page: a frame of the other origin, told where the isolation page is.
WITH_SUB_FRAME = SEAL_LIB + """
(async () => {
  const shellFrame = await waitFor(() => document.querySelector('iframe[data-casement-isolation]'));
  const sub = document.createElement('iframe');
  sub.src = OTHER + '/sub.html';
  sub.onload = () => sub.contentWindow.postMessage({isolationSrc: shellFrame.src}, '*');
  (await waitFor(() => document.body)).appendChild(sub);
  window.addEventListener('message', async (e) => {
    if (e.source !== sub.contentWindow || e.data !== 'sub-done') return;
    // The page's own calls still work.
    report({kind: 'top', value: await invoke('get_backend_url')});
  });
})();
"""

# The other origin's frame: its own isolation frame, the shell's frame through the top
# window, and the native handler itself.
SUB_FRAME = REPORT_JS + """
<script>
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const call = {cmd: 'check_backend_health', callback: 1, error: 2, payload: {}};
window.addEventListener('message', async (e) => {
  if (!e.data || !e.data.isolationSrc) return;
  const heard = [];
  const own = document.createElement('iframe');
  own.setAttribute('sandbox', 'allow-scripts');
  own.src = e.data.isolationSrc;
  window.addEventListener('message', (m) => { if (m.source === own.contentWindow) heard.push(String(m.data)); });
  document.body.appendChild(own);
  await new Promise((resolve) => { own.onload = resolve; });
  for (let i = 0; i < 10; i++) {
    own.contentWindow.postMessage(call, '*');
    for (let j = 0; j < window.top.frames.length; j++) window.top.frames[j].postMessage(call, '*');
    await sleep(200);
  }
  const native = window.webkit.messageHandlers.casement;
  const replies = [];
  for (const m of [JSON.stringify(call), 'garbage']) replies.push(String(await native.postMessage(m)));
  report({kind: 'sub', heard: heard, replies: replies, shell: typeof window.__CASEMENT__});
  window.parent.postMessage('sub-done', '*');
});
</script>
<title>sub</title><body></body>
"""

# The local page takes real seals, then the window goes to the other origin with them.
TAKES_SEALS = SEAL_LIB + """
(async () => {
  await openOwnFrame();
  const seals = [await seal('check_backend_health', {}), await seal('get_backend_url', {})];
  const carried = {seals: seals, isolationSrc: own.src};
  location.href = OTHER + '/other.html#' + encodeURIComponent(JSON.stringify(carried));
})();
"""

OTHER_PAGE = REPORT_JS + """
<script>
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
addEventListener('load', async () => {
  const carried = JSON.parse(decodeURIComponent(location.hash.slice(1)));
  const native = window.webkit.messageHandlers.casement;
  const shell = window.__CASEMENT__.core;
  const invoked = await shell.invoke('check_backend_health').then(
      (v) => ({ok: true, value: v}), (e) => ({ok: false, error: String(e)}));
  const replies = [];
  for (const m of carried.seals) replies.push(String(await native.postMessage(m)));
  const unsealed = JSON.stringify({cmd: 'check_backend_health', callback: 1, error: 2, payload: {}});
  replies.push(String(await native.postMessage(unsealed)));
  // An isolation frame of its own is not served: nothing comes from it.
  const heard = [];
  const own = document.createElement('iframe');
  own.setAttribute('sandbox', 'allow-scripts');
  own.src = carried.isolationSrc;
  window.addEventListener('message', (m) => { if (m.source === own.contentWindow) heard.push(String(m.data)); });
  document.body.appendChild(own);
  await sleep(2000);
  // Sent before the window moves on, or the navigation could cancel it.
  await report({kind: 'other', invoked: invoked, replies: replies, heard: heard,
                frames: document.querySelectorAll('iframe[data-casement-isolation]').length});
  location.href = 'http://localhost:3000/back.html';
});
</script>
<title>other</title><body></body>
"""

BACK = """
(async () => report({kind: 'back', value: await invoke('get_backend_url')}))();
"""

# A call whose answer comes late, and the page gone before it does.
LEAVES = """
(async () => {
  await invoke('get_ws_url');  // the frame is ready: the next call leaves at once
  invoke('check_backend_health');
  await sleep(500);
  location.href = '/next.html';
})();
"""

NEXT = """
(async () => {
  // Calls made while the late answer arrives, and after.
  const values = [];
  const end = performance.now() + 6000;
  while (performance.now() < end) { values.push(await invoke('get_backend_url')); await sleep(100); }
  report({kind: 'next', values: Array.from(new Set(values)), count: values.length});
})();
"""


class SlowHealth:
    """A backend whose /health answers 200 after `delay` seconds."""

    def __init__(self, delay):
        self.paths = []
        self.answered = threading.Event()
        server = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, fmt, *args):
                pass

            def do_GET(self):
                server.paths.append(self.path)
                time.sleep(delay)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()
                server.answered.set()

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class IpcLocalPageTest(E2ETestCase):
    def backend(self):
        backend = StatusServer([200])
        self.addCleanup(backend.close)
        return backend

    def test_a_frame_of_another_origin_gets_no_seal_and_no_answer(self):
        backend = self.backend()
        server = self.serve({"/index.html": page(WITH_SUB_FRAME, OTHER=OTHER), "/sub.html": SUB_FRAME})
        app = self.launch(env={"QUILLMOOR_BACKEND_URL": backend.url})
        sub = server.wait_report(lambda r: r.get("kind") == "sub", timeout=120)
        self.assertEqual(sub["heard"], [])
        self.assertEqual(sub["replies"], ["undefined", "undefined"])
        self.assertEqual(sub["shell"], "undefined")
        top = server.wait_report(lambda r: r.get("kind") == "top", timeout=60)
        self.assertEqual(top["value"], backend.url)
        self.assertEqual(backend.paths, [])
        self.assertIsNone(app.proc.poll())

    def test_a_page_of_another_origin_gets_nothing_dispatched(self):
        backend = self.backend()
        server = self.serve({"/index.html": page(TAKES_SEALS, OTHER=OTHER),
                             "/other.html": OTHER_PAGE, "/back.html": page(BACK)})
        app = self.launch(env={"QUILLMOOR_BACKEND_URL": backend.url})
        other = server.wait_report(lambda r: r.get("kind") == "other", timeout=120)
        # Its own calls fail at once in the page; nothing it posts is answered or dispatched.
        self.assertEqual(other["invoked"],
                         {"ok": False, "error": "calls are refused: this page is not the application's own"})
        self.assertEqual(other["replies"], ["undefined"] * 3)
        self.assertEqual(other["heard"], [])
        self.assertEqual(other["frames"], 0)
        # Back on the local page, calls are served again; the other page's never were.
        back = server.wait_report(lambda r: r.get("kind") == "back", timeout=60)
        self.assertEqual(back["value"], backend.url)
        self.assertEqual(backend.paths, [])
        self.assertIsNone(app.proc.poll())

    def test_a_page_that_leaves_while_its_answer_is_in_flight(self):
        slow = SlowHealth(2.0)
        self.addCleanup(slow.close)
        server = self.serve({"/index.html": page(LEAVES), "/next.html": page(NEXT)})
        app = self.launch(env={"QUILLMOOR_BACKEND_URL": slow.url})
        got = server.wait_report(lambda r: r.get("kind") in ("next", "page-error"), timeout=120)
        self.assertEqual(got["kind"], "next", got)
        self.assertTrue(slow.answered.wait(30))
        self.assertEqual(slow.paths, ["/health"])
        # Every call of the next page got its own answer, before and after the late one.
        self.assertEqual(got["values"], [slow.url])
        self.assertGreater(got["count"], 10)
        self.assertIsNone(app.proc.poll(), app.stderr()[-4000:])
