"""The file-system plug-in from the page in the real window: writes made together all land
whole, and the web engine's own stores lie out of the page's reach while the page's local
storage and IndexedDB are kept, across restarts and from where older builds kept them."""
import os
import shutil

from harness import E2ETestCase
from ipc_page import page

APP = "com.quillmoor.app"

APPENDS_PAGE = """
(async () => {
  const file = '$APPDATA/appends.txt';
  const lines = Array.from({length: 24}, (_, i) => `line ${i}\\n`);
  const appends = await Promise.all(lines.map((line) => outcome(invoke('plugin:fs|write_text_file',
      {path: file, data: line, options: {append: true}}))));
  // An append and a replace made together, over a file whose old content takes a while to copy.
  const races = [];
  for (let round = 0; round < ROUNDS; round++) {
    const path = `$APPDATA/race-${round}.txt`;
    const old = await outcome(invoke('plugin:fs|write_text_file', {path: path, data: OLD}));
    races.push([old].concat(await Promise.all([
      outcome(invoke('plugin:fs|write_text_file', {path: path, data: 'APPENDED\\n', options: {append: true}})),
      outcome(invoke('plugin:fs|write_text_file', {path: path, data: 'REPLACED\\n'})),
    ])));
  }
  report({kind: 'written', appends: appends, races: races});
})();
"""

# Stores a value in local storage and in IndexedDB, or reads both back; then tries the
# engine's files from the page, and ends the program.
STORES_LIB = """
const openDb = () => new Promise((resolve, reject) => {
  const request = indexedDB.open('quillmoor-e2e', 1);
  request.onupgradeneeded = () => request.result.createObjectStore('kv');
  request.onsuccess = () => resolve(request.result);
  request.onerror = () => reject(request.error);
});
async function idbPut(key, value) {
  const db = await openDb();
  await new Promise((resolve, reject) => {
    const t = db.transaction('kv', 'readwrite');
    t.objectStore('kv').put(value, key);
    t.oncomplete = resolve;
    t.onerror = () => reject(t.error);
  });
  db.close();
}
async function idbGet(key) {
  const db = await openDb();
  const value = await new Promise((resolve, reject) => {
    const q = db.transaction('kv').objectStore('kv').get(key);
    q.onsuccess = () => resolve(q.result);
    q.onerror = () => reject(q.error);
  });
  db.close();
  return value === undefined ? null : value;
}
(async () => {
  const seen = {local: localStorage.getItem('kept'), idb: await idbGet('kept').catch(String)};
  if (STORE !== null) {
    localStorage.setItem('kept', STORE);
    await idbPut('kept', STORE);
  }
  const reads = {};
  for (const path of READS) reads[path] = await outcome(invoke('plugin:fs|read_file', {path: path}));
  const writes = {};
  for (const path of WRITES)
    writes[path] = await outcome(invoke('plugin:fs|write_text_file', {path: path, data: 'page'}));
  // Local storage reaches its database a moment after it is set.
  await sleep(2000);
  await report({kind: 'stores', seen: seen, reads: reads, writes: writes});
  await invoke('plugin:process|exit', {code: 0});
})();
"""


def files_under(folder):
    """Relative paths of the files under `folder`."""
    out = []
    for root, _, names in os.walk(folder):
        out += [os.path.relpath(os.path.join(root, n), folder) for n in names]
    return sorted(out)


class FsPluginTest(E2ETestCase):
    def appdata(self):
        return os.path.join(self.home, "data", APP)

    def test_appends_made_together_all_land_and_a_replace_stays_whole(self):
        os.makedirs(self.appdata())
        old = "old line\n" * (256 << 10)  # 2.25 MiB
        rounds = 4
        server = self.serve({"/index.html": page(APPENDS_PAGE, OLD=old, ROUNDS=rounds)})
        self.launch()
        got = server.wait_report(lambda r: r.get("kind") == "written", timeout=180)
        self.assertEqual(got["appends"], [{"ok": True, "json": "null", "type": "object"}] * 24)
        with open(os.path.join(self.appdata(), "appends.txt"), encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertEqual(sorted(lines), sorted(f"line {i}" for i in range(24)))
        for round_ in range(rounds):
            with self.subTest(round=round_):
                self.assertTrue(all(o["ok"] for o in got["races"][round_]), got["races"][round_])
                with open(os.path.join(self.appdata(), f"race-{round_}.txt"), encoding="utf-8") as f:
                    text = f.read()
                # The append before the replace, or after it: never the replace lost or a mix.
                self.assertTrue(text in ("REPLACED\n", "REPLACED\nAPPENDED\n"),
                                f"{len(text)} bytes: {text[:40]!r}...{text[-40:]!r}")
        leftovers = [n for n in os.listdir(self.appdata()) if ".tmp-" in n]
        self.assertEqual(leftovers, [])

    def run_page(self, store, reads=(), writes=()):
        server = self.serve({"/index.html": page(STORES_LIB, STORE=store, READS=list(reads),
                                                 WRITES=list(writes))})
        app = self.launch()
        got = server.wait_report(lambda r: r.get("kind") == "stores", timeout=180)
        self.assertEqual(app.wait(timeout=60), 0, app.stderr()[-3000:])
        server.close()
        self._servers.remove(server)
        return got

    def test_the_engine_stores_are_out_of_reach_and_kept_across_restarts_and_from_the_old_place(self):
        os.makedirs(self.appdata())
        data = os.path.join(self.home, "data", APP + "-webview")
        cache = os.path.join(self.home, "cache", APP + "-webview")
        old_cache = os.path.join(self.home, "cache", APP)

        first = self.run_page("kept value")
        self.assertEqual(first["seen"], {"local": None, "idb": None})
        engine_files = files_under(data)
        self.assertTrue(engine_files, f"nothing under {data}; the app's folder holds "
                                      f"{files_under(self.appdata())}")
        self.assertEqual(files_under(self.appdata()), [], "the engine wrote into $APPDATA")

        # Where an older build let the engine keep its stores: inside the application's folders.
        for new, old in ((data, self.appdata()), (cache, old_cache)):
            os.makedirs(old, exist_ok=True)
            if os.path.isdir(new):
                for name in os.listdir(new):
                    shutil.move(os.path.join(new, name), os.path.join(old, name))
                os.rmdir(new)
        moved_back = sorted(os.listdir(self.appdata()))

        engine_paths = [os.path.join(data, f) for f in engine_files]
        app_paths = ["$APPDATA/" + f for f in engine_files]
        second = self.run_page(None, reads=engine_paths + app_paths + [data],
                               writes=engine_paths[:3] + [data + "/new.txt"])
        self.assertEqual(second["seen"], {"local": "kept value", "idb": "kept value"})
        self.assertEqual(files_under(self.appdata()), [], "the old stores were not moved")
        self.assertEqual(sorted(set(moved_back) - set(os.listdir(data))), [])
        for path, got in list(second["reads"].items()) + list(second["writes"].items()):
            with self.subTest(path=path):
                self.assertFalse(got["ok"], got)
                if not path.startswith("$APPDATA/"):
                    self.assertEqual(got["error"], "forbidden path: " + path)
        self.assertFalse(os.path.exists(os.path.join(data, "new.txt")))

        # A plain restart: the values still there, and the stores are moved only once, so what
        # the page keeps in its folder under a store's name stays the page's.
        planted = [n for n in ("pcm", "serviceworkers", "itp") if n not in os.listdir(data)]
        for name in planted:
            with open(os.path.join(self.appdata(), name), "w", encoding="utf-8") as f:
                f.write("the page's own")
        third = self.run_page(None)
        self.assertEqual(third["seen"], {"local": "kept value", "idb": "kept value"})
        self.assertEqual(sorted(os.listdir(self.appdata())), sorted(planted))


if __name__ == "__main__":
    import unittest
    unittest.main()
