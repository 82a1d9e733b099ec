#!/usr/bin/env python3
"""IPC benchmarks, run in the real web view.

rate:  round trips per second of `get_backend_url` through the whole road (shell script,
       isolation frame, seal, script message handler, dispatcher, reply script), next to a
       bare WebKitGTK page-to-native echo (bare_echo) driven by the same page logic:
       sequential awaits, and pipelined with WINDOW calls in flight, each for a fixed time
       after a warm-up.
bigread: `read_dropped_file` of a 64 MiB file of random bytes: time until the page holds
       the 64Mi-element array, the UI process's peak memory (VmHWM) and the process tree's
       peak RSS.

Usage: ipc_bench.py QUILLMOOR_BIN BARE_ECHO_BIN [--mode rate|bigread|all] [--seconds S]
       [--window W] [--rounds N] [--size-mib M]
Run it under an X server (xvfb-run -a). QuillMoor must be a development build.
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
import subprocess

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import REPORT_JS, PageServer  # noqa: E402
from startup_bench import (DEV_URL, drain, private_env, status_kib, stop_tree,  # noqa: E402
                           tree_kib)

# One page for both programs: it uses the shell's invoke when there is one, else the bare
# echo handler. Both answer "http://localhost:8080".
TRANSPORT_JS = """
<script>
function makeCall() {
  if (window.__CASEMENT__ && window.__CASEMENT__.core) {
    const invoke = window.__CASEMENT__.core.invoke;
    return {name: 'quillmoor', call: () => invoke('get_backend_url'), invoke: invoke};
  }
  const pending = new Map();
  let next = 1;
  window.__echo_reply = (id, value) => {
    const resolve = pending.get(id);
    pending.delete(id);
    if (resolve) resolve(value);
  };
  const handler = window.webkit.messageHandlers.echo;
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
    const rounds = [];
    for (let r = 0; r < CONFIG.rounds; r++) {
      let s0 = performance.now();
      const seq = await sequential(t.call, CONFIG.ms);
      const seqMs = performance.now() - s0;
      s0 = performance.now();
      const pipe = await pipelined(t.call, CONFIG.ms, CONFIG.window);
      const pipeMs = performance.now() - s0;
      rounds.push({seq: seq / seqMs * 1000, pipe: pipe / pipeMs * 1000});
    }
    report({kind: 'rate', program: t.name, rounds: rounds});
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
    await t.call();  // the bridge is up
    const t0 = performance.now();
    const bytes = await t.invoke('read_dropped_file', {path: CONFIG.path});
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


def launch(cmd, env):
    return subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            cwd=env["HOME"])


def wait_result(server, proc, kind, timeout):
    r = server.wait_report(lambda r: r.get("kind") in (kind, "error"), timeout=timeout)
    if r["kind"] == "error":
        stop_tree(proc)
        raise SystemExit(f"page failed: {r['error']}")
    return r


def bench_rate(args, server, env, commands):
    cfg = {"ms": args.seconds * 1000, "warmupMs": 500, "window": args.window, "rounds": args.rounds}
    server.pages["/index.html"] = page(RATE_PAGE, cfg)
    results = {}
    for name, cmd in commands.items():
        drain(server)
        proc = launch(cmd, env)
        try:
            r = wait_result(server, proc, "rate", timeout=60 + 2 * args.seconds * args.rounds)
        finally:
            stop_tree(proc)
        results[name] = r["rounds"]
    print(f"get_backend_url vs bare echo: {args.rounds} rounds of {args.seconds:g} s each, "
          f"pipelined with {args.window} in flight")
    print("| program | sequential round trips/s (median) | pipelined round trips/s (median) | rounds seq | rounds pipe |")
    print("|---|---:|---:|---|---|")
    med = {}
    for name, rounds in results.items():
        seq = [r["seq"] for r in rounds]
        pipe = [r["pipe"] for r in rounds]
        med[name] = (statistics.median(seq), statistics.median(pipe))
        print(f"| {name} | {med[name][0]:.0f} | {med[name][1]:.0f} | "
              f"{' '.join(f'{x:.0f}' for x in seq)} | {' '.join(f'{x:.0f}' for x in pipe)} |")
    q, b = med["quillmoor"], med["bare"]
    print(f"quillmoor / bare: sequential {q[0] / b[0]:.3f}, pipelined {q[1] / b[1]:.3f}")


def bench_bigread(args, server, env, quillmoor):
    size = args.size_mib * 1024 * 1024
    path = os.path.join(env["HOME"], "dropped.bin")
    data = os.urandom(size)
    with open(path, "wb") as f:
        f.write(data)
    probes = [[i, data[i]] for i in (0, 1, size // 3, size // 2, size - 2, size - 1)]
    del data
    server.pages["/index.html"] = page(BIGREAD_PAGE, {"path": path, "size": size, "probes": probes})
    print(f"read_dropped_file of {args.size_mib} MiB")
    print("| run | page holds the array after ms | ok | UI VmHWM MiB | tree peak RSS MiB | sum HWM MiB |")
    print("|---|---:|---|---:|---:|---:|")
    for run in range(args.bigread_runs):
        drain(server)
        proc = launch(quillmoor, env)
        peak, done = [0], threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], tree_kib(proc.pid))
                time.sleep(0.02)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        try:
            r = wait_result(server, proc, "bigread", timeout=600)
            time.sleep(0.3)
            done.set()
            sampler.join()
            ui_hwm = status_kib(proc.pid, "VmHWM")
            hwm_sum = tree_kib(proc.pid, "VmHWM")
        finally:
            done.set()
            stop_tree(proc)
        print(f"| {run + 1} | {r['ms']:.0f} | {r['ok']} | {ui_hwm / 1024:.0f} | {peak[0] / 1024:.0f} "
              f"| {hwm_sum / 1024:.0f} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("quillmoor")
    ap.add_argument("bare_echo")
    ap.add_argument("--mode", choices=["rate", "bigread", "all"], default="all")
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--window", type=int, default=64)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--size-mib", type=int, default=64)
    ap.add_argument("--bigread-runs", type=int, default=3)
    args = ap.parse_args()

    server = PageServer({})
    home = tempfile.mkdtemp(prefix="quillmoor-ipc-bench-")
    env = private_env(home)
    commands = {"quillmoor": [os.path.abspath(args.quillmoor)],
                "bare": [os.path.abspath(args.bare_echo), DEV_URL]}
    try:
        if args.mode in ("rate", "all"):
            bench_rate(args, server, env, commands)
        if args.mode in ("bigread", "all"):
            bench_bigread(args, server, env, commands["quillmoor"])
    finally:
        server.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
