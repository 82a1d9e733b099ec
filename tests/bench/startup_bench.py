#!/usr/bin/env python3
"""Start-up benchmark: time from process start to the page's load event, and peak memory
of the whole process tree (UI, web and network processes), for QuillMoor and for a bare
WebKitGTK program opening the same page in a window of the same size, side by side.

Usage: startup_bench.py QUILLMOOR_BIN BARE_WEBKIT_BIN [--runs N]
Run it under an X server (xvfb-run -a). QuillMoor must be a development build.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from harness import REPORT_JS, PageServer  # noqa: E402

PAGE = REPORT_JS + """
<title>bench</title>
<script>addEventListener('load', () => report({kind: 'loaded'}));</script>
<p>benchmark page</p>
"""


def tree_rss_kib(pid):
    """Sum of VmRSS over the process and its descendants."""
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
    total, stack = 0, [pid]
    while stack:
        p = stack.pop()
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
        stack.extend(children.get(p, []))
    return total


def run_once(cmd, server, env):
    peak = [0]
    start = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], tree_rss_kib(proc.pid))
            time.sleep(0.02)

    t = threading.Thread(target=sample, daemon=True)
    t.start()
    server.wait_report(lambda r: r.get("kind") == "loaded", timeout=120)
    elapsed = time.monotonic() - start
    # Memory a moment after the load, while the page is settled.
    time.sleep(0.5)
    done.set()
    t.join()
    proc.kill()
    proc.wait()
    return elapsed, peak[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("quillmoor")
    ap.add_argument("bare")
    ap.add_argument("--runs", type=int, default=10)
    args = ap.parse_args()

    server = PageServer({"/index.html": PAGE})
    home = tempfile.mkdtemp(prefix="quillmoor-bench-")
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=os.path.join(home, "run"),
               XDG_STATE_HOME=os.path.join(home, "state"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_DATA_HOME=os.path.join(home, "data"))
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    env.setdefault("WEBKIT_DISABLE_COMPOSITING_MODE", "1")
    results = {"quillmoor": [], "bare": []}
    try:
        for _ in range(args.runs):
            # Interleaved, so both see the same machine state.
            results["quillmoor"].append(run_once([args.quillmoor], server, env))
            results["bare"].append(run_once([args.bare, "http://localhost:3000/index.html"], server, env))
    finally:
        server.close()
        shutil.rmtree(home, ignore_errors=True)

    print(f"{'program':<10} {'load median ms':>15} {'load min ms':>12} {'peak RSS median MiB':>20}")
    med = {}
    for name, rows in results.items():
        times = [r[0] * 1000 for r in rows]
        mem = [r[1] / 1024 for r in rows]
        med[name] = (statistics.median(times), statistics.median(mem))
        print(f"{name:<10} {med[name][0]:>15.1f} {min(times):>12.1f} {med[name][1]:>20.1f}")
    print(f"quillmoor / bare: time {med['quillmoor'][0] / med['bare'][0]:.3f}, "
          f"memory {med['quillmoor'][1] / med['bare'][1]:.3f}")


if __name__ == "__main__":
    main()
