"""Runs the real program against a page served on the development address.

The program under test is a development build, so its window loads
http://localhost:3000/index.html; the harness serves that page and collects what the page
reports back with POST /report (JSON bodies).
"""
import json
import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEV_PORT = 3000
BIN = os.environ.get("QUILLMOOR_BIN", "")
X11PROBE = os.environ.get("X11PROBE_BIN", "")

# Lets pages report back to the harness: report({...}) posts JSON to /report.
REPORT_JS = """
<script>
window.report = (obj) => fetch('/report', {method: 'POST', body: JSON.stringify(obj)});
</script>
"""


class PageServer:
    """Serves `pages` (path -> HTML text, (content type, bytes), (status, content type, bytes),
    or a function of the request's path and query giving one of these or None) on
    127.0.0.1:3000 and queues reports."""

    def __init__(self, pages, port=DEV_PORT):
        self.pages = dict(pages)
        self.reports = queue.Queue()
        self.requests = []
        server = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, fmt, *args):
                pass

            def do_GET(self):
                server.requests.append(self.path)
                path = self.path.split("?")[0]
                body = server.pages.get(path)
                if callable(body):
                    body = body(self.path)
                if body is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                # A page is HTML text; anything else is given as (content type, bytes), with
                # the status first when it is not 200.
                status = 200
                if isinstance(body, tuple) and len(body) == 3:
                    status, body = body[0], body[1:]
                ctype, data = body if isinstance(body, tuple) else ("text/html; charset=utf-8",
                                                                    body.encode())
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                data = self.rfile.read(length)
                try:
                    server.reports.put(json.loads(data))
                except ValueError:
                    server.reports.put({"unparsable": data.decode(errors="replace")})
                self.send_response(204)
                self.end_headers()

        ThreadingHTTPServer.allow_reuse_address = True
        self.httpd = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def wait_report(self, predicate=lambda r: True, timeout=60):
        """The first report that satisfies `predicate`; others seen meanwhile are kept."""
        deadline = time.monotonic() + timeout
        skipped = []
        try:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no matching report within {timeout}s; saw {skipped}")
                try:
                    r = self.reports.get(timeout=left)
                except queue.Empty:
                    continue
                if predicate(r):
                    return r
                skipped.append(r)
        finally:
            for r in skipped:
                self.reports.put(r)


class Program:
    """One run of the program with private per-user folders."""

    def __init__(self, home, args=(), env=None, binary=None):
        self.home = home
        e = dict(os.environ)
        e.update({
            "HOME": home,
            "XDG_RUNTIME_DIR": os.path.join(home, "run"),
            "XDG_STATE_HOME": os.path.join(home, "state"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
        })
        os.makedirs(e["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        if env:
            e.update(env)
        self.stdout_path = os.path.join(home, f"stdout-{time.monotonic_ns()}.txt")
        self.stderr_path = self.stdout_path.replace("stdout", "stderr")
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([binary or BIN, *args], env=e, stdout=self._out, stderr=self._err,
                                     cwd=home)

    def stdout(self):
        with open(self.stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait(self, timeout=60):
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self._out.flush()
            self._err.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=30)
        self._out.close()
        self._err.close()

    def wait_for_stdout(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.stdout():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError(f"{text!r} not in stdout: {self.stdout()!r} / stderr: {self.stderr()[-4000:]!r}")


def x11_windows():
    """[(id, title, width, height, min_width, min_height, pid)] of the mapped titled windows."""
    out = subprocess.run([X11PROBE, "list"], capture_output=True, text=True, check=True).stdout
    rows = []
    for line in out.splitlines():
        wid, title, w, h, mw, mh, pid = line.split("\t")
        rows.append((int(wid), title, int(w), int(h), int(mw), int(mh), int(pid)))
    return rows


def x11_close(title, pid=None):
    """Asks the windows of that title (of process `pid` only, when given) to close."""
    args = [X11PROBE, "close", title] + ([str(pid)] if pid else [])
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    return int(out.strip() or 0)


class E2ETestCase(unittest.TestCase):
    """Gives each test a private home folder and cleans up programs and servers."""

    def setUp(self):
        if not BIN or not os.environ.get("DISPLAY"):
            self.skipTest("needs the program and an X display")
        self.home = tempfile.mkdtemp(prefix="quillmoor-e2e-")
        self._programs = []
        self._servers = []

    def tearDown(self):
        for p in self._programs:
            p.stop()
        for s in self._servers:
            s.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def serve(self, pages):
        s = PageServer(pages)
        self._servers.append(s)
        return s

    def launch(self, *args, env=None, binary=None):
        p = Program(self.home, args, env, binary)
        self._programs.append(p)
        return p
