"""read_dropped_file of files that are not regular files, from the real page in the real window:
each is answered at once with a rejection, however many are made, and takes no worker from the
reads that follow; then a large file arrives whole. Files larger than a part come in parts that
the page asks for in turn, and two such reads at once each get their own file."""
import os

from harness import E2ETestCase
from ipc_page import page

FIFO_READS = 20

READS_PAGE = """
const within = (promise, ms) => Promise.race([
  outcome(promise), sleep(ms).then(() => ({ok: false, error: 'no answer'}))]);
(async () => {
  // One at a time, each a message of its own, as reads of dropped files come.
  const fifo = [];
  for (let i = 0; i < FIFO_READS; i++) {
    fifo.push(await within(invoke('read_dropped_file', {path: FIFO}), 5000));
  }
  const after = await within(invoke('read_dropped_file', {path: SMALL}), 5000);
  const zero = await within(invoke('read_dropped_file', {path: '/dev/zero'}), 5000);
  // Made together, so they travel in one batch.
  const together = await Promise.all([FIFO, SMALL].map(
    (path) => within(invoke('read_dropped_file', {path: path}), 5000)));
  const big = await within(invoke('read_dropped_file', {path: BIG}), 60000);
  const bigOk = big.ok && (() => {
    const list = JSON.parse(big.json);
    return list.length === BIG_SIZE && list.every((v, i) => v === (i * 7 + (i >> 9)) % 256);
  })();
  report({kind: 'reads', fifo: fifo, after: after, zero: zero, together: together,
          big: bigOk || big.error || 'wrong bytes'});
})();
"""


PARTS_PAGE = """
const check = (list, size, seed) => Array.isArray(list) && list.length === size &&
    list.every((v, i) => v === (i * seed + (i >> 11)) % 256);
(async () => {
  // Two reads at once, each its own message: their parts are asked for interleaved.
  const first = invoke('read_dropped_file', {path: A});
  await sleep(0);
  const second = invoke('read_dropped_file', {path: B});
  const [a, b] = await Promise.all([outcome(first.then((l) => check(l, A_SIZE, 7))),
                                    outcome(second.then((l) => check(l, B_SIZE, 13)))]);
  // A part asked for under a name never given is refused with a reason, not left unanswered.
  let stray;
  try {
    stray = await window.webkit.messageHandlers.casement.postMessage('{"part":"nope"}');
  } catch (error) {
    stray = 'threw ' + error;
  }
  report({kind: 'parts', a: a, b: b, stray: stray});
})();
"""


class ReadDroppedFileTest(E2ETestCase):
    def test_files_larger_than_a_part_come_whole_through_their_parts(self):
        part = 7 * 3 * 128 * 1024
        files = {}
        for name, size, seed in (("A", 2 * part + 3, 7), ("B", 3 * part, 13)):
            path = os.path.join(self.home, name + ".bin")
            with open(path, "wb") as f:
                f.write(bytes((i * seed + (i >> 11)) % 256 for i in range(size)))
            files[name] = path
            files[name + "_SIZE"] = size
        server = self.serve({"/index.html": page(PARTS_PAGE, **files)})
        app = self.launch()
        got = server.wait_report(lambda r: r.get("kind") == "parts", timeout=240)
        whole = {"ok": True, "json": "true", "type": "boolean"}
        self.assertEqual(got["a"], whole)
        self.assertEqual(got["b"], whole)
        self.assertEqual(got["stray"], "ethe byte list's remaining parts are no longer kept")
        self.assertIsNone(app.proc.poll())


    def test_files_that_are_not_regular_are_refused_at_once(self):
        fifo = os.path.join(self.home, "a fifo")
        os.mkfifo(fifo)
        small = os.path.join(self.home, "small.bin")
        with open(small, "wb") as f:
            f.write(bytes([65, 66, 10]))
        big = os.path.join(self.home, "big.bin")
        big_size = 3 * 1024 * 1024 + 5
        with open(big, "wb") as f:
            f.write(bytes((i * 7 + (i >> 9)) % 256 for i in range(big_size)))

        server = self.serve({"/index.html": page(READS_PAGE, FIFO_READS=FIFO_READS, FIFO=fifo,
                                                 SMALL=small, BIG=big, BIG_SIZE=big_size)})
        app = self.launch()
        got = server.wait_report(lambda r: r.get("kind") == "reads", timeout=240)

        refused = {"ok": False, "error": f"Failed to read {fifo}: Invalid argument (os error 22)"}
        self.assertEqual(got["fifo"], [refused] * FIFO_READS)
        three = {"ok": True, "json": "[65,66,10]", "type": "object"}
        self.assertEqual(got["after"], three)
        self.assertEqual(got["zero"],
                         {"ok": False, "error": "Failed to read /dev/zero: Invalid argument (os error 22)"})
        self.assertEqual(got["together"], [refused, three])
        self.assertIs(got["big"], True)
        self.assertIsNone(app.proc.poll())
