"""Page pieces shared by the IPC road tests: a first script that calls commands before the
isolation frame is ready, a report() helper, and small helpers to run calls and record how they
settle."""
import json
import os
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Main-thread commands called at the very top of the page's first script.
EARLY_COMMANDS = ["get_ws_url", "is_dev_build", "se_is_available", "whip_is_running",
                  "get_available_servers", "check_device_integrity", "get_backend_url"]

PRELUDE = """
<script>
const early = {
  frameMounted: document.querySelector('iframe[data-casement-isolation]') !== null,
  order: [],
};
const earlyDone = Promise.allSettled(%(early)s.map(
  (cmd) => window.__CASEMENT__.core.invoke(cmd).then(() => early.order.push(cmd))));

const invoke = window.__CASEMENT__.core.invoke;
const report = (obj) => fetch('/report', {method: 'POST', body: JSON.stringify(obj)});
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// How a call settled: the received value as JSON text and its type, or the rejection text.
const outcome = (promise) => promise.then(
  (value) => ({ok: true, json: JSON.stringify(value), type: typeof value}),
  (error) => ({ok: false, error: String(error)}));
// Calls the table's cases one after another.
async function runCases(cases) {
  const results = {};
  for (const c of cases) results[c.name] = await outcome(invoke(c.cmd, c.args));
  return results;
}
// Invokes calls that must never settle; `settled` fills in if one does.
function invokeNeverSettling(names) {
  const settled = [];
  for (const name of names) {
    invoke(name, {}).then((v) => settled.push([name, 'resolved', v]),
                          (e) => settled.push([name, 'rejected', String(e)]));
  }
  return settled;
}
window.addEventListener('error', (e) => report({kind: 'page-error', message: String(e.message)}));
</script>
""" % {"early": json.dumps(EARLY_COMMANDS)}

# For pages that post to the native handler themselves: post() hands a message straight to
# the native handler and keeps the answer its reply brings, and a frame of the page's own from
# the isolation address seals calls for it.
SEAL_LIB = """
const waitFor = async (test) => { while (!test()) await sleep(20); return test(); };
const native = window.webkit.messageHandlers.casement;
const answers = {};
// Bytes in groups of eight characters: seven bytes' low bits, then their high bits.
function bytesOf(text) {
  const out = [];
  for (let i = 0; i < text.length; i += 8) {
    const group = text.slice(i, i + 8);
    const high = group.charCodeAt(group.length - 1);
    for (let k = 0; k + 1 < group.length; k++) out.push(group.charCodeAt(k) | ((high >> k & 1) << 7));
  }
  return out;
}
// The reply's text: "j" JSON, "b" bytes, "e" a rejection; none when refused.
function decodeAnswer(a) {
  if (a[0] === 'j') return JSON.parse(a.slice(1));
  if (a[0] === 'b') return bytesOf(a.slice(1));
  return a.slice(1);
}
// Posts `msg`; an answer is kept under `tag` (rejections under `tag (rejected)`).
function post(msg, tag) {
  let reply;
  try { reply = native.postMessage(msg); } catch (e) { return Promise.reject(e); }
  return reply.then((a) => {
    if (a === undefined) return;
    const key = typeof a === 'string' && a[0] === 'e' ? tag + ' (rejected)' : tag;
    (answers[key] = answers[key] || []).push(typeof a === 'string' ? decodeAnswer(a) : a);
  });
}
// A sealed call as the shell's page script hands it on: nonce and ciphertext in Base64.
const wire = (m) => JSON.stringify({cmd: m.cmd, callback: m.callback, error: m.error,
  options: m.options, payload: {nonce: m.payload.nonce.toBase64(),
  payload: m.payload.payload.toBase64(), contentType: m.payload.contentType}});
// Flips one bit of byte `i` (negative: from the end) of a Base64 text.
const flip = (text, i) => {
  const b = Uint8Array.fromBase64(text);
  b[(i + b.length) % b.length] ^= 1;
  return b.toBase64();
};
let own = null;
const sealedPosts = [];
let nextId = 1;
async function openOwnFrame() {
  const shellFrame = await waitFor(() => document.querySelector('iframe[data-casement-isolation]'));
  let ready = false;
  window.addEventListener('message', (e) => {
    if (own === null || e.source !== own.contentWindow) return;
    if (e.data === '__CASEMENT_ISOLATION_READY__') ready = true; else sealedPosts.push(e.data);
  });
  own = document.createElement('iframe');
  own.setAttribute('sandbox', 'allow-scripts');
  own.style.display = 'none';
  own.src = shellFrame.src;
  (await waitFor(() => document.body)).appendChild(own);
  await waitFor(() => ready);
}
// A real sealed call, as the shell's page script hands it to the native side.
async function seal(cmd, args) {
  const n = sealedPosts.length;
  own.contentWindow.postMessage(
      {cmd: cmd, callback: nextId++, error: nextId++, payload: args}, '*');
  await waitFor(() => sealedPosts.length > n);
  return wire(sealedPosts[n]);
}
const changed = (text, change) => { const m = JSON.parse(text); change(m); return JSON.stringify(m); };
"""

BLOCKED_WARNING = "[IPC Isolation] Blocked unauthorized command:"


def page(body_script, **values):
    """The page: the prelude, then `body_script` with `values` as JSON constants."""
    consts = "".join(f"const {k} = {json.dumps(v)};\n" for k, v in values.items())
    return PRELUDE + "<title>ipc test page</title>\n<script>\n" + consts + body_script + \
        "\n</script>\n<p>IPC road test page</p>\n"


class StatusServer:
    """A backend on loopback whose /health answers the statuses of `statuses` in turn (the
    last one from then on) and records every request path."""

    def __init__(self, statuses):
        self.statuses = list(statuses)
        self.paths = []
        server = self
        lock = threading.Lock()

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, fmt, *args):
                pass

            def do_GET(self):
                with lock:
                    server.paths.append(self.path)
                    n = len(server.paths)
                status = server.statuses[min(n, len(server.statuses)) - 1]
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def build_setting(name, default):
    """A CMake cache value of the build the program under test comes from."""
    binary = os.environ.get("QUILLMOOR_BIN", "")
    folder = os.path.dirname(os.path.abspath(binary)) if binary else ""
    while folder and folder != os.path.dirname(folder):
        cache = os.path.join(folder, "CMakeCache.txt")
        if os.path.exists(cache):
            with open(cache, encoding="utf-8") as f:
                for line in f:
                    if line.startswith(name + ":"):
                        return line.split("=", 1)[1].strip()
            break
        folder = os.path.dirname(folder)
    return default
