"""What the benchmarks share: private per-user folders for each run, the process tree of a
program (UI, web and network processes), its memory as proportional set size (PSS, which
counts a page shared by several processes once in all), and stopping it."""
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

DEV_URL = "http://localhost:3000/index.html"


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


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_pss_kib(pid):
    return sum(pss_kib(p) for p in process_tree(pid))


class PeakSampler:
    """Samples the tree's PSS and the UI process's PSS every `period` seconds until stopped;
    keeps the peaks (KiB)."""

    def __init__(self, pid, period=0.02):
        self.pid, self.period = pid, period
        self.tree_peak = 0
        self.ui_peak = 0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._done.is_set():
            tree = process_tree(self.pid)
            values = [pss_kib(p) for p in tree]
            if values:
                self.ui_peak = max(self.ui_peak, values[0])
                self.tree_peak = max(self.tree_peak, sum(values))
            time.sleep(self.period)

    def stop(self):
        self._done.set()
        self._thread.join()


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


class PrivateHome:
    """Fresh HOME and XDG folders for one run, removed afterwards."""

    def __enter__(self):
        self.home = tempfile.mkdtemp(prefix="quillmoor-bench-")
        self.env = dict(os.environ, HOME=self.home,
                        XDG_RUNTIME_DIR=os.path.join(self.home, "run"),
                        XDG_STATE_HOME=os.path.join(self.home, "state"),
                        XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                        XDG_CACHE_HOME=os.path.join(self.home, "cache"),
                        XDG_DATA_HOME=os.path.join(self.home, "data"))
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.env.setdefault("WEBKIT_DISABLE_COMPOSITING_MODE", "1")
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.home, ignore_errors=True)


def launch(cmd, env):
    return subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            cwd=env["HOME"])


def interleaved(names, runs):
    """(run, name) pairs: every run has each program once, alternating which goes first, so
    all see the same machine state."""
    for i in range(runs):
        order = list(names) if i % 2 == 0 else list(reversed(list(names)))
        for name in order:
            yield i, name
