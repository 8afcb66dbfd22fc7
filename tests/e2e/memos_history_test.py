#!/usr/bin/env python3
"""End-to-end checks of memos, history search and workspace import on `varnel-node run`:
a memo added from one client reaches a second client that shows memos and is still there
after the node restarts; a history search over the agent's projects folder (transcripts the
real CLI wrote) finds a phrase and ends with a done batch; `varnel-node import` brings a
workspace in once. Each check runs a node on temporary folders."""

import asyncio
import json
import os
import re
import shutil
import signal
import sys
import time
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

SHARED = os.environ.get("VARNEL_SHARED_DIR", os.path.join(HERE, "../../../shared"))
TRANSCRIPTS = os.path.join(SHARED, "testdata", "claude-code", "transcripts")
WAIT = 10  # seconds: the longest any one answer may take


async def receive(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), WAIT))


async def receive_type(ws, wanted, check=lambda message: True):
    """The next message of type `wanted` that passes `check`, skipping others."""
    while True:
        message = await receive(ws)
        if message["type"] == wanted and check(message):
            return message


class MemosHistoryTest(unittest.TestCase):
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

    def stop(self):
        self.node.send_signal(signal.SIGTERM)
        self.assertEqual(self.node.wait(timeout=30), 0)

    def pair(self):
        paired = self.box.command("pair", "--port", str(self.port))
        self.assertEqual(paired.returncode, 0, paired.stderr)
        code = re.search(r"짝짓기 코드: (\d{6})", paired.stdout).group(1)
        status, _, body = http(self.port, "POST", "/api/pair",
                               json.dumps({"code": code, "name": "e2e"}).encode())
        self.assertEqual(status, 200, body)
        return json.loads(body)["token"]

    async def client(self, token, features=("chatMemos",)):
        ws = await websockets.connect(self.uri, max_size=None)
        await ws.send(json.dumps({"type": "auth", "token": token}))
        await receive_type(ws, "hello")
        state = await receive_type(ws, "state")
        await ws.send(json.dumps({"type": "screen.features", "features": list(features)}))
        return ws, state["state"]

    def run_async(self, coroutine):
        asyncio.run(asyncio.wait_for(coroutine, 120))

    def test_a_memo_reaches_a_second_client_and_survives_a_restart(self):
        self.start()
        token = self.pair()

        async def add():
            a, _ = await self.client(token)
            await a.send(json.dumps({"type": "workspace.add", "path": self.work}))
            state = await receive_type(a, "state", lambda m: m["state"]["workspaces"])
            session = state["state"]["workspaces"][0]["sessions"][0]["id"]
            b, _ = await self.client(token)
            for ws in (a, b):
                await ws.send(json.dumps({"type": "focus", "session": session}))
                first = await receive_type(ws, "memo")
                self.assertEqual(first["memo"], {"pieces": [], "version": 0})
            await a.send(json.dumps({"type": "memo.add", "session": session,
                                     "add": {"note": "  다시 볼 것 \n"}}))
            seen = await receive_type(b, "memo")
            self.assertEqual(seen["memo"]["version"], 1)
            self.assertEqual(seen["memo"]["pieces"][0]["blocks"], ["다시 볼 것"])
            counted = await receive_type(b, "state", lambda m: m["state"]["workspaces"][0]["sessions"][0].get("memos"))
            self.assertEqual(counted["state"]["workspaces"][0]["sessions"][0]["memos"], 1)
            await a.close()
            await b.close()
            return session

        holder = {}

        async def first_run():
            holder["session"] = await add()

        self.run_async(first_run())
        memo_file = os.path.join(self.box.data, "memos", holder["session"].lower() + ".json")
        # The book is written off the node's actor, right after the change.
        deadline = time.monotonic() + WAIT
        while not os.path.exists(memo_file) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertTrue(os.path.exists(memo_file))
        self.stop()

        self.start()

        async def after_restart():
            c, state = await self.client(token)
            self.assertEqual(state["workspaces"][0]["sessions"][0].get("memos"), 1)
            await c.send(json.dumps({"type": "focus", "session": holder["session"]}))
            book = await receive_type(c, "memo")
            self.assertEqual(book["memo"]["version"], 1)
            self.assertEqual(book["memo"]["pieces"][0]["blocks"], ["다시 볼 것"])
            # Closing the session keeps it while it has memos.
            await c.send(json.dumps({"type": "session.close", "session": holder["session"]}))
            notice = await receive_type(c, "notice")
            self.assertEqual(notice["text"]["code"], "memo.closeHasMemos")
            await c.close()

        self.run_async(after_restart())

    def test_history_search_finds_a_phrase_in_the_agents_transcripts(self):
        projects = os.path.join(self.box.root, ".claude", "projects")
        for name in ("16-narrow", "10-plan-mode"):
            shutil.copytree(os.path.join(TRANSCRIPTS, name, "projects"), projects, dirs_exist_ok=True)
        self.start()
        token = self.pair()

        async def search():
            ws, _ = await self.client(token)
            await ws.send(json.dumps({"type": "history.search", "request": "q1",
                                      "query": "Run the long cleanup"}))
            hits = []
            while True:
                batch = await receive_type(ws, "historyHits")
                self.assertEqual(batch["result"]["request"], "q1")
                hits += batch["result"]["hits"]
                if batch["result"]["done"]:
                    break
            self.assertTrue(hits)
            hit = hits[0]
            self.assertEqual(hit["conversation"], "B2A8ECE2-07A6-4E8D-A512-B295770D5B8A")
            self.assertEqual(hit["role"], "user")
            self.assertIn("Run the long cleanup", hit["snippet"])
            self.assertIsInstance(hit["offset"], int)
            # A one-letter query answers at once with an empty done batch.
            await ws.send(json.dumps({"type": "history.search", "request": "q2", "query": "x"}))
            short = await receive_type(ws, "historyHits")
            self.assertEqual(short["result"], {"done": True, "hits": [], "request": "q2", "truncated": False})
            await ws.close()

        self.run_async(search())

    def test_import_brings_a_workspace_in_once(self):
        self.start()
        listing = {"version": 2, "workspaces": [
            {"id": "6A1F3C2B-1111-4222-8333-944455556666", "name": "work", "folderPath": self.work,
             "sessions": [{"id": "6A1F3C2B-1111-4222-8333-944455557777",
                           "claudeSessionID": "6A1F3C2B-1111-4222-8333-944455558888",
                           "customTitle": False}]},
            {"id": "6A1F3C2B-1111-4222-8333-944455559999", "name": "gone",
             "folderPath": os.path.join(self.box.root, "gone"), "sessions": []}]}
        path = os.path.join(self.box.root, "old-workspaces.json")
        with open(path, "w") as f:
            json.dump(listing, f)
        first = self.box.command("import", path, "--port", str(self.port))
        self.assertEqual(first.returncode, 0, first.stdout + first.stderr)
        self.assertEqual(first.stdout.splitlines(), [
            "새 워크스페이스 1개, 새 세션 1개를 가져왔어요.",
            "이 PC에 폴더가 없는 워크스페이스 1개는 건너뛰었어요."])
        second = self.box.command("import", "--port", str(self.port), path)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        self.assertEqual(second.stdout.splitlines()[-1], "이미 모두 가져온 목록이에요.")
        with open(os.path.join(self.box.data, "workspaces.json")) as f:
            saved = json.load(f)
        self.assertEqual([w["folderPath"] for w in saved["workspaces"]], [self.work])
        missing = self.box.command("import")
        self.assertEqual(missing.returncode, 1)
        self.assertIn("파일이 필요해요", missing.stdout + missing.stderr)


if __name__ == "__main__":
    unittest.main()
