"""read_dropped_file of files that are not regular files, from the real page in the real window:
each is answered at once with a rejection, however many are made, and takes no worker from the
reads that follow; then a large file arrives whole."""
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


class ReadDroppedFileTest(E2ETestCase):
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
