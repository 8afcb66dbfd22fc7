#!/usr/bin/env python3
"""End-to-end checks of the client WebSocket (/ws) of `varnel-node run`, with python's
`websockets` as the client: pairing then authentication (hello, then state), the refusals of
a wrong token and of messages before authentication, the answer to a frame that is no JSON
or holds a member of the wrong kind, the order of queued messages, the caps that keep an
unauthenticated client from growing the node's memory, the close codes the node sends, and a
paired device listed by `varnel-node devices` and removed by `unpair` (its token refused since,
options anywhere, a name of several words one name).
Each check runs a node on temporary folders."""

import asyncio
import http.server as http_server
import json
import queue
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import unittest

try:
    import websockets
except ImportError:  # another python first on PATH: use Debian's, which has the package
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    raise

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from node_program_test import NODE, Sandbox, http  # noqa: E402

UNKNOWN_DEVICE = "등록되지 않은 기기예요. 짝짓기 코드로 다시 등록해 주세요."
AUTH_FIRST = "먼저 짝지은 기기로 인증해 주세요"
UNKNOWN_MESSAGE = "알 수 없는 메시지예요"
WAIT = 10  # seconds: the longest any one answer may take
# Every feature the node serves, in hello order.
FEATURES = ["shells", "agentChat", "nodeSettings", "setupTerminal", "presence", "appToken",
            "import", "machineShells", "account", "power", "externalSessions", "idlePorts",
            "screenVideoRelay", "accountSession", "terminalFont",
            "powerSetup", "externalTakeover", "onboarding", "sessionGroups", "sessionNames", "attachments",
            "attachFolders", "modelPicker", "chatPrompts", "focusDelta", "liveReply", "chatPaging",
            "claudeUpdates", "turnActivity", "usageRefresh", "subagentsFollowSessionMode",
            "remoteSessions", "terminalSizeVote", "turnActivityBackground", "thoughtSegments", "taskList",
            "remoteFiles", "notices", "feedback", "screenReadiness", "promptSuggestion", "remoteRun", "remoteCopy", "chatMemos", "chatSearch",
            "historySearch",
            "sessionMute", "sessionSharing", "promptPolish"]


async def receive(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), WAIT))


async def receive_type(ws, wanted):
    """The next message of type `wanted`, skipping others (the node may publish between)."""
    while True:
        message = await receive(ws)
        if message["type"] == wanted:
            return message


class ClientSocketTest(unittest.TestCase):
    def setUp(self):
        if not os.access(NODE, os.X_OK):
            self.fail(f"{NODE} is not built")
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.shared = os.path.join(self.box.root, "shared")
        os.makedirs(self.shared)
        node = self.box.start("--port", "0", "--web", self.box.web, "--root", self.shared)
        self.port = self.box.wait_listening(node)
        self.uri = f"ws://127.0.0.1:{self.port}/ws"

    def pair(self, name="e2e"):
        paired = self.box.command("pair", "--port", str(self.port))
        self.assertEqual(paired.returncode, 0, paired.stderr)
        code = re.search(r"짝짓기 코드: (\d{6})", paired.stdout).group(1)
        status, _, body = http(self.port, "POST", "/api/pair",
                               json.dumps({"code": code, "name": name}).encode())
        self.assertEqual(status, 200, body)
        return json.loads(body)["token"]

    def run_async(self, coroutine):
        asyncio.run(asyncio.wait_for(coroutine, 60))

    def test_paired_device_gets_hello_then_state(self):
        token = self.pair()
        _, _, info = http(self.port, "GET", "/api/info")
        info = json.loads(info)

        async def check():
            async with websockets.connect(self.uri) as ws:
                await ws.send(json.dumps({"type": "auth", "token": token}))
                hello = await receive(ws)
                self.assertEqual(hello["type"], "hello")
                self.assertEqual(hello["hello"]["nodeID"], info["nodeID"])
                self.assertEqual((hello["hello"]["os"], hello["hello"]["protocolVersion"]), ("Linux", 1))
                self.assertTrue(hello["hello"]["onThisPC"])
                self.assertEqual(hello["hello"]["features"], FEATURES)
                # The home folder, then each --root.
                self.assertEqual(hello["hello"]["roots"],
                                 [os.path.realpath(self.box.root), os.path.realpath(self.shared)])
                state = await receive(ws)
                self.assertEqual(state["type"], "state")
                self.assertEqual(state["state"]["nodeName"], info["name"])
                await ws.send(json.dumps({"type": "ping"}))
                # The node publishes a changed state to every owner at any time (one marked
                # around this client's start can come after its own first state).
                self.assertEqual(await receive_type(ws, "pong"), {"type": "pong"})

        self.run_async(check())

    def test_an_npm_ws_client_gets_hello_then_state(self):
        source = os.environ.get("VARNEL_SOURCE_DIR", os.path.join(HERE, "../.."))
        installed = subprocess.run(["bash", os.path.join(source, "scripts/install-test-node-modules.sh")],
                                   capture_output=True, text=True, timeout=300)
        if installed.returncode != 0:
            self.skipTest("npm ws is not available: " + installed.stderr)
        token = self.pair()
        _, _, info = http(self.port, "GET", "/api/info")
        info = json.loads(info)
        peer = subprocess.run(["node", os.path.join(HERE, "client_socket_peer.js"), str(self.port), token],
                              env=dict(os.environ, NODE_PATH=installed.stdout.strip()),
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(peer.returncode, 0, peer.stdout + peer.stderr)
        self.assertEqual(peer.stdout.splitlines(), ["hello", "state", info["nodeID"], info["name"]])

    def test_devices_lists_and_unpair_removes_a_paired_device(self):
        # `varnel-node devices` and `unpair` over the admin routes: a lost device's token stops
        # working, and a device that is not there is refused with the node's words. Options
        # stand anywhere, and a name of several words is one name, as rename reads it.
        token = self.pair()
        self.pair("내 폰")
        listed = self.box.command("devices", "--port", str(self.port))
        self.assertEqual(listed.returncode, 0, listed.stderr)
        rows = sorted(line.split("  ") for line in listed.stdout.splitlines())
        self.assertEqual([row[0] for row in rows], ["e2e", "내 폰"], listed.stdout)
        for _, device, paired_at in rows:
            self.assertRegex(device, r"^[0-9A-Fa-f-]{36}$")
            self.assertRegex(paired_at, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")

        for arguments, name in [(["--port", str(self.port), rows[0][1]], "e2e"),
                                (["내", "폰", "--port", str(self.port)], "내 폰")]:
            removed = self.box.command("unpair", *arguments)
            self.assertEqual((removed.returncode, removed.stdout.strip()), (0, f"기기를 지웠어요: {name}"),
                             removed.stderr)

        async def refused():
            async with websockets.connect(self.uri) as ws:
                await ws.send(json.dumps({"type": "auth", "token": token}))
                self.assertEqual(await receive(ws), {"type": "unauthorized", "reason": UNKNOWN_DEVICE})

        self.run_async(refused())
        empty = self.box.command("devices", "--port", str(self.port))
        self.assertEqual((empty.returncode, empty.stdout.strip()), (0, "짝지은 기기가 없어요"), empty.stderr)
        again = self.box.command("unpair", "e2e", "--port", str(self.port))
        self.assertNotEqual(again.returncode, 0)
        self.assertIn("그런 기기가 짝지어져 있지 않아요", again.stderr)
        usage = self.box.command("unpair", "--port", str(self.port))
        self.assertNotEqual(usage.returncode, 0)
        self.assertIn("varnel-node unpair", usage.stderr)

    def test_refusals_and_unreadable_frames(self):
        token = self.pair()

        async def check():
            async with websockets.connect(self.uri) as ws:
                await ws.send(json.dumps({"type": "node.rename", "name": "x"}))
                self.assertEqual(await receive(ws), {"type": "unauthorized", "reason": AUTH_FIRST})
                await ws.send(json.dumps({"type": "auth", "token": "wrong" + token}))
                self.assertEqual(await receive(ws), {"type": "unauthorized", "reason": UNKNOWN_DEVICE})
                await ws.send("{not json")
                self.assertEqual(await receive(ws), {"type": "error", "message": UNKNOWN_MESSAGE})
                await ws.send("[" * 40 + "]" * 40)
                self.assertEqual(await receive(ws), {"type": "error", "message": UNKNOWN_MESSAGE})
                # Terminal bytes before authentication are dropped unread.
                await ws.send(bytes(20))
                # The connection stays: the client can still authenticate.
                await ws.send(json.dumps({"type": "auth", "token": token}))
                self.assertEqual((await receive(ws))["type"], "hello")

        self.run_async(check())

    def test_a_member_of_any_kind_is_answered_and_the_node_stays(self):
        """Every member of every client message given each JSON kind, before login (each frame
        gets its one answer: "error" when it does not read, "unauthorized" when it does), then
        members of the wrong kind after login ("error" each); the node answers a ping after."""
        corpus = os.path.join(HERE, "../../fuzz/corpus/client_message")
        messages = []
        for name in sorted(os.listdir(corpus)):
            if name.startswith("golden-"):
                with open(os.path.join(corpus, name), encoding="utf-8") as f:
                    messages.append(json.load(f))
        kinds = [None, True, 7, 2.5, "x", ["x"], {"x": 1}]
        frames = []
        for message in messages:
            for key in message:
                for value in kinds:
                    frames.append(json.dumps(dict(message, **{key: value})))
        self.assertGreater(len(frames), 1000)
        # Members that must read as a text, a number or a UUID, given another kind: frames that
        # never read, so after login none of them is carried out.
        session = "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D"
        wrong = [{"type": "screen.permission", "permission": True},
                 {"type": "screen.permission", "permission": ["screenRecording"]},
                 {"type": "screen.inputSource", "action": 1},
                 {"type": "setup.run", "action": 7},
                 {"type": "setup.run", "action": {"x": 1}},
                 {"type": "power.keepAwake", "mode": False},
                 {"type": "node.rename", "name": ["x"]},
                 {"type": "session.send", "session": session, "text": 2.5},
                 {"type": "session.send", "session": 7, "text": "x"},
                 {"type": "terminal.resize", "session": session, "cols": "80", "rows": 24},
                 {"type": "permission.answer", "session": session, "request": "r",
                  "decision": True},
                 {"type": "auth", "token": {"x": 1}}]
        token = self.pair()

        async def answer_of(ws, frame):
            await ws.send(frame)
            return await receive(ws)

        async def check():
            # At most 64 frames before login on one connection: a new one for each batch.
            for start in range(0, len(frames), 50):
                async with websockets.connect(self.uri) as ws:
                    for frame in frames[start:start + 50]:
                        answer = await answer_of(ws, frame)
                        self.assertIn(answer["type"], {"error", "unauthorized", "pong"}, frame)
                        if answer["type"] == "error":
                            self.assertEqual(answer, {"type": "error", "message": UNKNOWN_MESSAGE})
            async with websockets.connect(self.uri) as ws:
                for message in wrong:
                    self.assertEqual(await answer_of(ws, json.dumps(message)),
                                     {"type": "error", "message": UNKNOWN_MESSAGE}, message)
                await ws.send(json.dumps({"type": "auth", "token": token}))
                await receive_type(ws, "hello")
                for message in wrong:
                    await ws.send(json.dumps(message))
                    self.assertEqual(await receive_type(ws, "error"),
                                     {"type": "error", "message": UNKNOWN_MESSAGE}, message)
                await ws.send(json.dumps({"type": "ping"}))
                self.assertEqual(await receive_type(ws, "pong"), {"type": "pong"})
            self.assertIsNone(self.box.processes[0].poll(), self.box.output(self.box.processes[0]))

        self.run_async(check())

    def test_queued_messages_are_all_handled_in_order_after_a_close(self):
        token = self.pair()
        names = [f"이름 {i}" for i in range(1, 11)]

        async def check():
            async with websockets.connect(self.uri) as watcher:
                await watcher.send(json.dumps({"type": "auth", "token": token}))
                last = (await receive_type(watcher, "state"))["state"]["nodeName"]
                async with websockets.connect(self.uri) as ws:
                    await ws.send(json.dumps({"type": "auth", "token": token}))
                    for name in names:
                        await ws.send(json.dumps({"type": "node.rename", "name": name}))
                # The sender is gone; the watcher sees every rename, in order. A state sent for
                # another change (the second client coming and going) repeats the name it had.
                seen = []
                while len(seen) < len(names):
                    name = (await receive_type(watcher, "state"))["state"]["nodeName"]
                    if name != last:
                        seen.append(name)
                    last = name
                self.assertEqual(seen, names)

        self.run_async(check())
        _, _, info = http(self.port, "GET", "/api/info")
        self.assertEqual(json.loads(info)["name"], names[-1])

    def test_an_unauthenticated_flood_is_cut(self):
        async def check():
            async with websockets.connect(self.uri) as ws:
                with self.assertRaises(websockets.ConnectionClosed):
                    for _ in range(1000):
                        await ws.send(json.dumps({"type": "presence", "active": True}))
                    while True:
                        await asyncio.wait_for(ws.recv(), WAIT)
                # A close frame with its code and reason, not a dropped connection (1006).
                self.assertEqual((ws.close_code, ws.close_reason),
                                 (1008, "too many frames before login"))

        self.run_async(check())

    def test_a_stopping_node_closes_its_clients_with_a_code(self):
        token = self.pair()

        async def check():
            async with websockets.connect(self.uri) as ws:
                await ws.send(json.dumps({"type": "auth", "token": token}))
                await receive_type(ws, "hello")
                self.box.processes[0].send_signal(signal.SIGTERM)
                with self.assertRaises(websockets.ConnectionClosed):
                    while True:
                        await asyncio.wait_for(ws.recv(), WAIT)
                self.assertEqual((ws.close_code, ws.close_reason), (1001, "node stopping"))

        self.run_async(check())

    def test_a_guest_header_without_the_network_secret_is_an_ordinary_client(self):
        token = self.pair()

        async def check():
            async with websockets.connect(self.uri, extra_headers={"X-Varnel-Guest": "1"}) as ws:
                await ws.send(json.dumps({"type": "auth", "token": token}))
                hello = await receive(ws)
                self.assertNotIn("onThisPC", hello["hello"])
                self.assertNotIn("guest", hello["hello"])

        self.run_async(check())

    def browse(self, fragment):
        """What the test page (testdata/client_page.html) shows, as it reports it, opened in
        headless Chromium with `fragment` after the page's address."""
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        self.assertIsNotNone(chromium, "chromium is installed by scripts/install-deps.sh")
        shutil.copy(os.path.join(HERE, "testdata", "client_page.html"),
                    os.path.join(self.box.web, "client.html"))
        reports = queue.Queue()

        class Report(http_server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                self.send_response(204)
                self.end_headers()
                reports.put(json.loads(body))

            def log_message(self, *args):
                pass

        server = http_server.ThreadingHTTPServer(("127.0.0.1", 0), Report)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        browser = subprocess.Popen(
            [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             f"--user-data-dir={self.box.root}/chromium",
             f"http://127.0.0.1:{self.port}/client.html#{fragment}&report={server.server_port}"],
            env=self.box.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)

        def end_browser():
            os.killpg(browser.pid, signal.SIGKILL)
            browser.wait()

        self.addCleanup(end_browser)
        return reports.get(timeout=60)

    def test_a_browser_page_connects_with_its_own_websocket(self):
        token = self.pair()
        _, _, info = http(self.port, "GET", "/api/info")
        shown = self.browse(f"token={token}")
        self.assertEqual(shown["types"], "hello\nstate\n")
        self.assertEqual(shown["name"], json.loads(info)["name"])

    def test_a_browser_page_types_into_a_shell_and_shows_its_output(self):
        token = self.pair()
        # The mark is printed by the shell, not echoed: the typed text holds no "42".
        shown = self.browse(f"token={token}&type=echo%20varnel-$((6*7))&expect=varnel-42")
        self.assertIn("varnel-42", shown["terminal"])

    def test_another_pc_is_relayed_only_for_a_paired_device_in_a_network(self):
        token = self.pair()
        relayed = f"{self.uri}?machine=other"

        async def check():
            async with websockets.connect(relayed) as ws:
                await ws.send(json.dumps({"type": "ping"}))
                self.assertEqual(await receive(ws), {"type": "unauthorized", "reason": AUTH_FIRST})
            async with websockets.connect(relayed) as ws:
                await ws.send(json.dumps({"type": "auth", "token": "wrong" + token}))
                self.assertEqual(await receive(ws), {"type": "unauthorized", "reason": UNKNOWN_DEVICE})
            # This node has joined no network: nothing to carry the client to.
            async with websockets.connect(relayed) as ws:
                await ws.send(json.dumps({"type": "auth", "token": token}))
                self.assertEqual(await receive(ws),
                                 {"type": "unreachable", "reason": "기기 네트워크에 들어가 있지 않아요"})

        self.run_async(check())


if __name__ == "__main__":
    unittest.main()
