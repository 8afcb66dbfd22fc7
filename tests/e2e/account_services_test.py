#!/usr/bin/env python3
"""End-to-end checks of the hosted account's services on `varnel-node run`, signed in to the
hosted service's stand-in (tests/hosted) with a remembered sign-in of an account of this PC
only: two clients watching the session groups see each saved change, a save from an older
version reaches both as the service's current groups, feedback comes back as
"feedbackResult"; the real agent CLI (scripted model) ending a turn gives exactly one
"finished" push about 2 s later (no push line of the log names the session's folder), and a
permission prompt one "permission" push."""

import asyncio
import json
import os
import re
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
sys.path.insert(0, os.path.join(HERE, "..", "hosted"))
from hosted import KEY, HostedStandin  # noqa: E402
from node_program_test import NODE, PATIENCE, Sandbox, http, scripted_agent  # noqa: E402

EMAIL = "owner@example.com"
WAIT = 20  # seconds: the longest one answer of the node may take on a loaded machine


async def receive(ws, deadline):
    left = deadline - time.monotonic()
    if left <= 0:
        raise AssertionError("no answer before the deadline")
    return json.loads(await asyncio.wait_for(ws.recv(), left))


async def receive_type(ws, wanted, check=lambda message: True, wait=WAIT):
    """The next message of type `wanted` that passes `check`, skipping others."""
    deadline = time.monotonic() + wait
    while True:
        message = await receive(ws, deadline)
        if message["type"] == wanted and check(message):
            return message


def private_file(path, content):
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(content)


class AccountServicesTest(unittest.TestCase):
    def setUp(self):
        if not os.access(NODE, os.X_OK):
            self.fail(f"{NODE} is not built")
        self.service = HostedStandin()
        self.addCleanup(self.service.close)
        self.service.control("account", {"email": EMAIL, "local": True})
        session = self.service.control("session", {"email": EMAIL})
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.box.env.pop("CLAUDE_CONFIG_DIR", None)
        self.box.env["VARNEL_CLAUDE_PATH"] = os.path.join(self.box.root, "no-claude")
        # Signed in as the node remembers it: the account of this PC only and its sign-in.
        os.makedirs(self.box.data, mode=0o700)
        private_file(os.path.join(self.box.data, "account.json"), json.dumps({"email": EMAIL, "remote": False}))
        private_file(os.path.join(self.box.data, "account-session.json"),
                     json.dumps({"service": self.service.origin, "supabase": self.service.origin, "key": KEY,
                                 "refresh": session["refresh_token"], "email": EMAIL}))

    def start(self):
        self.node = self.box.start("--port", "0", "--web", self.box.web)
        self.port = self.box.wait_listening(self.node)
        self.uri = f"ws://127.0.0.1:{self.port}/ws"
        paired = self.box.command("pair", "--port", str(self.port))
        self.assertEqual(paired.returncode, 0, paired.stderr)
        code = re.search(r"짝짓기 코드: (\d{6})", paired.stdout).group(1)
        status, _, body = http(self.port, "POST", "/api/pair", json.dumps({"code": code, "name": "e2e"}).encode())
        self.assertEqual(status, 200, body)
        self.token = json.loads(body)["token"]

    async def client(self):
        ws = await websockets.connect(self.uri, max_size=None)
        await ws.send(json.dumps({"type": "auth", "token": self.token}))
        await receive_type(ws, "hello")
        return ws

    def run_async(self, coroutine, seconds=180):
        return asyncio.run(asyncio.wait_for(coroutine, seconds))

    def test_groups_follow_saves_and_conflicts_and_feedback_is_answered(self):
        self.start()

        def groups_of(version, name):
            return {"version": version, "groups": [{"id": "g1", "name": name, "items": []}]}

        def shows(version):
            return lambda m: (m["groups"].get("groups") or {}).get("version") == version

        async def check():
            a = await self.client()
            b = await self.client()
            for ws in (a, b):
                first = await receive_type(ws, "sessionGroups")
                self.assertEqual(first["groups"], {"status": "ready", "groups": {"version": 0, "groups": []}})
            await a.send(json.dumps({"type": "groups.set", "baseVersion": 0,
                                     "groups": groups_of(0, "일")["groups"]}))
            for ws in (a, b):
                saved = await receive_type(ws, "sessionGroups", shows(1))
                self.assertEqual(saved["groups"]["groups"], groups_of(1, "일"))
            # Another device saves first; B's change from version 1 is refused and both are
            # shown what the service holds.
            self.service.control("groups", {"email": EMAIL, "groups": groups_of(0, "다른 기기")["groups"]})
            await b.send(json.dumps({"type": "groups.set", "baseVersion": 1,
                                     "groups": groups_of(0, "늦은 변경")["groups"]}))
            refused = await receive_type(b, "error")
            self.assertEqual(refused["message"], "다른 기기에서 먼저 그룹을 바꿨어요. 다시 해 주세요.")
            for ws in (a, b):
                current = await receive_type(ws, "sessionGroups", shows(2))
                self.assertEqual(current["groups"]["groups"], groups_of(2, "다른 기기"))

            await a.send(json.dumps({"type": "feedback.send", "feedback": {
                "request": "f-1", "kind": "bug", "body": "버튼이 안 눌려요", "platform": "web"}}))
            answer = await receive_type(a, "feedbackResult")
            self.assertEqual(answer, {"type": "feedbackResult", "request": "f-1", "ok": True})
            await a.close()
            await b.close()

        self.run_async(check())
        self.assertEqual(self.service.read("feedback"), [{"kind": "bug", "platform": "web", "account": EMAIL}])
        self.assertEqual(self.service.count("groupsSaves"), 2)
        log = self.box.output(self.node)
        self.assertIn("의견을 보냈어요: ok", log)
        self.assertNotIn("버튼이 안 눌려요", log)

    def agent_session(self, rules, asks=False):
        """The real agent CLI against the scripted model; with `asks` its home makes it ask
        before each tool call. Returns the helpers of the two push checks."""
        folder, _ = scripted_agent(self, self.box, rules)
        if asks:
            os.makedirs(os.path.join(self.box.root, ".claude"), exist_ok=True)
            with open(os.path.join(self.box.root, ".claude", "settings.json"), "w") as f:
                json.dump({"permissions": {"defaultMode": "default"}}, f)
        self.start()
        return folder

    def pushes(self, kind):
        return [p for p in self.service.read("pushes") if p["kind"] == kind]

    def wait_pushes(self, kind, count):
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            found = self.pushes(kind)
            if len(found) >= count:
                return found
            time.sleep(0.1)
        raise AssertionError(f"no {kind} push: {self.service.read('pushes')}")

    async def until(self, ws, session, wanted, resend=None):
        """Until the session shows display state `wanted` (not starting); answers the agent's
        one-time offer to make auto mode the default (kept manual) and sends `resend` again
        when the node refused it while the agent was not ready. The time it was seen."""
        answered = set()
        deadline = time.monotonic() + 3 * PATIENCE
        shown = []
        while True:
            try:
                message = await receive(ws, deadline)
            except (AssertionError, asyncio.TimeoutError):
                raise AssertionError(f"never {wanted}: {shown[-8:]}\n{self.box.output(self.node)[-2000:]}") from None
            if message["type"] == "session" and message["detail"].get("id") == session:
                for card in message["detail"].get("permissions") or []:
                    if card["id"] not in answered and "auto mode" in (card.get("detail") or ""):
                        answered.add(card["id"])
                        await ws.send(json.dumps({"type": "permission.answer", "session": session,
                                                  "request": card["id"], "decision": "answers",
                                                  "answers": {card["title"]: "No, keep manual mode"}}))
            elif message["type"] == "error" and resend:
                await ws.send(json.dumps(resend))
            elif message["type"] == "state":
                for workspace in message["state"].get("workspaces") or []:
                    for s in workspace.get("sessions") or []:
                        if s["id"] == session:
                            shown.append((s.get("starting"), (s.get("display") or {}).get("state")))
                            if not s.get("starting") and (s.get("display") or {}).get("state") == wanted:
                                return time.time()

    async def open_session(self, folder, focus):
        """A client and the session of a new workspace at `folder`, once idle; with `focus` the
        client shows the session (its cards come then; a turn it watches ends as seen)."""
        ws = await self.client()
        await ws.send(json.dumps({"type": "workspace.add", "path": folder, "title": "project"}))
        state = await receive_type(ws, "state", lambda m: m["state"].get("workspaces"), wait=PATIENCE)
        session = state["state"]["workspaces"][0]["sessions"][0]["id"]
        if focus:
            await ws.send(json.dumps({"type": "focus", "session": session}))
        await self.until(ws, session, "idle")
        return ws, session

    def test_a_finished_turn_pushes_once_about_two_seconds_later(self):
        folder = self.agent_session({"rules": [{"when": "say hello", "text": "hello there"}], "default": "ok"})

        async def run():
            ws, session = await self.open_session(folder, focus=False)
            prompt = {"type": "session.send", "session": session, "text": "say hello"}
            await ws.send(json.dumps(prompt))
            finished_at = await self.until(ws, session, "finished", resend=prompt)
            found = await asyncio.to_thread(self.wait_pushes, "finished", 1)
            # The debounce holds it 2 s.
            delay = found[0]["at"] - finished_at
            self.assertGreaterEqual(delay, 1.5)
            self.assertLess(delay, 2 + WAIT)
            self.assertEqual(found[0]["session"], session.lower())
            await asyncio.sleep(4)  # past a second debounce: a repeat would have come by now
            self.assertEqual(len(self.pushes("finished")), 1, self.service.read("pushes"))
            await ws.close()

        self.run_async(run(), seconds=6 * PATIENCE)
        log = self.box.output(self.node)
        self.assertIn("서비스 푸시 답: 200, 보낸 폰 1대", log)
        self.assertIn("푸시 결과 sent (finished, ", log)
        # A push carries the session's title and folder; no push line of the log does.
        for line in log.splitlines():
            if "푸시" in line:
                self.assertNotIn("project", line)

    def test_a_permission_prompt_pushes_once(self):
        folder = self.agent_session({"rules": [{"when": "make the file", "tool": "Write",
                                                "input": {"file_path": os.path.join(os.path.realpath(self.box.root),
                                                                                    "project", "made.txt"),
                                                          "content": "made"},
                                                "final": "made"}], "default": "ok"}, asks=True)

        async def run():
            ws, session = await self.open_session(folder, focus=True)
            # The agent's own offer at start may have been pushed as a permission already.
            earlier = len(self.pushes("permission"))
            prompt = {"type": "session.send", "session": session, "text": "make the file"}
            await ws.send(json.dumps(prompt))
            await self.until(ws, session, "awaitingPermission", resend=prompt)
            await asyncio.to_thread(self.wait_pushes, "permission", earlier + 1)
            await asyncio.sleep(4)
            self.assertEqual(len(self.pushes("permission")), earlier + 1, self.service.read("pushes"))
            await ws.close()

        self.run_async(run(), seconds=6 * PATIENCE)


if __name__ == "__main__":
    unittest.main()
