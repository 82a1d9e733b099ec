"""`cmake --install` puts the program, its desktop entry, metainfo and icons in their
standard places, and both files pass the desktop's own validators."""
import configparser
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import BIN, E2ETestCase, x11_windows

APP_ID = "com.quillmoor.app"


def desktop_entry(path):
    parser = configparser.RawConfigParser()
    parser.optionxform = str
    parser.read(path, encoding="utf-8")
    return parser["Desktop Entry"]


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BIN:
            raise unittest.SkipTest("needs the built program")
        cls.prefix = tempfile.mkdtemp(prefix="quillmoor-install-")
        subprocess.run(["cmake", "--install", os.path.dirname(BIN), "--prefix", cls.prefix],
                       check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.prefix, *parts)

    def test_files_in_their_places(self):
        self.assertTrue(os.access(self.path("bin", "quillmoor"), os.X_OK))
        for size in ("32x32", "128x128", "256x256", "512x512"):
            icon = self.path("share", "icons", "hicolor", size, "apps", APP_ID + ".png")
            self.assertTrue(os.path.isfile(icon), icon)
            with open(icon, "rb") as f:
                header = f.read(24)
            edge = int(size.split("x")[0])
            self.assertEqual((int.from_bytes(header[16:20], "big"),
                              int.from_bytes(header[20:24], "big")), (edge, edge), icon)
        self.assertTrue(os.path.isfile(
            self.path("share", "icons", "hicolor", "scalable", "apps", APP_ID + ".svg")))

    def test_desktop_entry_handles_the_scheme_and_validates(self):
        path = self.path("share", "applications", APP_ID + ".desktop")
        entry = desktop_entry(path)
        self.assertEqual(entry["MimeType"], "x-scheme-handler/quillmoor;")
        self.assertEqual(entry["Exec"], "quillmoor %u")
        self.assertEqual(entry["Icon"], APP_ID)
        self.assertEqual(entry["StartupWMClass"], APP_ID)
        out = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertEqual(out.stdout + out.stderr, "")

    def test_metainfo_validates(self):
        path = self.path("share", "metainfo", APP_ID + ".metainfo.xml")
        out = subprocess.run(["appstreamcli", "validate", "--no-net", "--pedantic", path],
                             capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("<launchable type=\"desktop-id\">" + APP_ID + ".desktop</launchable>", text)


class WindowClassTest(E2ETestCase):
    def test_window_class_is_the_desktop_entrys(self):
        from harness import REPORT_JS
        server = self.serve({"/index.html": REPORT_JS + "<script>addEventListener('load', "
                             "() => report({kind: 'loaded'}));</script>"})
        app = self.launch()
        server.wait_report(lambda r: r.get("kind") == "loaded")
        app.wait_for_stdout("QuillMoor desktop initialized")
        [wid] = [w[0] for w in x11_windows() if w[1] == "QuillMoor"]
        out = subprocess.run(["xprop", "-id", str(wid), "WM_CLASS"], capture_output=True,
                             text=True, check=True).stdout
        self.assertEqual(out.strip(), f'WM_CLASS(STRING) = "{APP_ID}", "{APP_ID}"')
