#!/usr/bin/env python3
"""End-to-end check that nothing a client was shown is lost when `varnel-node run` is killed
with SIGKILL: over several rounds a client adds memos and renames its session, the node is
killed the moment the client has seen the last memo and the new title, and the restarted node
still has both. Each check runs a node on temporary folders."""

import asyncio
import json
import os
import re
import sys
import unittest

try:
    import websockets
except ImportError:  # another python first on PATH: use Debian's, which has the package
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    raise

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from node_program_test import NODE, PATIENCE, Sandbox, http  # noqa: E402

ROUNDS = 5
ADDS = 20  # memo changes per round, sent without waiting for the answers


async def receive(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), PATIENCE))


async def receive_type(ws, wanted, check=lambda message: True):
    while True:
        message = await receive(ws)
        if message["type"] == wanted and check(message):
            return message


class KilledNodeTest(unittest.TestCase):
    def setUp(self):
        if not os.access(NODE, os.X_OK):
            self.fail(f"{NODE} is not built")
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.box.env.pop("CLAUDE_CONFIG_DIR", None)
        # No agent on PATH: sessions stay listed without launching.
        self.box.env["VARNEL_CLAUDE_PATH"] = os.path.join(self.box.root, "no-claude")
        self.work = os.path.join(self.box.root, "work")
        os.makedirs(self.work)

    def start(self):
        self.node = self.box.start("--port", "0", "--web", self.box.web)
        self.port = self.box.wait_listening(self.node)
        self.uri = f"ws://127.0.0.1:{self.port}/ws"

    def kill(self):
        self.node.kill()
        self.node.wait(timeout=PATIENCE)

    def pair(self):
        paired = self.box.command("pair", "--port", str(self.port))
        self.assertEqual(paired.returncode, 0, paired.stderr)
        code = re.search(r"짝짓기 코드: (\d{6})", paired.stdout).group(1)
        status, _, body = http(self.port, "POST", "/api/pair",
                               json.dumps({"code": code, "name": "e2e"}).encode())
        self.assertEqual(status, 200, body)
        return json.loads(body)["token"]

    async def client(self, token):
        ws = await websockets.connect(self.uri, max_size=None)
        await ws.send(json.dumps({"type": "auth", "token": token}))
        await receive_type(ws, "hello")
        state = await receive_type(ws, "state")
        await ws.send(json.dumps({"type": "screen.features", "features": ["chatMemos"]}))
        return ws, state["state"]

    @staticmethod
    def title_of(state, session):
        for workspace in state["workspaces"]:
            for entry in workspace["sessions"]:
                if entry["id"] == session:
                    return entry.get("title")
        return None

    def test_what_a_client_was_shown_survives_a_kill(self):
        self.start()
        token = self.pair()

        async def first():
            ws, _ = await self.client(token)
            await ws.send(json.dumps({"type": "workspace.add", "path": self.work}))
            state = await receive_type(ws, "state", lambda m: m["state"]["workspaces"])
            await ws.close()
            return state["state"]["workspaces"][0]["sessions"][0]["id"]

        session = asyncio.run(asyncio.wait_for(first(), PATIENCE))
        version = 0
        for round_ in range(1, ROUNDS + 1):
            title = f"제목 {round_}"

            async def change():
                ws, _ = await self.client(token)
                await ws.send(json.dumps({"type": "focus", "session": session}))
                book = await receive_type(ws, "memo")
                self.assertEqual(book["memo"]["version"], version, f"round {round_}: the book after the restart")
                for n in range(ADDS):
                    await ws.send(json.dumps({"type": "memo.add", "session": session,
                                             "add": {"note": f"{round_}-{n}"}}))
                await ws.send(json.dumps({"type": "session.rename", "session": session, "title": title}))
                memo_seen = title_seen = False
                while not (memo_seen and title_seen):
                    message = await receive(ws)
                    if message["type"] == "memo" and message["memo"]["version"] == version + ADDS:
                        memo_seen = True
                    if message["type"] == "state" and self.title_of(message["state"], session) == title:
                        title_seen = True
                # Killed at once, while the socket is still open.
                self.kill()
                await ws.close()

            asyncio.run(asyncio.wait_for(change(), PATIENCE))
            version += ADDS
            self.start()

            async def check():
                ws, state = await self.client(token)
                self.assertEqual(self.title_of(state, session), title, f"round {round_}: the title")
                await ws.close()

            asyncio.run(asyncio.wait_for(check(), PATIENCE))

        async def last():
            ws, _ = await self.client(token)
            await ws.send(json.dumps({"type": "focus", "session": session}))
            book = await receive_type(ws, "memo")
            self.assertEqual(book["memo"]["version"], version)
            await ws.close()

        asyncio.run(asyncio.wait_for(last(), PATIENCE))


if __name__ == "__main__":
    unittest.main()
