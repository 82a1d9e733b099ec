"""The set-up hook in the real web view: the two page globals, the hardening of the page
(checked from inside it), microphone and camera without a prompt, a location request left to
the web view, and none of it surviving a reload."""
import os
import struct
import zlib

from harness import REPORT_JS, E2ETestCase

CONSOLE_LINE = "[QuillMoor] Anti-fingerprint protections active"


def tiny_png():
    """A 2x2 opaque red PNG."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    rows = b"".join(b"\x00" + b"\xff\x00\x00" * 2 for _ in range(2))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


# Waits for the set-up hook's scripts, then reports what the page sees. A same-origin frame
# keeps the unchanged interfaces (frames are not hardened), to compare against.
CHECKS = REPORT_JS + r"""
<title>hardening page</title>
<iframe id="plain" src="about:blank"></iframe>
<script>
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const settle = (p) => p.then((v) => ({ok: true, value: v}), (e) => ({ok: false, name: e && e.name,
  message: e && e.message}));
const attempt = (fn) => { try { return {ok: true, value: fn()}; } catch (e) { return {ok: false, name: e.name}; } };

async function hardened() {
  for (let i = 0; i < 600 && navigator.platform !== 'QuillMoor Desktop'; i++) await sleep(50);
  return navigator.platform === 'QuillMoor Desktop';
}

function canvasChecks(plain) {
  const original = plain.HTMLCanvasElement.prototype.toDataURL;
  const out = {};
  const c = document.createElement('canvas');
  c.width = 4; c.height = 3;
  const ctx = c.getContext('2d');
  ctx.fillStyle = 'rgb(10, 20, 30)';
  ctx.fillRect(0, 0, 4, 3);
  const before = original.call(c);
  const first = c.toDataURL();
  out.redAfterFirst = ctx.getImageData(3, 2, 1, 1).data[0];
  const second = c.toDataURL('image/png');
  out.redAfterSecond = ctx.getImageData(3, 2, 1, 1).data[0];
  out.firstDiffers = first !== before;
  out.secondIsBefore = second === before;
  out.firstIsOriginalOfChanged = (() => { c.toDataURL(); const now = original.call(c); c.toDataURL(); return now === first; })();

  const gl = document.createElement('canvas');
  const glContext = gl.getContext('webgl');
  out.webglCanvas = glContext ? original.call(gl) === gl.toDataURL() && gl.getContext('2d') === null : 'no webgl';

  const fresh = document.createElement('canvas');
  fresh.toDataURL();
  out.freshGot2d = fresh.getContext('webgl') === null && fresh.getContext('2d') !== null;
  return out;
}

async function taintedChecks(plain) {
  const img = new Image();
  img.src = 'http://127.0.0.1:3000/red.png';
  await new Promise((resolve) => { img.onload = resolve; img.onerror = resolve; });
  const c = document.createElement('canvas');
  c.width = 2; c.height = 2;
  c.getContext('2d').drawImage(img, 0, 0);
  return {loaded: img.naturalWidth === 2,
          hardened: attempt(() => c.toDataURL()),
          original: attempt(() => plain.HTMLCanvasElement.prototype.toDataURL.call(c))};
}

function webglChecks(plain, kind, Ctx) {
  const gl = document.createElement('canvas').getContext(kind);
  if (!gl) return 'unavailable';
  const previous = plain[Ctx].prototype.getParameter;
  return {vendor: gl.getParameter(0x9245), renderer: gl.getParameter(0x9246),
          version: gl.getParameter(gl.VERSION) === previous.call(gl, gl.VERSION),
          maxTexture: gl.getParameter(gl.MAX_TEXTURE_SIZE) === previous.call(gl, gl.MAX_TEXTURE_SIZE),
          viaPrototype: Object.getPrototypeOf(gl).getParameter === window[Ctx].prototype.getParameter};
}

function timeChecks(plain) {
  const options = {hour: 'numeric'};
  const withNew = new Intl.DateTimeFormat('en-US', options);
  const called = Intl.DateTimeFormat('en-US', {timeZone: 'Asia/Tokyo'});
  return {
    offsetNow: new Date().getTimezoneOffset(),
    offsetJanuary: new Date(2020, 0, 1).getTimezoneOffset(),
    plainOffset: new plain.Date(2020, 0, 1).getTimezoneOffset(),
    localHours: new Date(0).getHours(),
    noOptionsNew: new Intl.DateTimeFormat().resolvedOptions().timeZone,
    noOptionsCall: Intl.DateTimeFormat('en-US').resolvedOptions().timeZone,
    withOptionsNew: withNew.resolvedOptions().timeZone,
    withOptionsCall: called.resolvedOptions().timeZone,
    callerOptionsChanged: options.timeZone,
    instance: withNew instanceof Intl.DateTimeFormat && called instanceof Intl.DateTimeFormat,
    samePrototype: Intl.DateTimeFormat.prototype === plain.Intl.DateTimeFormat.prototype ||
                   Object.getPrototypeOf(withNew) === Intl.DateTimeFormat.prototype,
    noOtherProperty: Intl.DateTimeFormat.supportedLocalesOf === undefined,
    plainZone: new plain.Intl.DateTimeFormat().resolvedOptions().timeZone,
  };
}

function navigatorChecks() {
  navigator.hardwareConcurrency = 64;
  navigator.platform = 'Win32';
  const strictAssign = attempt(() => { 'use strict'; navigator.platform = 'Win32'; });
  const d = Object.getOwnPropertyDescriptor(navigator, 'platform');
  const h = Object.getOwnPropertyDescriptor(navigator, 'hardwareConcurrency');
  return {cores: navigator.hardwareConcurrency, platform: navigator.platform, strictAssign,
          platformDescriptor: [d.writable, d.enumerable, d.configurable],
          coresDescriptor: [h.writable, h.enumerable, h.configurable]};
}

async function mediaChecks(plain) {
  const audio = await settle(navigator.mediaDevices.getUserMedia({audio: true}));
  const video = await settle(navigator.mediaDevices.getUserMedia({video: true}));
  const devices = await navigator.mediaDevices.enumerateDevices();
  // The frame's own function on this page's device list: the list without the script.
  const listed = await plain.MediaDevices.prototype.enumerateDevices.call(navigator.mediaDevices);
  return {
    audio: audio.ok ? audio.value.getAudioTracks().length : audio,
    video: video.ok ? video.value.getVideoTracks().length : video,
    devices: devices.map((d) => ({keys: Object.keys(d), plain: Object.getPrototypeOf(d) === Object.prototype,
                                  deviceId: d.deviceId, kind: d.kind, label: d.label, groupId: d.groupId})),
    listed: listed.map((d) => ({deviceId: d.deviceId, kind: d.kind, label: d.label})),
  };
}

function geolocation() {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve({outcome: 'no answer'}), 20000);
    navigator.geolocation.getCurrentPosition(
        () => { clearTimeout(timer); resolve({outcome: 'granted'}); },
        (e) => { clearTimeout(timer); resolve({outcome: 'refused', code: e.code}); });
  });
}

addEventListener('load', async () => {
  if (sessionStorage.getItem('reloaded')) {
    report({kind: 'after-reload', backend: typeof window.__QUILLMOOR_BACKEND_URL__,
            ws: typeof window.__QUILLMOOR_WS_URL__, platform: navigator.platform,
            offsetNative: Date.prototype.getTimezoneOffset.toString().includes('[native code]'),
            toDataURLNative: HTMLCanvasElement.prototype.toDataURL.toString().includes('[native code]'),
            ownPlatform: Object.getOwnPropertyNames(navigator).includes('platform')});
    return;
  }
  const ready = await hardened();
  // Garbage to collect: the changes must outlive the engine's collections.
  for (let i = 0; i < 200; i++) new ArrayBuffer(1 << 20);
  await sleep(200);
  const plain = document.getElementById('plain').contentWindow;
  const result = {kind: 'checks', ready,
    backend: window.__QUILLMOOR_BACKEND_URL__, ws: window.__QUILLMOOR_WS_URL__,
    commandBackend: await window.__CASEMENT__.core.invoke('get_backend_url'),
    frameUnchanged: plain.navigator.platform !== 'QuillMoor Desktop',
    time: timeChecks(plain),
    canvas: canvasChecks(plain),
    tainted: await taintedChecks(plain),
    webgl1: webglChecks(plain, 'webgl', 'WebGLRenderingContext'),
    webgl2: webglChecks(plain, 'webgl2', 'WebGL2RenderingContext'),
    battery: 'getBattery' in navigator ? await settle(navigator.getBattery()) : 'absent',
    navigator: navigatorChecks(),
    media: await mediaChecks(plain),
    geolocation: await geolocation(),
  };
  await report(result);
  sessionStorage.setItem('reloaded', '1');
  location.reload();
});
</script>
"""


class PageHardeningTest(E2ETestCase):
    def run_checks(self, env):
        server = self.serve({"/index.html": CHECKS, "/red.png": ("image/png", tiny_png())})
        base_env = {"TZ": "Asia/Kolkata", "CASEMENT_MOCK_CAPTURE_DEVICES": "1"}
        base_env.update(env)
        app = self.launch(env=base_env)
        checks = server.wait_report(lambda r: r.get("kind") == "checks", timeout=120)
        after = server.wait_report(lambda r: r.get("kind") == "after-reload", timeout=120)
        # Nothing of a value ever runs as script.
        self.assertNotIn("ran", [q.get("kind") for q in list(server.reports.queue)])
        return app, checks, after

    def test_globals_hardening_media_and_reload(self):
        os.environ.pop("QUILLMOOR_BACKEND_URL", None)
        os.environ.pop("QUILLMOOR_WS_URL", None)
        app, r, after = self.run_checks({})
        self.assertTrue(r["ready"], r)

        # The production service in the page, the local backend from the command.
        self.assertRegex(r["backend"], r"^https://[^/]+$")
        self.assertEqual(r["ws"], "wss://" + r["backend"][len("https://"):] + "/ws")
        self.assertEqual(r["commandBackend"], "http://localhost:8080")
        self.assertTrue(r["frameUnchanged"])

        t = r["time"]
        self.assertEqual((t["offsetNow"], t["offsetJanuary"]), (0, 0))
        self.assertEqual(t["plainOffset"], -330, "the test's own zone is not UTC")
        self.assertEqual(t["localHours"], 5, "local-time methods are unchanged")
        for key in ("noOptionsNew", "noOptionsCall", "withOptionsNew", "withOptionsCall",
                    "callerOptionsChanged"):
            self.assertEqual(t[key], "UTC", key)
        self.assertIn(t["plainZone"], ("Asia/Kolkata", "Asia/Calcutta"))
        self.assertTrue(t["instance"] and t["samePrototype"] and t["noOtherProperty"], t)

        c = r["canvas"]
        self.assertEqual((c["redAfterFirst"], c["redAfterSecond"]), (11, 10))
        self.assertTrue(c["firstDiffers"] and c["secondIsBefore"] and c["firstIsOriginalOfChanged"], c)
        self.assertTrue(c["freshGot2d"], c)
        self.assertIn(c["webglCanvas"], (True, "no webgl"), c)

        tainted = r["tainted"]
        self.assertTrue(tainted["loaded"], tainted)
        self.assertEqual(tainted["hardened"], {"ok": False, "name": "SecurityError"})
        self.assertEqual(tainted["original"], tainted["hardened"])

        offered = 0
        for name in ("webgl1", "webgl2"):
            gl = r[name]
            if gl == "unavailable":
                continue
            offered += 1
            self.assertEqual((gl["vendor"], gl["renderer"]), ("QuillMoor", "QuillMoor GPU"), name)
            self.assertTrue(gl["version"] and gl["maxTexture"] and gl["viaPrototype"], gl)
        print(f"WebGL contexts offered under this display: {offered} of 2", flush=True)

        # This web view has no battery interface; it must not gain one.
        if r["battery"] != "absent":
            self.assertEqual(r["battery"], {"ok": False, "name": "NotAllowedError",
                                            "message": "Battery API blocked"})

        n = r["navigator"]
        self.assertEqual((n["cores"], n["platform"]), (4, "QuillMoor Desktop"))
        self.assertEqual(n["strictAssign"], {"ok": False, "name": "TypeError"})
        self.assertEqual(n["platformDescriptor"], [False, False, False])
        self.assertEqual(n["coresDescriptor"], [False, False, False])

        m = r["media"]
        self.assertEqual((m["audio"], m["video"]), (1, 1), m)
        stems = {"audioinput": "Microphone ", "videoinput": "Camera ", "audiooutput": "Speaker "}
        self.assertEqual(len(m["devices"]), len(m["listed"]))
        self.assertGreaterEqual({d["kind"] for d in m["devices"]}, {"audioinput", "videoinput"})
        for i, (d, listed) in enumerate(zip(m["devices"], m["listed"]), start=1):
            self.assertEqual(d["keys"], ["deviceId", "kind", "label", "groupId"])
            self.assertTrue(d["plain"])
            self.assertEqual((d["deviceId"], d["kind"]), (listed["deviceId"], listed["kind"]))
            self.assertEqual(d["label"], stems[d["kind"]] + str(i) if d["kind"] in stems
                             else listed["label"])
            self.assertEqual(d["groupId"], "")

        self.assertNotEqual(r["geolocation"]["outcome"], "granted", r["geolocation"])

        # A reload brings back the page's own interfaces, and nothing is applied again.
        self.assertEqual((after["backend"], after["ws"]), ("undefined", "undefined"))
        self.assertNotEqual(after["platform"], "QuillMoor Desktop")
        self.assertTrue(after["offsetNative"] and after["toDataURLNative"], after)
        self.assertFalse(after["ownPlatform"])
        app.wait_for_stdout("QuillMoor desktop initialized")
        # A development build writes the page console out; WebKit puts it on standard error.
        self.assertEqual(app.stderr().count(CONSOLE_LINE), 1, app.stderr()[-3000:])

    def test_values_arrive_as_exactly_their_text(self):
        backend = 'a"b\\c</script><script>report({kind:"ran"})</script>\u2028\u2029x\ny'
        ws = "'; report({kind: 'ran'}); '"
        app, r, _ = self.run_checks({"QUILLMOOR_BACKEND_URL": backend, "QUILLMOOR_WS_URL": ws})
        self.assertEqual(r["backend"], backend)
        self.assertEqual(r["ws"], ws)
        # The commands read the same variables.
        self.assertEqual(r["commandBackend"], backend)

    def test_empty_values_stay_empty(self):
        app, r, _ = self.run_checks({"QUILLMOOR_BACKEND_URL": "", "QUILLMOOR_WS_URL": ""})
        self.assertEqual((r["backend"], r["ws"]), ("", ""))
