#!/usr/bin/env python3
"""End-to-end check of a share guest: headless Chromium runs the channel's WebCrypto client
(testdata/relay_client.html) with a share pass through `varnel-net relay serve` and the node's
relay agent to a real `varnel-node` that hosts two sessions of the real agent CLI (scripted
model), one of them shared with the guest as a writer in `shares.json`.

The guest is admitted without a device token: its hello names it and the node's owner and
carries no home or roots, and its state holds the shared session alone. Its `session.send`
reaches the agent, and the owner's chat names the guest beside that message, also after the
node restarts (the sender book); the end of that turn is a notice in the guest's state. The owner removing the guest ends the guest's connection at
once with "shareEnded" and "unauthorized" "공유받은 세션이 없어요".

The relay side is that of relay_channel_test.py (a TLS front, the relay stand-in's `join`
wrapper for the node's join, certificates and the pass signed by the stand-in)."""

import asyncio
import json
import os
import shutil
import sys
import time
import unittest
import uuid

try:
    import websockets
except ImportError:  # another python first on PATH: use Debian's, which has the package
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    raise

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import relay_channel_test as relay  # noqa: E402
from node_program_test import NODE, Sandbox, http, scripted_agent  # noqa: E402
from screen_node_test import Reports, wait_for  # noqa: E402

GUEST_NAME = "손님 한 명"
NO_SHARES = "공유받은 세션이 없어요"
WAIT = 60  # seconds: the longest the agent may take to answer one prompt


async def receive(ws, timeout=WAIT):
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


async def receive_until(ws, check, timeout=WAIT):
    """Messages until one passes `check`; that one."""
    deadline = time.time() + timeout
    while True:
        message = await receive(ws, max(0.1, deadline - time.time()))
        if check(message):
            return message


class ChatView:
    """The segments of one session as the node's chat deltas build them up."""

    def __init__(self, session):
        self.session, self.segments = session, []

    def take(self, message):
        if message.get("type") == "chat" and message.get("session") == self.session:
            self.segments = self.segments[:message.get("from", 0)] + message.get("segments", [])
        return self

    def user(self, text):
        return next((s for s in self.segments if s.get("kind") == "user" and text in s.get("text", "")
                     and not s.get("pending")), None)


class GuestShareLab(unittest.TestCase):
    standin = relay.RelayChannelTest.standin
    start_relay = relay.RelayChannelTest.start_relay
    start_tls_front = relay.RelayChannelTest.start_tls_front
    set_up_relay = relay.RelayChannelTest.set_up_relay
    open_relay_page = relay.RelayChannelTest.open_relay_page
    stop_node = relay.RelayChannelTest.stop_node
    read = staticmethod(relay.RelayChannelTest.read)

    def setUp(self):
        self.assertIsNotNone(shutil.which("chromium"), "chromium is installed by scripts/install-deps.sh")
        for program in (NODE, relay.NET, relay.STANDIN):
            self.assertTrue(os.access(program, os.X_OK), f"{program} is not built")
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.seed = os.urandom(32).hex()
        self.service_key = self.standin("service-key")

    def run_async(self, coroutine):
        return asyncio.run(asyncio.wait_for(coroutine, 4 * WAIT))

    def start(self):
        node = self.box.start("--port", "0", "--web", self.box.web)
        self.addCleanup(self.stop_node, node)
        return node, self.box.wait_listening(node)

    def pair(self, port):
        paired = self.box.command("pair", "--port", str(port))
        self.assertEqual(paired.returncode, 0, paired.stderr)
        code = paired.stdout.split("짝짓기 코드: ")[1][:6]
        status, _, body = http(port, "POST", "/api/pair", json.dumps({"code": code, "name": "e2e"}).encode())
        self.assertEqual(status, 200, body)
        return json.loads(body)["token"]

    async def owner(self, port, token):
        ws = await websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=None)
        await ws.send(json.dumps({"type": "auth", "token": token}))
        self.assertEqual((await receive(ws))["type"], "hello")
        state = await receive_until(ws, lambda m: m["type"] == "state")
        return ws, state["state"]

    def test_a_guest_sees_only_its_session_types_into_it_and_is_cut_off_when_removed(self):
        account, guest_account, node_id = str(uuid.uuid4()), str(uuid.uuid4()), str(uuid.uuid4())
        folder, _ = scripted_agent(self, self.box, {"rules": [
            {"when": "owner says", "text": "Owner heard."},
            {"when": "guest says", "text": "Guest heard."}], "default": "ok"}, folder_name="shared")
        other = os.path.realpath(os.path.join(self.box.root, "private"))
        os.makedirs(other)
        with open(os.path.join(self.box.root, ".claude.json")) as f:
            home = json.load(f)
        home["projects"][other] = {"hasTrustDialogAccepted": True}
        with open(os.path.join(self.box.root, ".claude.json"), "w") as f:
            json.dump(home, f)

        # The relay and the node's certificate, as relay_channel_test sets them up.
        page = self.set_up_relay(account, node_id, guest_account, GUEST_NAME)

        # First run: the owner opens both folders; the node keeps them in its workspace list.
        node, port = self.start()
        token = self.pair(port)

        async def open_folders():
            ws, _ = await self.owner(port, token)
            for path in (folder, other):
                await ws.send(json.dumps({"type": "workspace.add", "path": path}))
            state = await receive_until(ws, lambda m: m["type"] == "state" and len(m["state"]["workspaces"]) == 2)
            await ws.close()
            by_folder = {w["folderPath"]: w["sessions"][0]["id"] for w in state["state"]["workspaces"]}
            return by_folder[folder], by_folder[other]

        shared, private = self.run_async(open_folders())
        self.stop_node(node)
        # The owner's node shares the first session with the guest, as a writer.
        with open(os.path.join(self.box.data, "shares.json"), "w") as f:
            json.dump({"sessions": {shared.upper(): [{
                "account": guest_account, "name": GUEST_NAME, "email": "guest@example.com", "role": "write",
                "state": "active", "addedAt": "2026-01-01T00:00:00Z"}]}}, f)

        node, port = self.start()
        self.assertTrue(wait_for(lambda: f"({node_id})" in self.read(self.relay_log)),
                        self.read(self.relay_log) + self.box.output(node)[-3000:])
        relay.serve_relay_page(self.box.web)
        reports = Reports()
        self.addCleanup(reports.close)
        removed_at = {}

        async def share_and_remove():
            ws, _ = await self.owner(port, token)
            await ws.send(json.dumps({"type": "focus", "session": shared}))
            view = ChatView(shared)
            # The owner's own prompt answered: the agent is up before the guest types.
            await ws.send(json.dumps({"type": "session.send", "session": shared, "text": "owner says hi"}))
            await receive_until(ws, lambda m: view.take(m).user("owner says hi") and any(
                "Owner heard." in s.get("text", "") for s in view.segments))
            steps = [["guest", "guest", {"kind": "ws", "path": "/ws"},
                      [{"type": "auth", "token": ""}, {"type": "focus", "session": shared},
                       {"type": "session.send", "session": shared, "text": "guest says hello"}], 99]]
            self.open_relay_page(port, reports, steps, page)
            # The guest's text reaches the agent and the owner's chat names the guest.
            last = {}

            def answered(m):
                if m["type"] == "state":
                    last["state"] = m["state"]
                return view.take(m).user("guest says hello") and any(
                    "Guest heard." in s.get("text", "") for s in view.segments)

            def turn_over():
                sessions = [s for w in last.get("state", {}).get("workspaces", []) for s in w["sessions"]]
                return any(s["id"] == shared and s["display"]["state"] != "working" for s in sessions)

            def ended(m):
                answered(m)
                return turn_over()

            await receive_until(ws, answered)
            # The turn ends before the guest goes, so that its notice reaches the guest.
            if not turn_over():
                await receive_until(ws, ended)
            guest_line = view.user("guest says hello")
            owner_line = view.user("owner says hi")
            await ws.send(json.dumps({"type": "share.remove", "session": shared, "account": guest_account}))
            removed_at["time"] = time.time()
            closed = wait_for(lambda: reports.find(lambda r: r.get("step") == "guest"), 10)
            removed_at["closed"] = time.time()
            await ws.close()
            return guest_line, owner_line, closed

        guest_line, owner_line, closed = self.run_async(share_and_remove())
        with self.subTest("the owner's chat names the guest beside its message only"):
            self.assertEqual(guest_line.get("sender"), GUEST_NAME, guest_line)
            self.assertNotIn("sender", owner_line)
        self.assertIsNotNone(closed, "the guest's channel did not end")
        result = json.loads(closed["value"])
        self.assertNotIn("error", result, result)
        messages = [json.loads(m["text"]) for m in result["messages"]]
        kinds = [m["type"] for m in messages]
        with self.subTest("the guest is admitted by its pass alone: a guest hello, then its state"):
            self.assertEqual(kinds[:2], ["hello", "state"], kinds)
            hello = messages[0]["hello"]
            self.assertEqual(hello.get("guest"), {"account": guest_account, "name": GUEST_NAME,
                                                  "owner": hello["guest"]["owner"]}, hello)
            self.assertTrue(hello["guest"]["owner"], hello)
            self.assertEqual((hello.get("home", ""), hello.get("roots", [])), ("", []), hello)
            self.assertNotIn("shells", hello.get("features", []))
        with self.subTest("every state the guest gets holds the shared session and nothing else"):
            states = [m["state"] for m in messages if m["type"] == "state"]
            self.assertTrue(states)
            for state in states:
                ids = [s["id"] for w in state["workspaces"] for s in w["sessions"]]
                self.assertEqual(ids, [shared], state)
                self.assertNotIn(folder, json.dumps(state))
                self.assertNotIn(private, json.dumps(state))
        with self.subTest("the end of the guest's turn is a notice in the guest's state"):
            notices = [n for state in states for n in state.get("notices", [])]
            self.assertIn(("finished", shared), [(n["kind"], n["session"]) for n in notices], states[-1])
        with self.subTest("removing the guest ends its connection at once with the reasons"):
            self.assertLess(removed_at["closed"] - removed_at["time"], 1.0)
            self.assertEqual(messages[-2:], [
                {"type": "shareEnded", "session": shared, "reason": "removed"},
                {"type": "unauthorized", "reason": NO_SHARES}], kinds)
            self.assertEqual(result["closed"], "")
        # The removal is saved after the guest is cut off; the test waits for the file.
        def saved_sessions():
            with open(os.path.join(self.box.data, "shares.json")) as f:
                return json.load(f)["sessions"]
        self.assertTrue(wait_for(lambda: saved_sessions() == {}, 10), saved_sessions())

        # After a restart the owner's chat still names the guest.
        self.stop_node(node)
        node, port = self.start()

        async def after_restart():
            ws, _ = await self.owner(port, token)
            await ws.send(json.dumps({"type": "focus", "session": shared}))
            view = ChatView(shared)
            await receive_until(ws, lambda m: view.take(m).user("guest says hello"))
            await ws.close()
            return view.user("guest says hello")

        self.assertEqual(self.run_async(after_restart()).get("sender"), GUEST_NAME)
        with open(os.path.join(self.box.data, "senders", shared.lower() + ".json")) as f:
            self.assertIn(GUEST_NAME, json.load(f).values())


if __name__ == "__main__":
    unittest.main()
