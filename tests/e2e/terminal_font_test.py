#!/usr/bin/env python3
"""End-to-end check of the terminal font: the built varnel-node finds fontconfig's
monospace face among the installed fonts, announces it in terminal-font.json, and a
headless Chromium page served by the node loads the font file through the font route
(FontFace) with a paired device's token. A wrong hash is refused."""

import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
from node_program_test import Sandbox, http  # noqa: E402

PAGE = """<!doctype html><html><body><div id="out">pending</div><script>
const p = new URLSearchParams(location.hash.slice(1));
const url = '/api/files/font?sha256=' + p.get('sha') + '&token=' + encodeURIComponent(p.get('token'));
const face = new FontFace('VarnelTerminal', 'url(' + url + ')');
face.load().then(f => {
  document.fonts.add(f);
  document.getElementById('out').textContent =
      'result:' + f.status + ':' + document.fonts.check('16px VarnelTerminal');
}, e => { document.getElementById('out').textContent = 'result:failed:' + e.name; });
</script></body></html>"""


class TerminalFontTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        with open(os.path.join(self.box.web, "font.html"), "w") as f:
            f.write(PAGE)

    def tearDown(self):
        self.box.close()

    def load_in_chromium(self, port, sha, token):
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        self.assertIsNotNone(chromium, "chromium is installed by scripts/install-deps.sh")
        fragment = urllib.parse.urlencode({"sha": sha, "token": token})
        # A loaded machine sometimes gets an empty DOM dump from headless Chromium (the
        # browser ends before the page's first task runs): ask again, within a deadline.
        deadline = time.time() + 240
        attempt = 0
        while True:
            attempt += 1
            result = self.run_chromium(chromium, port, sha, fragment, attempt)
            found = re.search(r"result:[^<]*", result.stdout)
            if found or time.time() > deadline or attempt >= 5:
                break
        self.assertIsNotNone(found, result.stdout + result.stderr)
        return found.group(0)

    def run_chromium(self, chromium, port, sha, fragment, attempt):
        return subprocess.run(
            [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", f"--user-data-dir={self.box.root}/chromium-{sha[:8]}-{attempt}",
             "--virtual-time-budget=20000", "--dump-dom",
             f"http://127.0.0.1:{port}/font.html#{fragment}"],
            env=self.box.env, capture_output=True, text=True, timeout=120)

    def test_chromium_loads_the_served_font(self):
        node = self.box.start("--port", "0", "--web", self.box.web)
        port = self.box.wait_listening(node)
        paired = self.box.command("pair")
        self.assertEqual(paired.returncode, 0, paired.stderr)
        code = re.search(r"짝짓기 코드: (\d{6})", paired.stdout).group(1)
        status, _, body = http(port, "POST", "/api/pair", json.dumps({"code": code}).encode())
        self.assertEqual(status, 200, body)
        token = json.loads(body)["token"]

        saved = os.path.join(self.box.data, "terminal-font.json")
        deadline = time.time() + 60
        font = None
        while time.time() < deadline:
            try:
                with open(saved) as f:
                    font = json.load(f)["font"]
                if font["files"]:
                    break
            except (OSError, ValueError, KeyError):
                pass
            time.sleep(0.05)
        self.assertTrue(font and font["files"], "no terminal font was announced")
        expected = subprocess.run(["fc-match", "-f", "%{family[0]}", "monospace"],
                                  capture_output=True, text=True).stdout
        self.assertEqual(font["family"], expected)
        self.assertIn(f"터미널 글꼴: {expected}(fontconfig monospace), 파일 ", self.box.output(node))
        regular = font["files"][0]
        self.assertEqual(regular["style"], "regular")

        status, headers, body = http(port, "GET", f"/api/files/font?sha256={regular['sha256']}",
                                     headers={"Authorization": "Bearer " + token})
        self.assertEqual((status, len(body)), (200, regular["size"]))
        self.assertEqual(headers["ETag"], '"' + regular["sha256"] + '"')

        self.assertEqual(self.load_in_chromium(port, regular["sha256"], token), "result:loaded:true")
        # A hash of no served file is refused (checked over HTTP: a second browser run right
        # after the first came back with an empty page on a loaded machine).
        status, _, _ = http(port, "GET", "/api/files/font?sha256=" + "0" * 64,
                            headers={"Authorization": "Bearer " + token})
        self.assertNotEqual(status, 200)


if __name__ == "__main__":
    unittest.main()
