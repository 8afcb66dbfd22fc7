#!/usr/bin/env python3
"""End-to-end checks of the file routes of `varnel-node run` with curl and headless Chromium:
a three-piece upload into a session's attachments that goes on after a restart of the node
(its last piece sent twice), ranged reads and their ends, a Hangul download name saved by
`curl -OJ`, each refusal with its status, an html file that runs no script (its sandbox), and
a video a page plays through ranged reads. The session is a real agent CLI's against the
scripted model."""

import asyncio
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import client_socket_test  # noqa: E402
from client_socket_test import websockets  # noqa: E402
from node_program_test import NODE, PATIENCE, Sandbox, scripted_agent  # noqa: E402
from screen_node_test import Reports, wait_for  # noqa: E402

PIECE = 8 * 1024 * 1024

# A page of the node's web folder: plays the video at the address's "video" through the node
# (a media element reads it by ranges), asks for one range itself, and reports both.
VIDEO_PAGE = r"""<!doctype html><meta charset="utf-8"><body><script>
const args = new URLSearchParams(location.hash.slice(1));
const report = (q) => fetch('http://127.0.0.1:' + args.get('report') + '/result?' + q, {mode: 'no-cors'});
const video = document.createElement('video');
video.muted = true;
video.onloadedmetadata = async () => {
  const ranged = await fetch(args.get('video'), {headers: {Range: 'bytes=0-99'}});
  const bytes = (await ranged.arrayBuffer()).byteLength;
  report('duration=' + video.duration + '&width=' + video.videoWidth + '&status=' + ranged.status +
         '&bytes=' + bytes + '&range=' + encodeURIComponent(ranged.headers.get('Content-Range')));
};
video.onerror = () => report('error=' + (video.error ? video.error.code : 'unknown'));
video.src = args.get('video');
document.body.appendChild(video);
</script>"""


class FileRoutesTest(unittest.TestCase):
    def setUp(self):
        for program in ("curl", "chromium", "ffmpeg"):
            self.assertIsNotNone(shutil.which(program), f"{program} is installed by scripts/install-deps.sh")
        self.assertTrue(os.access(NODE, os.X_OK), f"{NODE} is not built")
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.folder, _ = scripted_agent(self, self.box, {"rules": [], "default": "received"})
        self.start_node()
        self.token = client_socket_test.ClientSocketTest.pair(self)
        self.session = asyncio.run(asyncio.wait_for(self.add_workspace(), PATIENCE))

    def start_node(self):
        self.node = self.box.start("--port", "0", "--web", self.box.web)
        self.port = self.box.wait_listening(self.node)

    def stop_node(self):
        self.node.send_signal(signal.SIGTERM)
        self.assertEqual(self.node.wait(timeout=PATIENCE), 0, self.box.output(self.node)[-2000:])

    async def add_workspace(self):
        async with websockets.connect(f"ws://127.0.0.1:{self.port}/ws", max_size=None) as ws:
            await ws.send(json.dumps({"type": "auth", "token": self.token}))
            await ws.send(json.dumps({"type": "workspace.add", "path": self.folder, "title": "files"}))
            while True:
                message = json.loads(await ws.recv())
                if message.get("type") != "state":
                    continue
                workspaces = message["state"].get("workspaces") or []
                if workspaces and workspaces[0].get("sessions"):
                    return workspaces[0]["sessions"][0]["id"]

    def url(self, route, **query):
        return f"http://127.0.0.1:{self.port}/api/files/{route}?" + urllib.parse.urlencode(query)

    def curl(self, *args, token=True, cwd=None):
        """curl's answer: (status, body bytes, headers text)."""
        headers = os.path.join(self.box.root, "curl-headers")
        auth = ["-H", f"Authorization: Bearer {self.token}"] if token else []
        done = subprocess.run(["curl", "-s", "-S", "-D", headers, "-o", "-", "-w", "\n%{http_code}", *auth, *args],
                              capture_output=True, timeout=PATIENCE, cwd=cwd)
        self.assertEqual(done.returncode, 0, done.stderr)
        body, _, status = done.stdout.rpartition(b"\n")
        with open(headers, errors="replace") as f:
            return int(status), body, f.read()

    def piece(self, upload, offset, data):
        path = os.path.join(self.box.root, "piece")
        with open(path, "wb") as f:
            f.write(data)
        return self.curl("-X", "PUT", "--data-binary", "@" + path, self.url("attachments", upload=upload, offset=offset))

    def test_an_upload_goes_on_after_a_restart_and_reads_take_ranges(self):
        data = os.urandom(2 * PIECE + 12345)
        status, body, _ = self.curl("-X", "POST", self.url("attachments", session=self.session, name="사진 묶음.bin",
                                                            size=len(data)))
        self.assertEqual(status, 201, body)
        upload = json.loads(body)["id"]
        status, body, _ = self.piece(upload, 0, data[:PIECE])
        self.assertEqual((status, json.loads(body)["received"]), (200, PIECE), body)

        self.stop_node()
        self.start_node()
        status, body, _ = self.curl(self.url("attachments", upload=upload))
        self.assertEqual((status, json.loads(body)["received"]), (200, PIECE), body)
        # A piece past what arrived: 409 with where to go on.
        status, body, _ = self.piece(upload, 2 * PIECE, data[2 * PIECE:])
        self.assertEqual((status, json.loads(body)["received"]), (409, PIECE), body)
        status, body, _ = self.piece(upload, PIECE, data[PIECE:2 * PIECE])
        self.assertEqual((status, json.loads(body)["received"]), (200, 2 * PIECE), body)
        status, last, _ = self.piece(upload, 2 * PIECE, data[2 * PIECE:])
        self.assertEqual(status, 200, last)
        finished = json.loads(last)
        self.assertEqual(finished["received"], len(data))
        self.assertIn("attachment", finished)
        # The last piece again: the same finished upload.
        status, again, _ = self.piece(upload, 2 * PIECE, data[2 * PIECE:])
        self.assertEqual((status, json.loads(again)), (200, finished))
        placed = finished["attachment"]["path"]
        self.assertTrue(placed.startswith(os.path.join(self.folder, ".varnel", "attachments")), placed)
        with open(placed, "rb") as f:
            self.assertEqual(f.read(), data)

        # Ranged reads of the placed file.
        status, body, headers = self.curl("-H", "Range: bytes=5-", self.url("content", path=placed))
        self.assertEqual(status, 206, headers)
        self.assertIn(f"Content-Range: bytes 5-{min(len(data), 5 + PIECE) - 1}/{len(data)}", headers)
        self.assertEqual(body, data[5:5 + PIECE])
        status, _, headers = self.curl("-H", f"Range: bytes={len(data)}-", self.url("content", path=placed))
        self.assertEqual(status, 416, headers)

        # A download keeps its Hangul name through curl -OJ.
        named = os.path.join(self.box.root, "보고서 (최종).txt")
        with open(named, "w") as f:
            f.write("내용\n")
        saved = os.path.join(self.box.root, "saved")
        os.makedirs(saved)
        done = subprocess.run(["curl", "-s", "-S", "-f", "-OJ", "-H", f"Authorization: Bearer {self.token}",
                               self.url("content", path=named, download="")],
                              capture_output=True, timeout=PATIENCE, cwd=saved)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(os.listdir(saved), ["보고서 (최종).txt"])
        with open(os.path.join(saved, "보고서 (최종).txt")) as f:
            self.assertEqual(f.read(), "내용\n")

    def test_refusals(self):
        present = os.path.join(self.box.root, "present.txt")
        with open(present, "w") as f:
            f.write("0123456789")
        outside = os.path.join(self.box.data, "devices.json")
        status, body, _ = self.curl("-X", "POST", self.url("attachments", session=self.session, name="a.bin",
                                                            size=PIECE + 1))
        self.assertEqual(status, 201, body)
        upload = json.loads(body)["id"]
        cases = [
            ("no token", [self.url("content", path=present)], False, 401),
            ("the node's own data", [self.url("content", path=outside)], True, 403),
            ("outside every root", [self.url("content", path="/etc/hostname")], True, 403),
            ("a missing file", [self.url("content", path=present + ".gone")], True, 400),
            ("an unknown upload", [self.url("attachments", upload="8d7c3f6e-0c55-4d55-9a53-2a7c0b1f0e11")], True, 404),
            ("a session of no workspace",
             ["-X", "POST", self.url("attachments", session="8d7c3f6e-0c55-4d55-9a53-2a7c0b1f0e11", name="a", size=1)],
             True, 404),
            ("a range past the end", ["-H", "Range: bytes=10-", self.url("content", path=present)], True, 416),
        ]
        for name, args, token, wanted in cases:
            with self.subTest(name):
                status, body, _ = self.curl(*args, token=token)
                self.assertEqual(status, wanted, body)
        status, body, _ = self.piece(upload, 5, b"x")
        self.assertEqual(status, 409, body)
        status, body, _ = self.piece(upload, 0, b"x" * (PIECE + 1))
        self.assertEqual((status, body.decode()), (413, "한 번에 8MB까지 보낼 수 있어요"))

    def chromium(self, *args):
        return subprocess.run([shutil.which("chromium"), "--headless=new", "--no-sandbox", "--disable-gpu",
                               "--no-first-run", "--disable-background-networking", "--disable-component-update",
                               "--disable-sync", f"--user-data-dir={self.box.root}/chromium", *args],
                              capture_output=True, text=True, timeout=120,
                              env={k: v for k, v in os.environ.items() if k != "DISPLAY"})

    def test_an_html_file_runs_no_script_and_a_video_plays_by_ranges(self):
        page = os.path.join(self.box.root, "page.html")
        with open(page, "w") as f:
            f.write("<!doctype html><title>static</title><p id=p>as written</p>"
                    "<script>document.title='ran';document.getElementById('p').textContent='changed'</script>")
        dom = self.chromium("--dump-dom", self.url("content", path=page, token=self.token)).stdout
        # The script is in the page as written, and its changes are not.
        self.assertIn('<p id="p">as written</p>', dom)
        self.assertIn("<title>static</title>", dom)

        video = os.path.join(self.box.root, "clip.webm")
        made = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                               "testsrc=duration=2:size=64x48:rate=10", "-c:v", "libvpx", "-b:v", "200k", video],
                              capture_output=True, text=True, timeout=PATIENCE)
        self.assertEqual(made.returncode, 0, made.stderr)
        with open(os.path.join(self.box.web, "video.html"), "w") as f:
            f.write(VIDEO_PAGE)
        reports = Reports()
        self.addCleanup(reports.close)
        source = f"/api/files/content?" + urllib.parse.urlencode({"path": video, "token": self.token})
        browser = subprocess.Popen(
            [shutil.which("chromium"), "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--autoplay-policy=no-user-gesture-required", f"--user-data-dir={self.box.root}/chromium-video",
             "--remote-debugging-port=0",
             f"http://127.0.0.1:{self.port}/video.html#" + urllib.parse.urlencode({"report": reports.port,
                                                                                   "video": source})],
            env={k: v for k, v in os.environ.items() if k != "DISPLAY"}, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(browser.wait)
        self.addCleanup(os.killpg, browser.pid, signal.SIGKILL)
        played = wait_for(lambda: reports.find(lambda r: "duration" in r or "error" in r), 120)
        self.assertIsNotNone(played, "the page reported nothing")
        self.assertNotIn("error", played, played)
        self.assertEqual((played["width"], played["status"], played["bytes"]), ("64", "206", "100"), played)
        self.assertTrue(played["range"].startswith("bytes 0-99/"), played)
        self.assertAlmostEqual(float(played["duration"]), 2.0, delta=0.2)


if __name__ == "__main__":
    unittest.main()
