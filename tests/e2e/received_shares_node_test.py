#!/usr/bin/env python3
"""End-to-end check of the shares another account gave this one, on a real `varnel-node run`
signed in to the hosted service's stand-in (tests/hosted): the node lists the share for its
client, fetches the passes for its share client's key and hands them to its `join` with PUT
/shares, shows the owner's node online as the share client reports it, carries the client's
/ws?machine=<owner node> to /peer/<owner node>/ws, answers a 403 there (the owner's node not
taking the pass) with new passes, and a leave removes the share at the service and withdraws
the pass.

The node launches its `join` as a member PC does (VARNEL_NET_PATH), but the stand-in join
(window_join.py) only hands it a local window served here: its share window answers as the
share client does (the key, the owner nodes its passes reach) and its /peer/ route refuses the
way a guest channel that the owner's node refused ends (403)."""

import asyncio
import http.server
import json
import os
import re
import signal
import sys
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "hosted"))
import client_socket_test  # noqa: E402
from client_socket_test import websockets  # noqa: E402
from hosted import KEY, HostedStandin  # noqa: E402
from node_program_test import NODE, PATIENCE, Sandbox  # noqa: E402

GUEST = "lee@example.com"
OWNER = "kim@example.com"
OWNER_NODE = "0B9C8D7E-6F5A-4B3C-2D1E-0F9A8B7C6D5E"
SESSION = "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D"
SHARE_KEY = "share-key-of-this-pc"


class ShareWindow:
    """The guest PC's local window: status, the share window, and /peer/ of the owner's node."""

    def __init__(self, test, box):
        self.lock = threading.Lock()
        self.held = []        # the pass texts the share client holds
        self.puts = []        # every list handed over
        self.peer_asks = []   # targets asked under /peer/
        self.net = os.path.join(box.data, "net")
        os.makedirs(self.net)
        window = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                window.answer(self, "GET")

            def do_PUT(self):
                window.answer(self, "PUT")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        thread.start()
        test.addCleanup(thread.join)
        test.addCleanup(self.server.shutdown)
        with open(os.path.join(self.net, "control.json"), "w") as f:
            json.dump({"controlURL": "http://127.0.0.1:9"}, f)
        with open(os.path.join(self.net, "window.json"), "w") as f:
            json.dump({"local": f"127.0.0.1:{self.server.server_address[1]}", "id": "machine-guest",
                       "hostname": "guest-pc"}, f)

    def secret(self):
        try:
            with open(os.path.join(self.net, "secret")) as f:
                return f.read()
        except FileNotFoundError:
            return None

    @staticmethod
    def send(handler, status, body, kind="application/json"):
        body = body if isinstance(body, bytes) else json.dumps(body).encode()
        handler.send_response(status)
        handler.send_header("Content-Type", kind)
        handler.send_header("Content-Length", str(len(body)))
        handler.send_header("Connection", "close")
        handler.end_headers()
        handler.wfile.write(body)
        handler.close_connection = True

    def shares(self):
        return [{"node": OWNER_NODE.lower(), "owner": "owner-account", "online": True, "exp": 0}] if self.held else []

    def answer(self, handler, method):
        if not self.secret() or handler.headers.get("X-Varnel-Mesh") != self.secret():
            return self.send(handler, 403, "권한이 없어요".encode(), "text/plain; charset=utf-8")
        path = urllib.parse.urlsplit(handler.path).path
        if path == "/status":
            return self.send(handler, 200, {"id": "machine-guest", "hostname": "guest-pc",
                                            "control": {"online": True}, "peers": []})
        with self.lock:
            if path == "/shares" and method == "GET":
                return self.send(handler, 200, {"key": SHARE_KEY, "shares": self.shares()})
            if path == "/shares" and method == "PUT":
                length = int(handler.headers.get("Content-Length") or 0)
                passes = json.loads(handler.rfile.read(length))["passes"]
                self.puts.append(passes)
                self.held = passes
                return self.send(handler, 200, {"shares": self.shares()})
            if re.fullmatch(r"/peer/[^/]+/ws", path):
                self.peer_asks.append(path)
                # What the share client answers when the owner's node refused the channel.
                return self.send(handler, 403, "공유한 사람의 PC가 채널을 열지 않았어요 (unauthorized)".encode(),
                                 "text/plain; charset=utf-8")
        return self.send(handler, 404, "없는 경로예요".encode(), "text/plain; charset=utf-8")


def until(check, what, seconds=PATIENCE):
    deadline = time.monotonic() + seconds
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not in {seconds} s")
        time.sleep(0.05)


class ReceivedSharesNodeTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(NODE, os.X_OK), f"{NODE} is not built")
        self.service = HostedStandin()
        self.addCleanup(self.service.close)
        self.service.control("account", {"email": OWNER, "name": "Kim"})
        self.share = self.service.control("received", {"owner": OWNER, "guest": GUEST, "node": OWNER_NODE,
                                                       "session": SESSION, "machine": "kim-desk",
                                                       "title": "리팩터링", "role": "write"})["id"]
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.window = ShareWindow(self, self.box)
        session = self.service.control("session", {"email": GUEST})
        with open(os.path.join(self.box.data, "account.json"), "w") as f:
            json.dump({"email": GUEST, "network": "lee-net"}, f)
        made = os.open(os.path.join(self.box.data, "account-session.json"), os.O_WRONLY | os.O_CREAT, 0o600)
        with os.fdopen(made, "w") as f:
            json.dump({"service": self.service.origin, "supabase": self.service.origin, "key": KEY,
                       "refresh": session["refresh_token"], "email": GUEST}, f)
        join = os.path.join(self.box.root, "varnel-net")
        with open(join, "w") as f:
            f.write(f'#!/bin/sh\nexec "{sys.executable}" "{os.path.join(HERE, "window_join.py")}" "$@"\n')
        os.chmod(join, 0o755)
        self.box.env.update(VARNEL_NET_PATH=join, VARNEL_CLAUDE_PATH=os.path.join(self.box.root, "no-claude"))
        node = self.box.start("--port", "0", "--web", self.box.web)
        self.addCleanup(self.stop, node)
        self.node = node
        self.port = self.box.wait_listening(node)
        until(self.window.secret, "the node's join")
        self.token = client_socket_test.ClientSocketTest.pair(self)

    def stop(self, node):
        if node.poll() is None:
            node.send_signal(signal.SIGTERM)
            self.assertEqual(node.wait(timeout=PATIENCE), 0, self.box.output(node)[-3000:])

    def asked(self, path, method="POST"):
        return sum(1 for entry in self.service.log() if entry["path"] == path and entry["method"] == method)

    def test_the_share_is_listed_online_refused_passes_are_renewed_and_a_leave_removes_it(self):
        asyncio.run(asyncio.wait_for(self.check(), 4 * PATIENCE))

    async def check(self):
        ws = await websockets.connect(f"ws://127.0.0.1:{self.port}/ws", max_size=None)
        state = {}

        async def until_state(check, what):
            deadline = time.monotonic() + PATIENCE
            while not check(state.get("state") or {}):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {what}; last state: {json.dumps(state.get('state'))[:2000]}\n"
                                         + self.box.output(self.node)[-3000:])
                message = json.loads(await asyncio.wait_for(ws.recv(), left))
                if message.get("type") == "state":
                    state["state"] = message["state"]
                elif message.get("type") == "error":
                    raise AssertionError(f"the node refused: {message}")

        try:
            await ws.send(json.dumps({"type": "auth", "token": self.token}))

            def listed_online(s):
                rows = s.get("received") or []
                return len(rows) == 1 and rows[0]["online"]

            await until_state(listed_online, "the received share online")
            row = state["state"]["received"][0]
            self.assertEqual((row["id"], row["owner"], row["node"], row["machine"], row["role"], row["state"]),
                             (self.share, "Kim", OWNER_NODE, "kim-desk", "write", "active"))
            pass_text = "standin-pass-" + OWNER_NODE.lower()
            self.assertEqual(self.window.puts, [[pass_text]])
            passes = self.asked("/api/app/shares/pass")
            self.assertEqual(passes, 1)

            # The client opens the owner's session through its own node: the way goes to the
            # window's share client, which the owner's node refused.
            relayed = await websockets.connect(
                f"ws://127.0.0.1:{self.port}/ws?" + urllib.parse.urlencode({"machine": OWNER_NODE}), max_size=None)
            try:
                await relayed.send(json.dumps({"type": "auth", "token": self.token}))
                first = json.loads(await asyncio.wait_for(relayed.recv(), PATIENCE))
                self.assertEqual(first["type"], "unreachable", first)
            finally:
                await relayed.close()
            self.assertEqual(self.window.peer_asks, [f"/peer/{OWNER_NODE}/ws"])
            # New passes within a minute (the first refusal is answered at once).
            await asyncio.to_thread(until, lambda: self.asked("/api/app/shares/pass") == 2, "new passes", 60)
            await asyncio.to_thread(until, lambda: len(self.window.puts) == 2, "the new passes handed over", 10)

            await ws.send(json.dumps({"type": "share.leave", "session": SESSION}))
            await until_state(lambda s: not s.get("received"), "the share gone")
            self.assertEqual(self.asked("/api/app/shares/received/" + self.share.lower(), "DELETE"), 1)
            await asyncio.to_thread(until, lambda: self.window.puts[-1] == [], "the pass withdrawn", 30)
            self.assertEqual(self.service.control("account", {"email": GUEST})["email"], GUEST)
        finally:
            await ws.close()
        log = self.box.output(self.node)
        self.assertNotIn(pass_text, log)
        self.assertIn("공유받은 세션의 통행증 1개를 기기 네트워크 도우미에 넘겼어요", log)
        self.assertIn("공유받은 세션을 내 목록에서 뺐어요 (공유 " + self.share[:8] + ")", log)


if __name__ == "__main__":
    unittest.main()
