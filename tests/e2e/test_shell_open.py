"""The shell plug-in's "open" through the whole road, with a stub default handler: a desktop
entry of the test's own, made the handler of the web, mail and telephone schemes in the
private per-user folders, that writes down each address it is started with."""
import os
import time

from harness import E2ETestCase
from ipc_page import page

SCHEMES = ["http", "https", "mailto", "tel", "file", "javascript"]

OPEN_PAGE = """
(async () => {
  const results = await runCases(CASES);
  // A link meant for a new window goes out through the same command.
  const link = document.createElement('a');
  link.href = 'https://example.com/from-a-link';
  link.target = '_blank';
  link.textContent = 'out';
  document.body.appendChild(link);
  link.click();
  report({kind: 'results', results: results});
})();
"""

CASES = [
    {"name": "https", "cmd": "plugin:shell|open", "args": {"path": "https://example.com/a?b=1"}},
    {"name": "mailto", "cmd": "plugin:shell|open", "args": {"path": "mailto:someone@example.com"}},
    {"name": "tel", "cmd": "plugin:shell|open", "args": {"path": "tel:+441234567890"}},
    {"name": "file", "cmd": "plugin:shell|open", "args": {"path": "file:///etc/passwd"}},
    {"name": "javascript", "cmd": "plugin:shell|open", "args": {"path": "javascript:alert(1)"}},
    {"name": "path", "cmd": "plugin:shell|open", "args": {"path": "/etc/passwd"}},
    {"name": "with", "cmd": "plugin:shell|open",
     "args": {"path": "https://example.com/", "with": "/bin/sh"}},
]

REFUSED = ("Refused to open the address: only http, https, mailto and tel addresses can be "
           "opened outside the program")


class ShellOpenTest(E2ETestCase):
    def install_stub_handler(self):
        opened = os.path.join(self.home, "opened.txt")
        script = os.path.join(self.home, "stub-handler.sh")
        with open(script, "w", encoding="utf-8") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
        os.chmod(script, 0o755)
        applications = os.path.join(self.home, "data", "applications")
        os.makedirs(applications, exist_ok=True)
        mime = "".join(f"x-scheme-handler/{s};" for s in SCHEMES)
        with open(os.path.join(applications, "quillmoor-stub-handler.desktop"), "w",
                  encoding="utf-8") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Stub handler\n"
                    f"Exec={script} %u\nMimeType={mime}\nNoDisplay=true\n")
        config = os.path.join(self.home, "config")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "mimeapps.list"), "w", encoding="utf-8") as f:
            f.write("[Default Applications]\n")
            for s in SCHEMES:
                f.write(f"x-scheme-handler/{s}=quillmoor-stub-handler.desktop\n")
        return opened

    def test_open_reaches_the_default_handler_for_allowed_schemes_only(self):
        opened = self.install_stub_handler()
        server = self.serve({"/index.html": page(OPEN_PAGE, CASES=CASES)})
        self.launch()
        got = server.wait_report(lambda r: r.get("kind") == "results", timeout=120)["results"]
        for name in ("https", "mailto", "tel"):
            self.assertEqual(got[name], {"ok": True, "json": "null", "type": "object"}, name)
        for name in ("file", "javascript", "path"):
            self.assertEqual(got[name], {"ok": False, "error": REFUSED}, name)
        self.assertEqual(got["with"], {"ok": False, "error": "Refused to open the address: the "
                                       "page cannot choose the program that opens it"})

        wanted = {"https://example.com/a?b=1", "mailto:someone@example.com", "tel:+441234567890",
                  "https://example.com/from-a-link"}
        deadline = time.monotonic() + 60
        seen = set()
        while time.monotonic() < deadline and seen != wanted:
            if os.path.exists(opened):
                with open(opened, encoding="utf-8") as f:
                    seen = set(f.read().split())
            time.sleep(0.2)
        self.assertEqual(seen, wanted)


if __name__ == "__main__":
    import unittest
    unittest.main()
