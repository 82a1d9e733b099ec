#!/usr/bin/env python3
"""Start-up benchmark: time from process start to the page's load event, and peak memory
of the whole process tree (UI, web and network processes), for QuillMoor and for a bare
WebKitGTK program set up like it (bare_webkit) opening the same page, run by run
interleaved, each run with fresh private HOME and XDG folders.

Usage: startup_bench.py QUILLMOOR_BIN BARE_WEBKIT_BIN [--runs N] [--baseline OTHER_QUILLMOOR_BIN]
Run it under an X server (xvfb-run -a). QuillMoor must be a development build, since it
loads the development address http://localhost:3000/index.html, which this script serves.

Times (all from process start): "navigation start" is when the page's navigation began,
"DOMContentLoaded" when its document was parsed; "load" is the page's own clock at its load
event (performance.timeOrigin + now(), the wall clock the script also reads just before
starting the process), so the report's trip back is not counted; "seen" is when the report
reached this script (for QuillMoor after its first call's answer, see below).
"First reply": QuillMoor's page calls `get_backend_url` at its load event; the time from the
load event until the answer is in the page.
Steps: a build configured with -DQUILLMOOR_STARTUP_MARKS=ON writes a time stamp at each step
of its start-up, and the bare program at the steps it shares; the script then prints each
step's median time from process start (a build without them prints none).
Ratios: the medians' ratio, and the median of each round's own ratio (a round runs every
program once, one after another, so its programs share the machine's state then).
Memory: "tree peak PSS" is the largest sum of PSS over the process tree, sampled every
20 ms until 0.5 s after the load; "UI peak PSS" the UI process's alone.
"""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from bench_common import (DEV_URL, PeakSampler, PrivateHome, drain, interleaved,  # noqa: E402
                          launch, stop_tree)
from harness import REPORT_JS, PageServer  # noqa: E402

PAGE = REPORT_JS + """
<title>bench</title>
<script>
addEventListener('load', () => {
  const nav = performance.getEntriesByType('navigation')[0];
  const loaded = performance.timeOrigin + performance.now();
  const done = (replied) => report({kind: 'loaded', at: loaded, replied: replied,
      origin: performance.timeOrigin, dcl: performance.timeOrigin + nav.domContentLoadedEventStart});
  // The program's first call, made at the load event: when its answer is in.
  const shell = window.__CASEMENT__;
  if (!shell) return done(null);
  shell.core.invoke('get_backend_url').then(
      () => done(performance.timeOrigin + performance.now()), () => done(null));
});
</script>
<p>benchmark page</p>
"""


def read_marks(path, wall_start):
    """Start-up steps in the order first written, each as seconds from process start."""
    marks = {}
    try:
        with open(path) as f:
            for line in f:
                step, _, at = line.rstrip("\n").rpartition(" ")
                marks.setdefault(step, int(at) / 1e6 - wall_start)
    except OSError:
        pass
    return marks


def run_once(cmd, server):
    drain(server)
    with PrivateHome() as home:
        marks_path = os.path.join(home.home, "startup-marks")
        home.env["CASEMENT_STARTUP_MARKS"] = marks_path
        wall_start = time.time()
        start = time.monotonic()
        proc = launch(cmd, home.env)
        sampler = PeakSampler(proc.pid)
        try:
            report = server.wait_report(lambda r: r.get("kind") == "loaded", timeout=120)
            seen = time.monotonic() - start
            # Memory a moment after the load, while the page settles.
            time.sleep(0.5)
        finally:
            sampler.stop()
            stop_tree(proc)
        marks = read_marks(marks_path, wall_start)
    return {"load": report["at"] / 1000.0 - wall_start,
            "navigation": report["origin"] / 1000.0 - wall_start,
            "dcl": report["dcl"] / 1000.0 - wall_start, "seen": seen,
            "first_reply": (report["replied"] - report["at"]) / 1000.0
            if report.get("replied") is not None else None,
            "tree_pss": sampler.tree_peak, "ui_pss": sampler.ui_peak,
            "marks": marks}


COLUMNS = [("load", "load median ms", 1000), ("navigation", "navigation start ms", 1000),
           ("dcl", "DOMContentLoaded ms", 1000), ("seen", "seen median ms", 1000),
           ("tree_pss", "tree peak PSS MiB", 1 / 1024), ("ui_pss", "UI peak PSS MiB", 1 / 1024)]


def print_steps(results):
    """Medians of the start-up marks, for each program the time from process start and the
    time since its previous step (medians of each run's own difference), the page's
    navigation start last."""
    order = {}
    for name, runs in results.items():
        order[name] = []
        for r in runs:
            order[name].extend(s for s in r["marks"] if s not in order[name])
        order[name].append("navigation start")
    steps = []
    for name in results:
        steps.extend(s for s in order[name] if s not in steps)
    if len(steps) == 1:
        return
    names = list(results)
    print("| step, ms (medians) | " + " | ".join(f"{n} from start | {n} since previous"
                                                 for n in names) + " |")
    print("|---|" + "---:|---:|" * len(names))

    def at(r, step):
        return r["navigation"] if step == "navigation start" else r["marks"].get(step)

    for step in steps:
        cells = []
        for name in names:
            if step not in order[name]:
                cells += ["", ""]
                continue
            prev = order[name][order[name].index(step) - 1] if order[name].index(step) else None
            times = [at(r, step) for r in results[name] if at(r, step) is not None]
            gaps = [at(r, step) - at(r, prev) for r in results[name]
                    if prev and at(r, step) is not None and at(r, prev) is not None]
            cells.append(f"{statistics.median(times) * 1000:.1f}" if times else "")
            cells.append(f"{statistics.median(gaps) * 1000:.1f}" if gaps else "")
        print(f"| {step} | " + " | ".join(cells) + " |")


def summarise(results):
    med = {name: {key: statistics.median(r[key] * scale for r in runs)
                  for key, _, scale in COLUMNS} for name, runs in results.items()}
    print("| program | " + " | ".join(title for _, title, _ in COLUMNS) + " | load min ms |")
    print("|---|" + "---:|" * (len(COLUMNS) + 1))
    for name, m in med.items():
        low = min(r["load"] for r in results[name]) * 1000
        print(f"| {name} | " + " | ".join(f"{m[key]:.1f}" for key, _, _ in COLUMNS) +
              f" | {low:.1f} |")
    replies = [r["first_reply"] * 1000 for r in results["quillmoor"] if r["first_reply"] is not None]
    if replies:
        print(f"quillmoor first reply after the load event: median {statistics.median(replies):.1f} ms, "
              f"max {max(replies):.1f} ms over {len(replies)} runs")
    print_steps(results)
    for other in ("bare", "quillmoor baseline"):
        if other not in med:
            continue
        q, b = med["quillmoor"], med[other]
        print(f"quillmoor / {other} (medians): " +
              ", ".join(f"{title.rsplit(' ', 1)[0]} {q[key] / b[key]:.3f}"
                        for key, title, _ in COLUMNS))
        # Each round's own ratio: the programs of one round share the machine's state then.
        paired = {key: statistics.median(a[key] / o[key] for a, o in
                                         zip(results["quillmoor"], results[other]))
                  for key in ("navigation", "load")}
        print(f"quillmoor / {other} (median of each round's ratio): "
              f"navigation start {paired['navigation']:.3f}, load {paired['load']:.3f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("quillmoor")
    ap.add_argument("bare")
    ap.add_argument("--runs", type=int, default=12)
    ap.add_argument("--baseline", help="another build of the program, run interleaved with it")
    args = ap.parse_args()

    bus = os.environ.get("DBUS_SESSION_BUS_ADDRESS")
    print(f"session bus: {bus if bus else 'none (DBUS_SESSION_BUS_ADDRESS unset)'}")
    server = PageServer({"/index.html": PAGE})
    commands = {"quillmoor": [os.path.abspath(args.quillmoor)],
                "bare": [os.path.abspath(args.bare), DEV_URL]}
    if args.baseline:
        commands["quillmoor baseline"] = [os.path.abspath(args.baseline)]
    results = {name: [] for name in commands}
    try:
        # One discarded run each warms the file cache.
        for cmd in commands.values():
            run_once(cmd, server)
        for _, name in interleaved(commands, args.runs):
            results[name].append(run_once(commands[name], server))
    finally:
        server.close()
    for name, runs in results.items():
        print(name, "load ms:", " ".join(f"{r['load'] * 1000:.0f}" for r in runs))
        print(name, "navigation start ms:",
              " ".join(f"{r['navigation'] * 1000:.0f}" for r in runs))
    summarise(results)


if __name__ == "__main__":
    main()
