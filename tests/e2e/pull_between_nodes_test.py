#!/usr/bin/env python3
"""End-to-end check of a folder pull between two real `varnel-node run`s on loopback: a client
of PC A asks for a folder of 2,001 files that lives on PC B ("attach.fromMachine" naming B's
machine id), A's node reads it through its device network's local window, and B's node answers
as a peer. The pull asks first (the folder is large); a cancel in the middle of a copy leaves
neither the folder nor a part file in the session's attachments; a yes copies every file byte
for byte; a file that B changes between two of its pieces is reported as changed.

Each node launches its `join` as a member PC does (VARNEL_NET_PATH), but the stand-in
(window_join.py) only hands the node a local window served by this test: the window checks
the node's own mesh secret, lists the other PC in its status, and carries /peer/<id>/... to
the other node marked with that node's secret, as varnel-net does between PCs. The window
can hold a request until the test lets it go, which is how "during the pull" is reached
without any timing."""

import asyncio
import hashlib
import http.client
import http.server
import json
import os
import re
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import client_socket_test  # noqa: E402
from client_socket_test import websockets  # noqa: E402
from node_program_test import NODE, PATIENCE, Sandbox  # noqa: E402

PIECE = 8 * 1024 * 1024
SMALL_FILES = 2000  # and one file of two pieces: one more than a folder may have unasked
ASK = "confirm"
CHANGED = "파일이 받는 동안 바뀌었어요"


def until(check, what, seconds=PATIENCE):
    """Waits for `check()` to give something true, on a deadline (for states on disk)."""
    deadline = time.monotonic() + seconds
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not in {seconds} s")
        time.sleep(0.01)


class Window:
    """One PC's local window: what its join stand-in announces to its node."""

    def __init__(self, test, box, machine, hostname):
        self.box, self.id, self.hostname = box, machine, hostname
        self.peers = {}
        self.node_port = None
        self._secret = None
        # Called with (target window, path, query) before a peer request is carried; may block.
        self.before_carrying = None
        self.net = os.path.join(box.data, "net")
        os.makedirs(self.net)
        window = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                window.answer(self)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        thread.start()
        test.addCleanup(thread.join)
        test.addCleanup(self.server.shutdown)
        with open(os.path.join(self.net, "control.json"), "w") as f:
            json.dump({"controlURL": "http://127.0.0.1:9"}, f)
        with open(os.path.join(self.net, "window.json"), "w") as f:
            json.dump({"local": f"127.0.0.1:{self.server.server_address[1]}", "id": machine, "hostname": hostname}, f)

    def secret(self):
        """The secret of this run of the node, once its join has kept it."""
        if self._secret is None:
            try:
                with open(os.path.join(self.net, "secret")) as f:
                    self._secret = f.read()
            except FileNotFoundError:
                pass
        return self._secret

    @staticmethod
    def send(handler, status, body, headers=()):
        handler.send_response(status)
        for name, value in headers:
            handler.send_header(name, value)
        handler.send_header("Content-Length", str(len(body)))
        handler.send_header("Connection", "close")
        handler.end_headers()
        handler.wfile.write(body)
        handler.close_connection = True

    def answer(self, handler):
        mine = self.secret()
        if not mine or handler.headers.get("X-Varnel-Mesh") != mine:
            return self.send(handler, 403, b"not this PC's node")
        address = urllib.parse.urlsplit(handler.path)
        if address.path == "/status":
            status = {"id": self.id, "hostname": self.hostname, "control": {"online": True},
                      "peers": [{"id": p.id, "hostname": p.hostname, "os": "linux", "online": True, "direct": True}
                                for p in self.peers.values()]}
            return self.send(handler, 200, json.dumps(status).encode(), [("Content-Type", "application/json")])
        found = re.fullmatch(r"/peer/([^/]+)(/.*)", address.path)
        target = found and self.peers.get(urllib.parse.unquote(found.group(1)))
        if not target or not target.secret():
            return self.send(handler, 404, "기기 네트워크에 없는 기기예요".encode())
        if self.before_carrying:
            self.before_carrying(target, found.group(2), dict(urllib.parse.parse_qsl(address.query)))
        headers = {name: value for name, value in handler.headers.items()
                   if not name.lower().startswith("x-varnel-") and name.lower() not in ("host", "connection")}
        headers.update({"X-Varnel-Mesh": target.secret(), "X-Varnel-Peer-ID": self.id,
                        "X-Varnel-Peer-Name": self.hostname, "Connection": "close"})
        connection = http.client.HTTPConnection("127.0.0.1", target.node_port, timeout=PATIENCE)
        try:
            connection.request("GET", found.group(2) + ("?" + address.query if address.query else ""),
                               headers=headers)
            got = connection.getresponse()
            body = got.read()
            kept = [(name, value) for name, value in got.getheaders()
                    if name.lower() not in ("content-length", "connection", "transfer-encoding")]
            self.send(handler, got.status, body, kept)
        finally:
            connection.close()


class Client:
    """A paired client of A on its /ws, keeping the last state and every pull report."""

    def __init__(self, ws):
        self.ws, self.state, self.net, self.reports = ws, None, None, []

    async def send(self, message):
        await self.ws.send(json.dumps(message))

    async def until(self, check, what):
        deadline = time.monotonic() + PATIENCE
        while True:
            got = check()
            if got:
                return got
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {what}; last reports: {self.reports[-2:]}")
            message = json.loads(await asyncio.wait_for(self.ws.recv(), left))
            kind = message.get("type")
            if kind == "state":
                self.state = message["state"]
            elif kind == "net":
                self.net = message["net"]
            elif kind == "attachPull":
                self.reports.append(message["pull"])
            elif kind == "error":
                raise AssertionError(f"the node refused: {message}")

    def pull(self, request):
        """The last report of that request."""
        mine = [r for r in self.reports if r["request"] == request]
        return mine[-1] if mine else None


def tree_files(folder):
    """Every file under `folder`, relative path → bytes."""
    found = {}
    for place, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(place, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = f.read()
    return found


class PullBetweenNodesTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(NODE, os.X_OK), f"{NODE} is not built")
        self.a, self.b = Sandbox(), Sandbox()
        self.addCleanup(self.b.close)
        self.addCleanup(self.a.close)
        self.window_a = Window(self, self.a, "machine-a", "pc-a")
        self.window_b = Window(self, self.b, "machine-b", "pc-b")
        self.window_a.peers = {"machine-b": self.window_b}
        self.window_b.peers = {"machine-a": self.window_a}
        for box in (self.a, self.b):
            join = os.path.join(box.root, "varnel-net")
            with open(join, "w") as f:
                f.write(f'#!/bin/sh\nexec "{sys.executable}" "{os.path.join(HERE, "window_join.py")}" "$@"\n')
            os.chmod(join, 0o755)
            # No agent CLI: the session only receives files.
            box.env.update(VARNEL_NET_PATH=join, VARNEL_CLAUDE_PATH=os.path.join(box.root, "no-claude"))

        # B's folder: small files in up to three levels, and after the first few of them (in the
        # tree's order) one file of two pieces.
        self.source = os.path.join(os.path.realpath(self.b.root), "tree")
        for i in range(SMALL_FILES):
            place = os.path.join(self.source, "a") if i < 20 else os.path.join(self.source, "c", f"d{i % 4}", f"e{i % 3}")
            os.makedirs(place, exist_ok=True)
            with open(os.path.join(place, f"f{i:04}.txt"), "wb") as f:
                f.write(f"{i}:".encode() + os.urandom(i % 50))
        os.makedirs(os.path.join(self.source, "b"))
        self.big = os.path.join(self.source, "b", "big.bin")
        with open(self.big, "wb") as f:
            f.write(os.urandom(PIECE + 54321))

        # The session's folder on a memory file system where there is one: the node syncs every
        # file it receives to its disk, and 2,001 of those would be most of this check's time.
        memory = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
        self.folder = os.path.realpath(tempfile.mkdtemp(prefix="varnel-e2e-pull-", dir=memory or self.a.root))
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.attachments = os.path.join(self.folder, ".varnel", "attachments")

        for box, window in ((self.b, self.window_b), (self.a, self.window_a)):
            node = box.start("--port", "0", "--web", box.web)
            self.addCleanup(self.stop, box, node)
            window.node_port = box.wait_listening(node)
            until(window.secret, f"{window.id}'s join")
        self.port = self.window_a.node_port
        self.box = self.a  # for pairing with A
        self.token = client_socket_test.ClientSocketTest.pair(self)

    def stop(self, box, node):
        if node.poll() is None:
            node.send_signal(signal.SIGTERM)
            self.assertEqual(node.wait(timeout=PATIENCE), 0, box.output(node)[-3000:])

    def leftovers(self):
        """What the session's attachments hold besides their fixed members, and any part file."""
        entries = set(os.listdir(self.attachments)) - {".partial", ".gitignore"}
        partial = os.path.join(self.attachments, ".partial")
        return entries, set(os.listdir(partial)) if os.path.isdir(partial) else set()

    async def connect(self):
        ws = await websockets.connect(f"ws://127.0.0.1:{self.port}/ws", max_size=None)
        client = Client(ws)
        await client.send({"type": "auth", "token": self.token})
        await client.send({"type": "workspace.add", "path": self.folder, "title": "pulls"})

        def session():
            workspaces = (client.state or {}).get("workspaces") or []
            return workspaces and workspaces[0].get("sessions") and workspaces[0]["sessions"][0]["id"]

        self.session = await client.until(session, "session on A")
        await client.until(lambda: client.net and any(m["id"] == "machine-b" for m in client.net.get("machines", [])),
                           "B among A's machines")
        return client

    def test_a_large_folder_asks_cancels_clean_and_copies_whole_and_a_change_is_reported(self):
        asyncio.run(asyncio.wait_for(self.check(), 4 * PATIENCE))

    async def check(self):
        client = await self.connect()
        try:
            await self.pull_canceled_in_a_piece(client)
            await self.pull_confirmed_beside_a_changing_file(client)
        finally:
            await client.ws.close()

    def hold_second_piece(self, path, then):
        """Holds A's request for the second piece of B's file `path` once: `then` runs first,
        and the request is carried when `go` is set."""
        held, go = threading.Event(), threading.Event()
        self.addCleanup(go.set)

        def before(target, route, query):
            if route == "/api/files/content" and query.get("path") == path and query.get("offset") == str(PIECE):
                self.window_a.before_carrying = None
                then()
                held.set()
                go.wait(PATIENCE)

        self.window_a.before_carrying = before
        return held, go

    async def pull(self, client, request, *files):
        """Asks for B's folder (and `files` after it) and waits for the ask."""
        await client.send({"type": "attach.fromMachine", "request": request, "session": self.session,
                           "machine": "machine-b", "paths": [self.source, *files], "folders": [self.source]})
        asked = await client.until(lambda: (r := client.pull(request)) and r["items"][0]["state"] == ASK and r,
                                   f"the ask of {request}")
        item = asked["items"][0]
        self.assertEqual((item["files"], item["size"]),
                         (SMALL_FILES + 1, sum(map(len, tree_files(self.source).values()))))
        # Nothing is made before the yes.
        self.assertEqual(self.leftovers() if os.path.isdir(self.attachments) else (set(), set()), (set(), set()))

    async def pull_canceled_in_a_piece(self, client):
        await self.pull(client, "canceled")
        held, go = self.hold_second_piece(self.big, lambda: None)
        await client.send({"type": "attach.confirm", "request": "canceled"})
        self.assertTrue(await asyncio.to_thread(held.wait, PATIENCE), "the big file's second piece was never asked")
        # Mid-copy: the reserved folder with the files before the big one, and its part file.
        entries, parts = self.leftovers()
        self.assertEqual((entries, len(parts)), ({"tree"}, 1))
        self.assertEqual(len(tree_files(os.path.join(self.attachments, "tree"))), 20)
        await client.send({"type": "attach.cancel", "request": "canceled"})
        until(lambda: self.leftovers() == (set(), set()), "the canceled pull's folder and part file removed")
        go.set()

    async def pull_confirmed_beside_a_changing_file(self, client):
        changing = os.path.join(os.path.realpath(self.b.root), "changing.bin")
        with open(changing, "wb") as f:
            f.write(os.urandom(PIECE + 100))
        await self.pull(client, "confirmed", changing)
        before = tree_files(self.source)

        def change():
            # Other bytes at the same size, where the first piece already went.
            with open(changing, "r+b") as f:
                f.write(os.urandom(64))

        _, go = self.hold_second_piece(changing, change)
        go.set()
        await client.send({"type": "attach.confirm", "request": "confirmed"})
        done = await client.until(lambda: (r := client.pull("confirmed")) and
                                  all(i["state"] in ("done", "failed", "canceled") for i in r["items"]) and r,
                                  "the end of the confirmed pull")
        folder, file = done["items"]
        self.assertEqual((folder["state"], folder["doneFiles"], folder["failedFiles"]), ("done", SMALL_FILES + 1, 0),
                         folder)
        # Nothing the canceled pull left took the folder's name.
        self.assertEqual(folder["name"], "tree")
        copied = tree_files(os.path.join(self.attachments, "tree"))
        self.assertEqual(len(copied), SMALL_FILES + 1)
        self.assertEqual({k: hashlib.sha256(v).hexdigest() for k, v in copied.items()},
                         {k: hashlib.sha256(v).hexdigest() for k, v in before.items()})
        self.assertEqual((file["state"], file.get("error")), ("failed", CHANGED), file)
        self.assertEqual(self.leftovers(), ({"tree"}, set()))

if __name__ == "__main__":
    unittest.main()
