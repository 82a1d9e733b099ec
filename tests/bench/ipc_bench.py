#!/usr/bin/env python3
"""IPC benchmarks, run in the real web view, the program and its bare baselines interleaved
run by run (each run a fresh process with fresh private HOME and XDG folders); the tables
give medians over the runs.

rate:    round trips per second of `get_backend_url` through the whole road (shell script,
         isolation frame, seal, script message handler, dispatcher, reply), next to a bare
         WebKitGTK page-to-native echo (bare_echo) driven by the same page logic, answered
         by an evaluated script ("bare script") or by the message's own reply ("bare
         reply"): sequential awaits, and pipelined with WINDOW calls in flight, each for a
         fixed time after a warm-up.
bigread: `read_dropped_file` of a file of random bytes (4, 16, 64 and 256 MiB by default): time
         until the page holds the plain array of numbers, next to bare_bytes, which serves
         the file's raw bytes as the message's reply ("bare reply", a string of one
         character per byte: a typed array does not survive a reply) or from a custom
         scheme ("bare scheme") and builds the same array in the page. Memory: the
         UI process's peak RSS (VmHWM), and the peak PSS of the UI process and of the whole
         process tree, sampled every 20 ms.

Usage: ipc_bench.py QUILLMOOR_BIN BARE_ECHO_BIN BARE_BYTES_BIN [--mode rate|bigread|all]
       [--runs N] [--seconds S] [--window W] [--sizes-mib 4,16,64,256] [--bigread-runs N]
       [--baseline OTHER_QUILLMOOR_BIN]
Run it under an X server (xvfb-run -a). QuillMoor must be a development build.
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from bench_common import (DEV_URL, PeakSampler, PrivateHome, drain, interleaved,  # noqa: E402
                          launch, status_kib, stop_tree)
from harness import REPORT_JS, PageServer  # noqa: E402

# One page for all programs: it uses the shell's invoke when there is one, else the bare
# handler in the form the URL's query names ("reply" or "script"; "scheme" for bytes).
TRANSPORT_JS = """
<script>
const BARE_FORM = location.search.slice(1);
function makeCall() {
  if (window.__CASEMENT__ && window.__CASEMENT__.core) {
    const invoke = window.__CASEMENT__.core.invoke;
    return {name: 'quillmoor', call: () => invoke('get_backend_url'),
            read: (path) => invoke('read_dropped_file', {path: path})};
  }
  const toArray = (buf) => {
    const u8 = new Uint8Array(buf);
    const arr = new Array(u8.length);
    for (let i = 0; i < u8.length; i++) arr[i] = u8[i];
    return arr;
  };
  const fromText = (text) => {
    const arr = new Array(text.length);
    for (let i = 0; i < text.length; i++) arr[i] = text.charCodeAt(i);
    return arr;
  };
  const read = BARE_FORM === 'scheme'
      ? async (path) => toArray(await (await fetch('bare-bytes://file/?' +
                                                   encodeURIComponent(path))).arrayBuffer())
      : async (path) => fromText(await window.webkit.messageHandlers.bytes.postMessage(path));
  if (!window.webkit.messageHandlers.echo) return {name: 'bare', read: read};
  const handler = window.webkit.messageHandlers.echo;
  if (BARE_FORM === 'reply') return {name: 'bare', call: () => handler.postMessage('')};
  const pending = new Map();
  let next = 1;
  window.__echo_reply = (id, value) => {
    const resolve = pending.get(id);
    pending.delete(id);
    if (resolve) resolve(value);
  };
  return {name: 'bare', call: () => new Promise((resolve) => {
    const id = next++;
    pending.set(id, resolve);
    handler.postMessage(String(id));
  })};
}
</script>
"""

RATE_PAGE = REPORT_JS + TRANSPORT_JS + """
<title>ipc bench</title>
<script>
const CONFIG = /*config*/;
async function sequential(call, ms) {
  let n = 0;
  const end = performance.now() + ms;
  while (performance.now() < end) { await call(); n++; }
  return n;
}
async function pipelined(call, ms, width) {
  let n = 0;
  const end = performance.now() + ms;
  async function lane() { while (performance.now() < end) { await call(); n++; } }
  const lanes = [];
  for (let i = 0; i < width; i++) lanes.push(lane());
  await Promise.all(lanes);
  return n;
}
addEventListener('load', async () => {
  try {
    const t = makeCall();
    const first = await t.call();
    if (first !== 'http://localhost:8080') throw new Error('unexpected reply ' + JSON.stringify(first));
    await sequential(t.call, CONFIG.warmupMs);
    await pipelined(t.call, CONFIG.warmupMs, CONFIG.window);
    let s0 = performance.now();
    const seq = await sequential(t.call, CONFIG.ms);
    const seqMs = performance.now() - s0;
    s0 = performance.now();
    const pipe = await pipelined(t.call, CONFIG.ms, CONFIG.window);
    const pipeMs = performance.now() - s0;
    report({kind: 'rate', program: t.name, seq: seq / seqMs * 1000, pipe: pipe / pipeMs * 1000});
  } catch (e) {
    report({kind: 'error', error: String(e)});
  }
});
</script>
"""

BIGREAD_PAGE = REPORT_JS + TRANSPORT_JS + """
<title>ipc bench</title>
<script>
const CONFIG = /*config*/;
addEventListener('load', async () => {
  try {
    const t = makeCall();
    if (t.call) await t.call();  // the bridge is up
    const t0 = performance.now();
    const bytes = await t.read(CONFIG.path);
    const ms = performance.now() - t0;
    const ok = Array.isArray(bytes) && bytes.length === CONFIG.size &&
        CONFIG.probes.every(([i, v]) => bytes[i] === v);
    report({kind: 'bigread', ms: ms, ok: ok, length: bytes.length});
  } catch (e) {
    report({kind: 'error', error: String(e)});
  }
});
</script>
"""


def page(template, config):
    return template.replace("/*config*/", json.dumps(config))


def run_page(server, cmd, kind, timeout, memory=True):
    """One run of `cmd` with fresh folders: its report of `kind` and, with `memory`, its
    memory peaks. The rate mode reports no memory and samples none: reading smaps every 20 ms
    takes the processes' memory-map locks and steals a core from the calls being timed."""
    drain(server)
    with PrivateHome() as home:
        proc = launch(cmd, home.env)
        sampler = PeakSampler(proc.pid) if memory else None
        try:
            r = server.wait_report(lambda r: r.get("kind") in (kind, "error"), timeout=timeout)
            if sampler:
                time.sleep(0.3)
                ui_hwm = status_kib(proc.pid, "VmHWM")
        finally:
            if sampler:
                sampler.stop()
            stop_tree(proc)
    if r["kind"] == "error":
        raise SystemExit(f"{cmd[0]}: page failed: {r['error']}")
    if sampler:
        r.update(ui_hwm=ui_hwm / 1024, ui_pss=sampler.ui_peak / 1024,
                 tree_pss=sampler.tree_peak / 1024)
    return r


def median_of(runs, key):
    return statistics.median(r[key] for r in runs)


def joined(runs, key):
    return " ".join(f"{r[key]:.0f}" for r in runs)


def bench_rate(args, server, programs):
    cfg = {"ms": args.seconds * 1000, "warmupMs": 500, "window": args.window}
    server.pages["/index.html"] = page(RATE_PAGE, cfg)
    commands = {"quillmoor": [programs["quillmoor"]],
                "bare script": [programs["bare_echo"], DEV_URL + "?script", "script"],
                "bare reply": [programs["bare_echo"], DEV_URL + "?reply", "reply"]}
    if args.baseline:
        commands["quillmoor baseline"] = [args.baseline]
    results = {name: [] for name in commands}
    for _, name in interleaved(commands, args.runs):
        results[name].append(run_page(server, commands[name], "rate", 60 + 4 * args.seconds,
                                       memory=False))
    print(f"get_backend_url vs bare echo: {args.runs} interleaved runs, {args.seconds:g} s "
          f"sequential then {args.seconds:g} s pipelined with {args.window} in flight each")
    print("| program | sequential round trips/s (median) | pipelined round trips/s (median) "
          "| runs seq | runs pipe |")
    print("|---|---:|---:|---|---|")
    med = {}
    for name, runs in results.items():
        med[name] = (median_of(runs, "seq"), median_of(runs, "pipe"))
        print(f"| {name} | {med[name][0]:.0f} | {med[name][1]:.0f} | "
              f"{joined(runs, 'seq')} | "
              f"{joined(runs, 'pipe')} |")
    q = med["quillmoor"]
    for bare in ("bare script", "bare reply"):
        b = med[bare]
        print(f"quillmoor / {bare}: sequential {q[0] / b[0]:.3f}, pipelined {q[1] / b[1]:.3f}")
    if args.baseline:
        b = med["quillmoor baseline"]
        print(f"quillmoor / baseline: sequential {q[0] / b[0]:.3f}, pipelined {q[1] / b[1]:.3f}")


def bench_bigread(args, server, programs, folder):
    commands = {"quillmoor": [programs["quillmoor"]],
                "bare reply": [programs["bare_bytes"], DEV_URL + "?reply", "reply"],
                "bare scheme": [programs["bare_bytes"], DEV_URL + "?scheme", "scheme"]}
    if args.baseline:
        commands["quillmoor baseline"] = [args.baseline]
    for mib in args.sizes_mib:
        size = mib * 1024 * 1024
        path = os.path.join(folder, f"dropped-{mib}.bin")
        data = os.urandom(size)
        with open(path, "wb") as f:
            f.write(data)
        probes = [[i, data[i]] for i in (0, 1, size // 3, size // 2, size - 2, size - 1)]
        del data
        server.pages["/index.html"] = page(BIGREAD_PAGE, {"path": path, "size": size,
                                                          "probes": probes})
        results = {name: [] for name in commands}
        for _, name in interleaved(commands, args.bigread_runs):
            r = run_page(server, commands[name], "bigread", 600)
            if not r["ok"]:
                raise SystemExit(f"{name}: the page's array is wrong ({r['length']} elements)")
            results[name].append(r)
        os.remove(path)
        print(f"read_dropped_file of {mib} MiB: {args.bigread_runs} interleaved runs, medians")
        print("| program | page holds the array after ms | UI VmHWM MiB | UI peak PSS MiB "
              "| tree peak PSS MiB | runs ms |")
        print("|---|---:|---:|---:|---:|---|")
        med = {}
        for name, runs in results.items():
            med[name] = {k: median_of(runs, k) for k in ("ms", "ui_hwm", "ui_pss", "tree_pss")}
            m = med[name]
            print(f"| {name} | {m['ms']:.0f} | {m['ui_hwm']:.0f} | {m['ui_pss']:.0f} "
                  f"| {m['tree_pss']:.0f} | {joined(runs, 'ms')} |")
        q = med["quillmoor"]
        others = ("bare reply", "bare scheme") + (("quillmoor baseline",) if args.baseline else ())
        for bare in others:
            b = med[bare]
            print(f"quillmoor / {bare} at {mib} MiB: time {q['ms'] / b['ms']:.2f}, "
                  f"UI VmHWM {q['ui_hwm'] / b['ui_hwm']:.2f}, tree peak PSS "
                  f"{q['tree_pss'] / b['tree_pss']:.2f}")
        sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("quillmoor")
    ap.add_argument("bare_echo")
    ap.add_argument("bare_bytes")
    ap.add_argument("--mode", choices=["rate", "bigread", "all"], default="all")
    ap.add_argument("--runs", type=int, default=10, help="interleaved runs of the rate mode")
    ap.add_argument("--baseline", help="another build of the program, run interleaved with it")
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--window", type=int, default=64)
    ap.add_argument("--sizes-mib", type=lambda s: [int(x) for x in s.split(",")],
                    default=[4, 16, 64, 256])
    ap.add_argument("--bigread-runs", type=int, default=10)
    args = ap.parse_args()

    programs = {"quillmoor": os.path.abspath(args.quillmoor),
                "bare_echo": os.path.abspath(args.bare_echo),
                "bare_bytes": os.path.abspath(args.bare_bytes)}
    server = PageServer({})
    folder = tempfile.mkdtemp(prefix="quillmoor-ipc-bench-")
    try:
        if args.mode in ("rate", "all"):
            bench_rate(args, server, programs)
            sys.stdout.flush()
        if args.mode in ("bigread", "all"):
            bench_bigread(args, server, programs, folder)
    finally:
        server.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
