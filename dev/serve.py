#!/usr/bin/env python3
"""Local stand-ins for the remote services, for development builds.

Serves the demo page at http://localhost:3000/ (the development address) and a small
backend at http://localhost:8080 (where the shell's commands look when
QUILLMOOR_BACKEND_URL is unset). The backend's unread counts and pre-key stock change every
ten seconds, so that a running background sync has something new to report at each tick.
"""
import argparse
import json
import os
import threading
import time
from functools import partial
from http.server import SimpleHTTPRequestHandler, BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page")
STARTED = time.monotonic()


def step():
    """Counts the backend's ten-second steps since it started."""
    return int((time.monotonic() - STARTED) // 10)


def channels():
    """Unread counts that grow and fall over time; "random" is quiet every other step."""
    n = step()
    return [
        {"id": "general", "name": "general", "unread_count": 1 + n % 5},
        {"id": "random", "name": "random", "unread_count": n % 2 * 3},
        {"id": "design", "name": "design", "unread_count": n % 3},
    ]


class PageHandler(SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def end_headers(self):
        # An edited page shows at the next load, not a cached copy.
        self.send_header("Cache-Control", "no-store")
        super().end_headers()


class BackendHandler(BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def _json(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/health":
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path == "/api/channels":
            self._json(200, channels())
        elif self.path.startswith("/api/keys/bundle/"):
            # Runs low (below 10) every fourth step.
            self._json(200, {"one_time_pre_key_count": 5 if step() % 4 == 3 else 42})
        else:
            self._json(404, {"error": "not found"})


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--page-port", type=int, default=3000)
    parser.add_argument("--backend-port", type=int, default=8080)
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()

    page = ThreadingHTTPServer((args.host, args.page_port), partial(PageHandler, directory=PAGE_DIR))
    backend = ThreadingHTTPServer((args.host, args.backend_port), BackendHandler)
    threading.Thread(target=backend.serve_forever, daemon=True).start()
    print(f"demo page on http://localhost:{args.page_port}/, backend on http://localhost:{args.backend_port}", flush=True)
    try:
        page.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
