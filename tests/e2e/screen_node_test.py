#!/usr/bin/env python3
"""End-to-end check of screen sharing through the built varnel-node: a page the node serves
opens /screen with a paired device's token in headless Chromium, decodes the live H.264
frames with WebCodecs and reads back the colour drawn on a private Xvfb, and its pointer
move and key presses reach the PC (xdotool's pointer location, an xev window's key events)."""

import http.server as http_server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from node_program_test import NODE, PATIENCE, Sandbox, http  # noqa: E402

BUILD = os.environ.get("VARNEL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build/default"))
SCREEN = os.path.join(BUILD, "screen", "varnel-screen")

# The page: the token and the test's report port come in the address's fragment. It starts
# a stream, configures the decoder from the first key frame's sequence parameter set, and
# after the first decoded picture reports its centre pixel, then moves the pointer and
# types "a" (KeyA down and up). Every report goes to the test's own port.
PAGE = r"""<!doctype html><meta charset="utf-8"><script>
const args = new URLSearchParams(location.hash.slice(1));
const report = (q) => fetch('http://127.0.0.1:' + args.get('report') + '/result?' + q,
                            {mode: 'no-cors'});
const codecOf = (unit) => {
  for (let i = 0; i + 6 < unit.length; i++)
    if (unit[i] === 0 && unit[i + 1] === 0 && unit[i + 2] === 1 && (unit[i + 3] & 0x1f) === 7)
      return 'avc1.' + [unit[i + 4], unit[i + 5], unit[i + 6]]
          .map((b) => b.toString(16).padStart(2, '0')).join('');
  return '';
};
let decoder = null, decoded = 0, sent = false, time = 0;
const socket = new WebSocket('ws://' + location.host + '/screen?token=' + args.get('token'));
socket.binaryType = 'arraybuffer';
socket.onopen = () => socket.send(JSON.stringify({t: 'start', fps: 30}));
socket.onclose = (e) => report('closed=' + e.code + '&reason=' + encodeURIComponent(e.reason));
socket.onmessage = async (event) => {
  if (typeof event.data === 'string') return;
  const bytes = new Uint8Array(event.data);
  if (bytes.length < 14 || bytes[0] !== 1) return;
  const length = new DataView(event.data).getUint32(10, true);
  const unit = bytes.subarray(14, 14 + length);
  const key = (bytes[1] & 1) !== 0;
  if (!decoder) {
    if (!key) return;
    const config = {codec: codecOf(unit), optimizeForLatency: true};
    if (!(await VideoDecoder.isConfigSupported(config)).supported) {
      report('error=unsupported');
      return;
    }
    decoder = new VideoDecoder({
      output: (frame) => {
        decoded++;
        const canvas = new OffscreenCanvas(frame.displayWidth, frame.displayHeight);
        const context = canvas.getContext('2d');
        context.drawImage(frame, 0, 0);
        const pixel = Array.from(context.getImageData(frame.displayWidth / 2,
                                                      frame.displayHeight / 2, 1, 1).data);
        report('decoded=' + decoded + '&width=' + frame.displayWidth + '&height=' +
               frame.displayHeight + '&pixel=' + pixel.join(','));
        frame.close();
        if (!sent) {
          sent = true;
          socket.send(JSON.stringify({t: 'move', x: 123, y: 45}));
          socket.send(JSON.stringify({t: 'kbd', code: 'KeyA', down: true}));
          socket.send(JSON.stringify({t: 'kbd', code: 'KeyA', down: false}));
          report('sent=1');
        }
      },
      error: (e) => report('error=' + encodeURIComponent(String(e))),
    });
    decoder.configure(config);
  }
  decoder.decode(new EncodedVideoChunk({type: key ? 'key' : 'delta', timestamp: time, data: unit}));
  time += 33333;
};
</script>"""


class Reports:
    """The test's own port: the page's reports, one query string each."""

    def __init__(self):
        self.lines = []
        self.lock = threading.Lock()
        owner = self

        class Handler(http_server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path.startswith("/result?"):
                    with owner.lock:
                        owner.lines.append(dict(urllib.parse.parse_qsl(self.path[8:])))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http_server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def find(self, match):
        with self.lock:
            return next((line for line in self.lines if match(line)), None)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def wait_for(condition, timeout=PATIENCE):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    return condition()


class ScreenThroughNodeTest(unittest.TestCase):
    def setUp(self):
        for program in ("Xvfb", "xdotool", "xev", "xsetroot", "chromium"):
            self.assertIsNotNone(shutil.which(program), f"{program} is installed by scripts/install-deps.sh")
        self.assertTrue(os.access(NODE, os.X_OK), f"{NODE} is not built")
        self.assertTrue(os.access(SCREEN, os.X_OK), f"{SCREEN} is not built")
        self.box = Sandbox()
        self.started = []
        self.addCleanup(self.box.close)
        self.addCleanup(self.end_started)
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-noreset", "-nolisten", "tcp",
                                      "-screen", "0", "1280x720x24"],
                                     pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.started.append(self.xvfb)
        os.close(write_end)
        with os.fdopen(read_end) as numbers:
            number = numbers.readline().strip()
        self.assertTrue(number.isdigit(), "Xvfb gave no display")
        self.display = ":" + number
        self.x_env = dict(os.environ, DISPLAY=self.display)

    def end_started(self):
        for process in reversed(self.started):
            if process.poll() is None:
                process.kill()
            process.wait()

    def x(self, *command):
        return subprocess.run(command, env=self.x_env, capture_output=True, text=True, timeout=PATIENCE).stdout

    def test_a_node_run_from_its_build_folder_finds_the_helper_there(self):
        # No VARNEL_SCREEN_PATH: the node built in build/default/node/main finds the helper the
        # build put in build/default/screen; a copy of the node elsewhere has none beside it.
        self.box.env["DISPLAY"] = self.display
        self.box.env.pop("VARNEL_SCREEN_PATH", None)
        elsewhere = os.path.join(self.box.root, "bin", "varnel-node")
        os.makedirs(os.path.dirname(elsewhere))
        shutil.copy2(NODE, elsewhere)
        for program, status, text in ((NODE, 101, ""), (elsewhere, 503, "이 PC에는 화면 도우미(varnel-screen)가 없어요")):
            with self.subTest(program=program):
                node = self.box.start("--port", "0", program=program)
                try:
                    self.ask_for_the_screen(node, status, text)
                finally:
                    node.terminate()
                    node.wait(PATIENCE)

    def ask_for_the_screen(self, node, status, text):
        port = self.box.wait_listening(node)
        code = re.search(r"짝짓기 코드: (\d{6})", self.box.command("pair", "--port", str(port)).stdout).group(1)
        answer, _, body = http(port, "POST", "/api/pair", json.dumps({"code": code, "name": "e2e"}).encode())
        self.assertEqual(answer, 200, body)
        token = json.loads(body)["token"]
        with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as conn:
            conn.sendall((f"GET /screen?token={token} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode())
            reply = b""
            while b"\r\n\r\n" not in reply or (status != 101 and text.encode() not in reply):
                chunk = conn.recv(4096)
                if not chunk:
                    break
                reply += chunk
        first = reply.split(b"\r\n", 1)[0].decode()
        self.assertTrue(first.startswith(f"HTTP/1.1 {status} "), reply.decode(errors="replace"))
        self.assertIn(text, reply.decode(errors="replace"))

    def test_chromium_decodes_the_screen_and_its_input_reaches_the_pc(self):
        self.x("xsetroot", "-solid", "#3366CC")
        # A window that prints its key events, with the keyboard's focus.
        events = open(os.path.join(self.box.root, "xev.log"), "w+")
        self.addCleanup(events.close)
        xev = subprocess.Popen(["xev", "-event", "keyboard", "-name", "varnel-keys", "-geometry", "100x100+0+0"],
                               env=self.x_env, stdout=events, stderr=subprocess.DEVNULL)
        self.started.append(xev)
        window = wait_for(lambda: self.x("xdotool", "search", "--name", "varnel-keys").split())
        self.assertTrue(window, "the key window never showed")
        self.x("xdotool", "windowfocus", "--sync", window[0])

        with open(os.path.join(self.box.web, "screen.html"), "w") as f:
            f.write(PAGE)
        self.box.env["DISPLAY"] = self.display
        self.box.env["VARNEL_SCREEN_PATH"] = SCREEN
        node = self.box.start("--port", "0", "--web", self.box.web)
        port = self.box.wait_listening(node)
        code = re.search(r"짝짓기 코드: (\d{6})", self.box.command("pair").stdout).group(1)
        status, _, body = http(port, "POST", "/api/pair", json.dumps({"code": code, "name": "e2e"}).encode())
        self.assertEqual(status, 200, body)
        token = json.loads(body)["token"]

        reports = Reports()
        self.addCleanup(reports.close)
        browser_env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        chromium = subprocess.Popen(
            [shutil.which("chromium"), "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={self.box.root}/chromium", "--remote-debugging-port=0",
             f"http://127.0.0.1:{port}/screen.html#token={token}&report={reports.port}"],
            env=browser_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.started.append(chromium)

        picture = wait_for(lambda: reports.find(lambda r: "pixel" in r or "error" in r or "closed" in r), 120)
        self.assertIsNotNone(picture, "Chromium reported nothing: " + self.box.output(node)[-2000:])
        self.assertNotIn("error", picture, picture)
        self.assertNotIn("closed", picture, picture)
        self.assertEqual((picture["width"], picture["height"]), ("1280", "720"), picture)
        r, g, b, _ = (int(v) for v in picture["pixel"].split(","))
        self.assertLess(max(abs(r - 0x33), abs(g - 0x66), abs(b - 0xCC)), 8, picture)

        self.assertIsNotNone(wait_for(lambda: reports.find(lambda r: "sent" in r)), "the page sent no input")
        self.assertTrue(wait_for(lambda: self.x("xdotool", "getmouselocation").startswith("x:123 y:45 ")),
                        self.x("xdotool", "getmouselocation"))

        def typed():
            events.flush()
            with open(events.name) as f:
                text = f.read()
            return "KeyPress event" in text and "KeyRelease event" in text and "keysym 0x61, a)" in text
        self.assertTrue(wait_for(typed), "no key event reached the window")
        os.killpg(chromium.pid, 9)


if __name__ == "__main__":
    unittest.main()
