"""Bad input posted straight to the native message handler: huge, malformed, deeply nested,
ill-typed. The program refuses all of it, keeps running, keeps answering later calls, and
answers nothing twice."""
from harness import E2ETestCase
from ipc_page import SEAL_LIB, page

BAD_INPUT = SEAL_LIB + """
(async () => {
  await openOwnFrame();
  const good = await seal('get_ws_url', {});
  const call = (fields) => JSON.stringify(Object.assign(
      {cmd: 'get_ws_url', callback: 1, error: 2}, fields));
  const sealedWith = (change) => changed(good, change);
  const deep = (n) => '['.repeat(n) + ']'.repeat(n);
  const deepObject = (n) => { let v = {}; for (let i = 0; i < n; i++) v = {v: v}; return v; };
  const bytes = (n, value) => new Array(n).fill(value);
  const b64 = (n, value) => new Uint8Array(n).fill(value).toBase64();
  const cases = [
    ['50 MB of text', () => 'x'.repeat(50 * 1000 * 1000)],
    ['50 MB command name', () => call({cmd: 'a'.repeat(50 * 1000 * 1000)})],
    ['50 MB of a real seal padded', () => good + ' '.repeat(50 * 1000 * 1000)],
    ['2 million bytes sealed', () => call({payload: {nonce: b64(12, 0), payload: b64(2000000, 255),
                                                      contentType: 'application/json'}})],
    ['2 million bytes as numbers', () => call({payload: {nonce: bytes(12, 0), payload: bytes(2000000, 255),
                                                          contentType: 'application/json'}})],
    ['empty text', () => ''],
    ['cut-off JSON', () => '{"cmd":"get_ws_url","callback":'],
    ['trailing garbage', () => good + 'x'],
    ['two messages in one', () => good + good],
    ['NUL byte', () => '\\u0000'],
    ['lone surrogate', () => call({cmd: '\\ud800'})],
    ['deeply nested text', () => deep(1000000)],
    ['deeply nested arguments', () => call({payload: JSON.parse(deep(5000))})],
    ['deeply nested object', () => deepObject(100000)],
    ['a number', () => 5],
    ['a huge number', () => 1e308],
    ['a boolean', () => true],
    ['null', () => null],
    ['an array', () => [1, 2, 3]],
    ['an empty object', () => ({})],
    ['the seal as an object', () => JSON.parse(good)],
    ['JSON null', () => 'null'],
    ['JSON string', () => '"get_ws_url"'],
    ['command a number', () => call({cmd: 5})],
    ['command null', () => call({cmd: null})],
    ['command empty', () => sealedWith((m) => { m.cmd = ''; })],
    ['callback negative', () => sealedWith((m) => { m.callback = -1; })],
    ['callback fraction', () => sealedWith((m) => { m.callback = 1.5; })],
    ['callback beyond 64 bits', () => sealedWith((m) => { m.callback = 1e30; })],
    ['callback text', () => sealedWith((m) => { m.callback = String(m.callback); })],
    ['no error id', () => sealedWith((m) => { delete m.error; })],
    ['payload text', () => call({payload: 'sealed'})],
    ['payload array', () => call({payload: [1, 2]})],
    ['content type a number', () => sealedWith((m) => { m.payload.contentType = 5; })],
    ['content type unknown', () => sealedWith((m) => { m.payload.contentType = 'text/plain'; })],
    ['nonce as numbers', () => sealedWith((m) => {
      m.payload.nonce = Array.from(Uint8Array.fromBase64(m.payload.nonce)); })],
    ['nonce off the alphabet', () => sealedWith((m) => { m.payload.nonce = '!' + m.payload.nonce.slice(1); })],
    ['nonce with a blank', () => sealedWith((m) => { m.payload.nonce = ' ' + m.payload.nonce.slice(1); })],
    ['nonce with padding inside', () => sealedWith((m) => { m.payload.nonce = '=' + m.payload.nonce.slice(1); })],
    ['nonce a number', () => sealedWith((m) => { m.payload.nonce = 1; })],
    ['nonce 11 bytes', () => sealedWith((m) => { m.payload.nonce = b64(11, 0); })],
    ['nonce 13 bytes', () => sealedWith((m) => { m.payload.nonce = b64(13, 0); })],
    ['nonce an object', () => sealedWith((m) => { m.payload.nonce = {}; })],
    ['ciphertext shorter than a tag', () => sealedWith((m) => { m.payload.payload = b64(15, 0); })],
    ['ciphertext empty', () => sealedWith((m) => { m.payload.payload = ''; })],
    ['ciphertext as numbers', () => sealedWith((m) => {
      m.payload.payload = Array.from(Uint8Array.fromBase64(m.payload.payload)); })],
  ];
  const failedToPost = [];
  const pending = new Set();
  const posts = [];
  for (const [name, make] of cases) {
    let posted;
    try { posted = post(make(), 'bad'); } catch (e) { posted = Promise.reject(e); }
    pending.add(name);
    posts.push(posted.then(() => pending.delete(name),
                           (e) => { pending.delete(name); failedToPost.push([name, String(e)]); }));
  }
  // Later calls are still answered: a real seal posted twice, and calls through the road.
  const first = post(good, 'good');
  const later = await Promise.all([
    outcome(invoke('get_ws_url')),
    outcome(invoke('whip_start', {port: 'x'})),
    outcome(invoke('get_backend_url', {filler: 'y'.repeat(1000000)})),
  ]);
  await Promise.all([first, post(good, 'good')]);
  // Messages are handled in order, so every case has been by now; a value too deep to pass
  // at all may leave its post neither sent nor settled.
  await Promise.race([Promise.all(posts), sleep(5000)]);
  for (const name of pending) failedToPost.push([name, 'never settled']);
  report({kind: 'done', answers: answers, later: later, failedToPost: failedToPost});
})();
"""


class IpcBadInputTest(E2ETestCase):
    def test_bad_messages_are_refused_and_the_program_keeps_answering(self):
        server = self.serve({"/index.html": page(BAD_INPUT)})
        app = self.launch(env={"QUILLMOOR_WS_URL": "ws://127.0.0.1:9/ws"})
        got = server.wait_report(lambda r: r.get("kind") in ("done", "page-error"), timeout=300)
        self.assertEqual(got["kind"], "done", got)
        # Only the untouched seal was answered, once per post; no bad message was.
        self.assertEqual(got["answers"], {"good": ["ws://127.0.0.1:9/ws", "ws://127.0.0.1:9/ws"]})
        self.assertEqual(got["later"][0], {"ok": True, "json": '"ws://127.0.0.1:9/ws"', "type": "string"})
        self.assertFalse(got["later"][1]["ok"])
        self.assertTrue(got["later"][1]["error"].startswith("invalid args `port` for command `whip_start`"),
                        got["later"][1])
        self.assertEqual(got["later"][2]["json"], '"http://localhost:8080"')
        # The page could hand every case over, except objects too deep to pass at all.
        self.assertLessEqual({name for name, _ in got["failedToPost"]}, {"deeply nested object"},
                             got["failedToPost"])
        self.assertIsNone(app.proc.poll(), app.stderr()[-4000:])
