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
import subprocess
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
from node_program_test import NODE, Sandbox, http, installed_claude  # noqa: E402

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
        return asyncio.run(asyncio.wait_for(coroutine, 120))

    async def two_viewers(self, token):
        """Two clients that show memos, both viewing the one session of a new workspace, whose
        book starts empty."""
        a, _ = await self.client(token)
        await a.send(json.dumps({"type": "workspace.add", "path": self.work}))
        state = await receive_type(a, "state", lambda m: m["state"]["workspaces"])
        session = state["state"]["workspaces"][0]["sessions"][0]["id"]
        b, _ = await self.client(token)
        for ws in (a, b):
            await ws.send(json.dumps({"type": "focus", "session": session}))
            first = await receive_type(ws, "memo")
            self.assertEqual(first["memo"], {"pieces": [], "version": 0})
        return a, b, session

    def stored_memos(self, session, check):
        """The session's memo file once `check` holds for its content (the book is written off
        the node's actor, right after the change); the last content read, or None."""
        path = os.path.join(self.box.data, "memos", session.lower() + ".json")
        deadline = time.monotonic() + WAIT
        stored = None
        while time.monotonic() < deadline:
            try:
                with open(path) as f:
                    stored = json.load(f)
                if check(stored):
                    break
            except (OSError, ValueError):
                pass
            time.sleep(0.02)
        return stored

    def test_a_memo_reaches_a_second_client_and_survives_a_restart(self):
        self.start()
        token = self.pair()

        async def add():
            a, b, session = await self.two_viewers(token)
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

        session = self.run_async(add())
        self.assertIsNotNone(self.stored_memos(session, lambda stored: True))
        self.stop()

        self.start()

        async def after_restart():
            c, state = await self.client(token)
            self.assertEqual(state["workspaces"][0]["sessions"][0].get("memos"), 1)
            await c.send(json.dumps({"type": "focus", "session": session}))
            book = await receive_type(c, "memo")
            self.assertEqual(book["memo"]["version"], 1)
            self.assertEqual(book["memo"]["pieces"][0]["blocks"], ["다시 볼 것"])
            # Closing the session keeps it while it has memos.
            await c.send(json.dumps({"type": "session.close", "session": session}))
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

    def test_memos_added_from_two_clients_at_once_are_each_stored_once(self):
        self.start()
        token = self.pair()

        async def race():
            a, b, session = await self.two_viewers(token)
            notes = [f"{who} 메모 {n}" for n in range(3) for who in ("a", "b")]
            # Sent without waiting for any answer: the adds overlap on the node.
            await asyncio.gather(*[(a if note.startswith("a") else b).send(
                json.dumps({"type": "memo.add", "session": session, "add": {"note": note}}))
                for note in notes])
            final = await receive_type(a, "memo", lambda m: m["memo"]["version"] >= len(notes))
            self.assertEqual(final["memo"]["version"], len(notes))
            blocks = sorted(p["blocks"][0] for p in final["memo"]["pieces"])
            self.assertEqual(blocks, sorted(notes))
            await a.close()
            await b.close()
            return session

        session = self.run_async(race())
        stored = self.stored_memos(session, lambda stored: stored.get("version") == 6)
        self.assertIsNotNone(stored)
        self.assertEqual(stored.get("version"), 6, stored)
        self.assertEqual(len(stored["pieces"]), 6)

    def use_scripted_model(self, rules):
        """Starts the scripted model with `rules` and points the box's agent at it."""
        path = os.path.join(self.box.root, "rules.json")
        with open(path, "w") as f:
            json.dump(rules, f)
        model = subprocess.Popen([sys.executable, os.path.join(SHARED, "agent-lab", "fake-model.py"),
                                  "--port", "0", "--rules", path],
                                 stdout=subprocess.PIPE, text=True)
        self.addCleanup(model.stdout.close)
        self.addCleanup(model.wait)
        self.addCleanup(model.terminate)
        port = int(model.stdout.readline())
        self.box.env.update(ANTHROPIC_BASE_URL=f"http://127.0.0.1:{port}",
                            ANTHROPIC_API_KEY="sk-ant-api03-fakefakefakefakefakefakefakefake",
                            CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC="1")

    def test_history_lists_searches_and_opens_what_the_real_cli_wrote(self):
        claude = installed_claude(self)
        self.use_scripted_model({"rules": [{"when": "quokka", "text": "Quokkas live on Rottnest Island."}],
                                 "default": "Noted."})
        for prompt in ("Where do quokkas live?", "Say something else."):
            ran = subprocess.run([claude, "-p", prompt], cwd=self.work, env=self.box.env,
                                 capture_output=True, text=True, timeout=120)
            self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        projects = os.path.join(self.box.root, ".claude", "projects")
        written = [name[:-len(".jsonl")].upper() for folder in os.listdir(projects)
                   for name in os.listdir(os.path.join(projects, folder)) if name.endswith(".jsonl")]
        self.assertEqual(len(written), 2)
        self.start()
        token = self.pair()

        async def check():
            ws, _ = await self.client(token)
            await ws.send(json.dumps({"type": "history.search", "request": "q", "query": "ROTTNEST island"}))
            hits = []
            while True:
                batch = await receive_type(ws, "historyHits")
                hits += batch["result"]["hits"]
                if batch["result"]["done"]:
                    self.assertFalse(batch["result"]["truncated"])
                    break
            replies = [h for h in hits if h["role"] == "assistant"]
            self.assertEqual(len(replies), 1, hits)
            hit = replies[0]
            self.assertIn(hit["conversation"], written)
            self.assertIn("Rottnest Island", hit["snippet"])
            start, length = hit["match"]
            self.assertEqual(hit["snippet"][start:start + length], "Rottnest Island")
            self.assertEqual(hit["folder"], self.work)
            self.assertEqual(hit["title"], "Where do quokkas live?")
            await ws.send(json.dumps({"type": "history.open", "request": "w", "conversation": hit["conversation"],
                                      "offset": hit["offset"], "segment": hit["segment"]}))
            window = (await receive_type(ws, "historyWindow"))["window"]
            self.assertEqual(window["request"], "w")
            self.assertNotIn("error", window)
            self.assertFalse(window["running"])
            target = [s for s in window["segments"] if s["id"] == window["target"]]
            self.assertEqual(len(target), 1, window)
            self.assertIn("Rottnest Island", target[0].get("text", ""))
            await ws.close()

        self.run_async(check())

    def test_a_polish_is_answered_by_the_real_cli_and_a_second_request_drops_the_first(self):
        claude = installed_claude(self)
        self.use_scripted_model({"default": "Noted."})
        self.box.env["VARNEL_CLAUDE_PATH"] = claude
        self.start()
        token = self.pair()

        async def check():
            ws, _ = await self.client(token)
            await ws.send(json.dumps({"type": "workspace.add", "path": self.work}))
            state = await receive_type(ws, "state", lambda m: m["state"]["workspaces"]
                                       and m["state"].get("setup") == "ready")
            session = state["state"]["workspaces"][0]["sessions"][0]["id"]
            for request in ("p1", "p2"):
                await ws.send(json.dumps({"type": "prompt.polish", "request": request, "session": session,
                                          "text": "uh so make the the build faster", "language": "en"}))
            answers = []
            deadline = time.monotonic() + 90
            while not any(a["request"] == "p2" for a in answers) and time.monotonic() < deadline:
                try:
                    answers.append(await asyncio.wait_for(receive_type(ws, "promptPolished"), 5))
                except asyncio.TimeoutError:
                    pass
            answer = [a for a in answers if a["request"] == "p2"]
            self.assertEqual(len(answer), 1, answers)
            # The agent ran and its answer was read: a text, or one the acceptance test refused.
            self.assertTrue("text" in answer[0] or answer[0].get("failure") == "rejected", answer)
            # The first request ends dropped (before its run or when its answer comes back) and
            # is never answered.
            deadline = time.monotonic() + 90
            while "다듬기 dropped" not in self.box.output(self.node) and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            self.assertIn("다듬기 dropped", self.box.output(self.node))
            try:
                while True:
                    answers.append(await asyncio.wait_for(receive_type(ws, "promptPolished"), 1))
            except asyncio.TimeoutError:
                pass
            self.assertEqual([a for a in answers if a["request"] == "p1"], [])
            await ws.close()

        self.run_async(check())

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
