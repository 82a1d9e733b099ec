"""The background service through the whole road: the page starts, queries, re-configures and
stops it, and its "quillmoor:bg-sync" and "quillmoor:unread-count" events reach a listener of
the page, in the order the native side sent them."""
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import E2ETestCase
from ipc_page import page

STOPPED = {"running": False, "last_sync_at": None, "messages_sent": 0, "errors": 0}
RUNNING = dict(STOPPED, running=True)

SYNC_PAGE = """
const seen = [];
const parsed = (p) => (typeof p === 'string' ? JSON.parse(p) : p);
const until = async (test) => { while (!test()) await sleep(50); };
const completes = () => seen.filter((e) => e.name === 'bg' && e.payload.event_type === 'sync_complete').length;
(async () => {
  await window.__CASEMENT__.event.listen('quillmoor:bg-sync',
      (e) => seen.push({name: 'bg', payload: parsed(e.payload)}));
  await window.__CASEMENT__.event.listen('quillmoor:unread-count',
      (e) => seen.push({name: 'unread', payload: parsed(e.payload)}));
  const steps = {};
  steps.before = await outcome(invoke('bg_service_status'));
  steps.start = await outcome(invoke('bg_service_start',
      {backendUrl: BACKEND, sessionCookie: 's1', userId: 'u', syncIntervalSecs: 10}));
  steps.running = await outcome(invoke('bg_service_status'));
  await until(() => completes() >= 1);
  steps.update = await outcome(invoke('bg_service_update_session',
      {backendUrl: BACKEND, sessionCookie: 's2', userId: 'u', enableNotifications: false}));
  await until(() => completes() >= 2);
  steps.stop = await outcome(invoke('bg_service_stop'));
  steps.after = await outcome(invoke('bg_service_status'));
  steps.bad = await outcome(invoke('bg_service_start', {backendUrl: BACKEND, sessionCookie: 's'}));
  report({kind: 'sync', steps: steps, seen: seen});
})();
"""


class Backend:
    """/health, /api/channels and the key bundle of user "u"; records paths and cookies."""

    def __init__(self):
        self.seen = []
        server = self
        lock = threading.Lock()
        answers = {
            "/health": (200, b""),
            "/api/channels": (200, json.dumps([
                {"id": "g", "name": "general", "unread_count": 2},
                {"id": "q", "name": "quiet", "unread_count": 0}]).encode()),
            "/api/keys/bundle/u": (200, b'{"one_time_pre_key_count":3}'),
        }

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, fmt, *args):
                pass

            def do_GET(self):
                with lock:
                    server.seen.append((self.path, self.headers.get("Cookie")))
                status, body = answers.get(self.path, (404, b""))
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class BackgroundSyncTest(E2ETestCase):
    def test_start_status_update_stop_and_events_in_a_page_listener(self):
        backend = Backend()
        self.addCleanup(backend.close)
        server = self.serve({"/index.html": page(SYNC_PAGE, BACKEND=backend.url)})
        program = self.launch()
        got = server.wait_report(lambda r: r.get("kind") == "sync", timeout=90)
        steps = got["steps"]
        self.assertEqual(json.loads(steps["before"]["json"]), STOPPED)
        self.assertEqual(steps["start"]["json"], "null")
        self.assertEqual(json.loads(steps["running"]["json"]), RUNNING)
        self.assertEqual(steps["update"]["json"], "null")
        self.assertEqual(steps["stop"]["json"], "null")
        self.assertEqual(json.loads(steps["after"]["json"]), STOPPED)
        self.assertEqual(steps["bad"]["error"],
                         "invalid args `userId` for command `bg_service_start`: "
                         "command bg_service_start missing required key userId")

        def bg(event_type, detail):
            return {"name": "bg", "payload": {"event_type": event_type, "detail": detail}}

        unread = {"name": "unread", "payload": {"total": 2, "channels": [
            {"channel_id": "g", "channel_name": "general", "unread_count": 2}]}}
        self.assertEqual(got["seen"], [
            unread,
            bg("new_messages", "2 new messages"),
            bg("keys_need_refresh", "Pre-keys running low"),
            bg("sync_complete", ""),
            # The update took effect at the next tick: notifications off.
            bg("keys_need_refresh", "Pre-keys running low"),
            bg("sync_complete", ""),
        ], program.stderr()[-3000:])
        self.assertEqual(backend.seen[:5], [
            ("/health", "session=s1"), ("/api/channels", "session=s1"),
            ("/api/keys/bundle/u", "session=s1"),
            ("/health", "session=s2"), ("/api/keys/bundle/u", "session=s2"),
        ])


if __name__ == "__main__":
    import unittest
    unittest.main()
