#!/usr/bin/env python3
"""Start-up benchmark: time from process start to the page's load event, and peak memory
of the whole process tree (UI, web and network processes), for QuillMoor and for a bare
WebKitGTK program opening the same page in a window of the same size, side by side.

Usage: startup_bench.py QUILLMOOR_BIN BARE_WEBKIT_BIN [--runs N]
Run it under an X server (xvfb-run -a). QuillMoor must be a development build, since it
loads the development address http://localhost:3000/index.html, which this script serves.

Times (all from process start): "navigation start" is when the page's navigation began,
"DOMContentLoaded" when its document was parsed; "load" is the page's own clock at its load event (performance.timeOrigin + now(),
the wall clock the script also reads just before starting the process), so the report's
trip back is not counted; "seen" is when the report reached this script.
Memory: "tree peak" is the largest sum of VmRSS over the process tree, sampled every 10 ms
until 0.5 s after the load; "sum HWM" adds up each process's own peak (VmHWM) at the end,
an upper bound of the tree peak; "UI HWM" is the UI process's peak alone.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import REPORT_JS, PageServer  # noqa: E402

DEV_URL = "http://localhost:3000/index.html"

PAGE = REPORT_JS + """
<title>bench</title>
<script>
addEventListener('load', () => {
  const nav = performance.getEntriesByType('navigation')[0];
  report({kind: 'loaded', at: performance.timeOrigin + performance.now(),
          origin: performance.timeOrigin, dcl: performance.timeOrigin + nav.domContentLoadedEventStart});
});
</script>
<p>benchmark page</p>
"""


def children_map():
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(entry))
        except (OSError, IndexError, ValueError):
            pass
    return children


def process_tree(pid):
    children, out, stack = children_map(), [], [pid]
    while stack:
        p = stack.pop()
        out.append(p)
        stack.extend(children.get(p, []))
    return out


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_kib(pid, field="VmRSS"):
    return sum(status_kib(p, field) for p in process_tree(pid))


def stop_tree(proc):
    """Kills the program and waits for its helper processes to go too."""
    tree = process_tree(proc.pid)
    proc.kill()
    proc.wait()
    deadline = time.monotonic() + 5
    for p in tree[1:]:
        while os.path.exists(f"/proc/{p}") and time.monotonic() < deadline:
            time.sleep(0.01)
        if os.path.exists(f"/proc/{p}"):
            try:
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass


def drain(server):
    while not server.reports.empty():
        server.reports.get_nowait()


def run_once(cmd, server, env):
    drain(server)
    peak = [0]
    done = threading.Event()
    wall_start = time.time()
    start = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            cwd=env["HOME"])

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], tree_kib(proc.pid))
            time.sleep(0.01)

    t = threading.Thread(target=sample, daemon=True)
    t.start()
    try:
        report = server.wait_report(lambda r: r.get("kind") == "loaded", timeout=120)
        seen = time.monotonic() - start
        load = report["at"] / 1000.0 - wall_start
        navigation = report["origin"] / 1000.0 - wall_start
        dcl = report["dcl"] / 1000.0 - wall_start
        # Memory a moment after the load, while the page settles.
        time.sleep(0.5)
        done.set()
        t.join()
        hwm_sum = tree_kib(proc.pid, "VmHWM")
        ui_hwm = status_kib(proc.pid, "VmHWM")
    finally:
        done.set()
        stop_tree(proc)
    return {"load": load, "navigation": navigation, "dcl": dcl, "seen": seen, "peak": peak[0], "hwm_sum": hwm_sum, "ui_hwm": ui_hwm}


def private_env(home):
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=os.path.join(home, "run"),
               XDG_STATE_HOME=os.path.join(home, "state"),
               XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_DATA_HOME=os.path.join(home, "data"))
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    env.setdefault("WEBKIT_DISABLE_COMPOSITING_MODE", "1")
    return env


def summarise(results):
    rows = []
    for name, runs in results.items():
        col = lambda key, scale: [r[key] * scale for r in runs]  # noqa: E731
        rows.append((name, statistics.median(col("load", 1000)), min(col("load", 1000)),
                     statistics.median(col("navigation", 1000)), statistics.median(col("dcl", 1000)),
                     statistics.median(col("seen", 1000)), statistics.median(col("peak", 1 / 1024)),
                     statistics.median(col("hwm_sum", 1 / 1024)),
                     statistics.median(col("ui_hwm", 1 / 1024))))
    print("| program | load median ms | load min ms | navigation start ms | DOMContentLoaded ms "
          "| seen median ms | tree peak RSS MiB | sum HWM MiB | UI HWM MiB |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        print(f"| {r[0]} | " + " | ".join(f"{x:.1f}" for x in r[1:]) + " |")
    q, b = rows[0], rows[1]
    print(f"quillmoor / bare (medians): load {q[1] / b[1]:.3f}, navigation start {q[3] / b[3]:.3f}, "
          f"DOMContentLoaded {q[4] / b[4]:.3f}, tree peak RSS {q[6] / b[6]:.3f}, "
          f"sum HWM {q[7] / b[7]:.3f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("quillmoor")
    ap.add_argument("bare")
    ap.add_argument("--runs", type=int, default=12)
    args = ap.parse_args()

    bus = os.environ.get("DBUS_SESSION_BUS_ADDRESS")
    print(f"session bus: {bus if bus else 'none (DBUS_SESSION_BUS_ADDRESS unset)'}")
    server = PageServer({"/index.html": PAGE})
    home = tempfile.mkdtemp(prefix="quillmoor-bench-")
    env = private_env(home)
    commands = {"quillmoor": [os.path.abspath(args.quillmoor)],
                "bare": [os.path.abspath(args.bare), DEV_URL]}
    results = {name: [] for name in commands}
    try:
        # One discarded run each warms the file cache.
        for cmd in commands.values():
            run_once(cmd, server, env)
        for i in range(args.runs):
            # Interleaved, alternating which goes first, so both see the same machine state.
            order = list(commands) if i % 2 == 0 else list(reversed(commands))
            for name in order:
                results[name].append(run_once(commands[name], server, env))
    finally:
        server.close()
        shutil.rmtree(home, ignore_errors=True)
    for name, runs in results.items():
        print(name, "load ms:", " ".join(f"{r['load'] * 1000:.0f}" for r in runs))
    summarise(results)


if __name__ == "__main__":
    main()
