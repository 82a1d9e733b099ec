"""Shortcut texts the page may send to the global-shortcut plug-in in the real program: a
number too large for any integer and a bare key are refused with their reasons, and the
program stays alive and answering."""
from harness import E2ETestCase
from ipc_page import page

OVERFLOW = "Control+F99999999999"

TEXTS_PAGE = page("""
(async () => {
  const results = {};
  results.register = await outcome(invoke('plugin:global-shortcut|register',
                                          {shortcuts: [OVERFLOW]}));
  results.unregister = await outcome(invoke('plugin:global-shortcut|unregister',
                                            {shortcuts: [OVERFLOW]}));
  results.isRegistered = await outcome(invoke('plugin:global-shortcut|is_registered',
                                              {shortcut: OVERFLOW}));
  results.bare = await outcome(invoke('plugin:global-shortcut|register', {shortcuts: ['a']}));
  results.after = await outcome(invoke('plugin:global-shortcut|is_registered',
                                       {shortcut: 'Ctrl+Shift+K'}));
  results.backend = await outcome(invoke('get_backend_url'));
  report({kind: 'texts', results: results});
})();
""", OVERFLOW=OVERFLOW)


class ShortcutTextsTest(E2ETestCase):
    def test_bad_shortcut_texts_are_refused_and_the_program_goes_on(self):
        server = self.serve({"/index.html": TEXTS_PAGE})
        app = self.launch()
        try:
            results = server.wait_report(lambda r: r.get("kind") == "texts")["results"]
        except AssertionError:
            self.fail(f"no answers; the program's exit status is {app.proc.poll()}: "
                      f"{app.stderr()[-3000:]}")
        overflow = ('invalid shortcut "Control+F99999999999": unknown key "F99999999999" '
                    '(function keys are F1 to F24)')
        for name in ("register", "unregister", "isRegistered"):
            self.assertEqual(results[name], {"ok": False, "error": overflow}, name)
        self.assertEqual(results["bare"], {
            "ok": False,
            "error": 'invalid shortcut "a": a key without a modifier would be taken from '
                     'every other program; only function keys and media keys may stand alone'})
        self.assertEqual(results["after"], {"ok": True, "json": "false", "type": "boolean"})
        self.assertEqual(results["backend"]["json"], '"http://localhost:8080"')
        self.assertIsNone(app.proc.poll(), app.stderr()[-3000:])
        self.assertNotIn("terminate called", app.stderr())
