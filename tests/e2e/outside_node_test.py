#!/usr/bin/env python3
"""End-to-end check of outside sessions through `varnel-node run`: the real agent CLI started
in a tmux pane of the test's own (as a person starts it in their terminal, against the
scripted model) is listed in the state's "external" list while an owner is connected, a
client watching it gets its whole chat and then what a new turn adds, and a takeover ends the
CLI in its pane and resumes its conversation as a session of the node."""

import asyncio
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import client_socket_test  # noqa: E402
from client_socket_test import websockets  # noqa: E402
from node_program_test import API_KEY, NODE, Sandbox, scripted_agent  # noqa: E402
from terminal_fanout_test import processes_of  # noqa: E402

WAIT = 120  # seconds: the longest any one awaited state may take on a loaded machine


class Client:
    """An owner's /ws connection that keeps every message it got."""

    def __init__(self, ws):
        self.ws = ws
        self.messages = []
        self.state = None

    async def send(self, message):
        await self.ws.send(json.dumps(message))

    async def until(self, match, what, since=0):
        deadline = time.monotonic() + WAIT
        while True:
            for message in self.messages[since:]:
                if match(message):
                    return message
            since = len(self.messages)
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no " + what)
            try:
                message = json.loads(await asyncio.wait_for(self.ws.recv(), left))
            except asyncio.TimeoutError:
                raise AssertionError("no " + what) from None
            if message.get("type") == "state":
                self.state = message["state"]
            self.messages.append(message)


class OutsideThroughNodeTest(unittest.TestCase):
    def setUp(self):
        self.assertIsNotNone(shutil.which("tmux"), "tmux is installed by scripts/install-deps.sh")
        self.assertTrue(os.access(NODE, os.X_OK), f"{NODE} is not built")
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.folder, self.model_port = scripted_agent(
            self, self.box, {"rules": [{"when": "slow", "text": "a slow answer that streams for a good while",
                                        "chunk": 2, "chunk_delay": 0.3}], "default": "ok"})
        self.claude = self.box.env["VARNEL_CLAUDE_PATH"]
        self.node = self.box.start("--port", "0")
        self.port = self.box.wait_listening(self.node)
        self.token = client_socket_test.ClientSocketTest.pair(self)
        self.socket = f"varnel-outside-node-{os.getpid()}"
        self.addCleanup(self.tmux, "kill-server")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, *args], capture_output=True, text=True,
                              timeout=60).stdout

    def type(self, text):
        self.tmux("send-keys", "-t", "lab:a", "-l", text)
        self.tmux("send-keys", "-t", "lab:a", "Enter")

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "lab:a")

    def wait(self, condition, what):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if condition():
                return
            time.sleep(0.1)
        raise AssertionError(what + ":\n" + self.screen())

    def start_cli(self):
        """The CLI in a pane of its own, as a person starts it, after one answered turn."""
        env = {"HOME": self.box.root, "ANTHROPIC_BASE_URL": f"http://127.0.0.1:{self.model_port}",
               "ANTHROPIC_API_KEY": API_KEY, "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
               "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "xterm-256color"}
        shell = "env -i " + " ".join(f"{k}='{v}'" for k, v in env.items()) + " bash --norc"
        self.tmux("-f", "/dev/null", "new-session", "-d", "-s", "lab", "-n", "a", "-x", "120", "-y", "30",
                  "-c", self.folder, shell)
        self.type(self.claude)
        self.wait(lambda: "❯" in self.screen(), "the CLI never showed its input box")
        self.type("hello there")
        self.wait(lambda: self.screen().count("ok") >= 1, "the CLI never answered")

    def pane_command(self):
        return self.tmux("display-message", "-p", "-t", "lab:a", "#{pane_current_command}").strip()

    async def listed(self, owner):
        """The outside session of the test's folder, once the state lists it running."""
        state = await owner.until(
            lambda m: m.get("type") == "state" and any(
                e.get("running") and e.get("folder") == self.folder for e in m["state"].get("external") or []),
            "running outside session in the state")
        return next(e for e in state["state"]["external"] if e.get("folder") == self.folder)["id"]

    def in_conversation(self, text):
        """Whether a transcript of the sandbox's agent home holds the text."""
        for folder, _, names in os.walk(os.path.join(self.box.root, ".claude", "projects")):
            for name in names:
                if name.endswith(".jsonl"):
                    with open(os.path.join(folder, name), errors="replace") as f:
                        if text in f.read():
                            return True
        return False

    def assert_resumed_by_node(self, session):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            argvs = processes_of(self.box.root).values()
            if any("--resume" in argv and session.lower() in [a.lower() for a in argv] for argv in argvs):
                return
            time.sleep(0.2)
        self.fail(f"the node did not resume {session}: {list(processes_of(self.box.root).values())}\n"
                  + self.box.output(self.node)[-2000:])

    def test_a_takeover_when_idle_waits_for_the_turn_and_can_be_cancelled(self):
        self.start_cli()

        async def check():
            async with websockets.connect(f"ws://127.0.0.1:{self.port}/ws", max_size=None) as ws:
                owner = Client(ws)
                await owner.send({"type": "auth", "token": self.token})
                session = await self.listed(owner)

                def external(m, **want):
                    return m.get("type") == "state" and any(
                        e.get("id") == session and all(e.get(k) == v for k, v in want.items())
                        for e in m["state"].get("external") or [])
                self.type("slow please")
                await owner.until(lambda m: external(m, busy=True), "the outside session busy")
                await owner.send({"type": "external.takeover", "id": session, "whenIdle": True})
                await owner.until(lambda m: external(m, takeover="waiting"), "the takeover waiting")
                await owner.send({"type": "external.takeover.cancel", "id": session})
                since = len(owner.messages)
                await owner.until(lambda m: m.get("type") == "state" and any(
                    e.get("id") == session and "takeover" not in e for e in m["state"].get("external") or []),
                    "the takeover cancelled", since)
                await owner.until(lambda m: external(m, busy=False), "the turn's end", since)
                self.assertNotEqual(self.pane_command(), "bash", "a cancelled takeover leaves the CLI running")

                # Asked again while a turn runs, it waits for the turn to end, then resumes.
                self.type("slow please")
                await owner.until(lambda m: external(m, busy=True), "the second turn", len(owner.messages))
                await owner.send({"type": "external.takeover", "id": session, "whenIdle": True})
                since = len(owner.messages)
                resumed = await owner.until(lambda m: m.get("type") in ("externalResumed", "error"),
                                            "the takeover's answer", since)
                self.assertEqual(resumed.get("type"), "externalResumed", resumed)
                return session
        session = asyncio.run(asyncio.wait_for(check(), WAIT * 4))
        self.wait(lambda: self.pane_command() == "bash", "the CLI still runs in its pane")
        # The second turn was let finish: its whole answer is in the conversation, and nothing
        # was interrupted.
        answer = "a slow answer that streams for a good while"
        transcripts = [os.path.join(folder, name) for folder, _, names in
                       os.walk(os.path.join(self.box.root, ".claude", "projects")) for name in names
                       if name.lower() == session.lower() + ".jsonl"]
        self.assertEqual(len(transcripts), 1, transcripts)
        with open(transcripts[0]) as f:
            text = f.read()
        self.assertEqual(text.count(answer), 2, text[-3000:])
        self.assertNotIn("Request interrupted", text)
        self.assert_resumed_by_node(session)

    def test_listed_watched_and_taken_over(self):
        self.start_cli()

        async def check():
            async with websockets.connect(f"ws://127.0.0.1:{self.port}/ws", max_size=None) as ws:
                owner = Client(ws)
                await owner.send({"type": "auth", "token": self.token})
                session = await self.listed(owner)

                # Watching: the whole chat first, then what a new turn adds.
                await owner.send({"type": "external.open", "id": session})
                first = await owner.until(lambda m: m.get("type") == "chat" and m.get("session") == session,
                                          "first chat of the outside session")
                text = json.dumps(first, ensure_ascii=False)
                self.assertIn("hello there", text)
                self.type("slow please")
                since = owner.messages.index(first) + 1
                later = await owner.until(lambda m: m.get("type") == "chat" and m.get("session") == session and
                                          "slow please" in json.dumps(m, ensure_ascii=False),
                                          "the new turn in the outside session's chat", since)
                self.assertNotIn("hello there", json.dumps(later, ensure_ascii=False),
                                 "a delta carries what changed, not the whole chat again")
                await owner.until(lambda m: m.get("type") == "state" and any(
                    e.get("id") == session and e.get("busy") is False for e in m["state"].get("external") or []),
                    "the outside session idle after its turn")

                # The takeover ends the CLI in its pane and resumes it in the node.
                await owner.send({"type": "external.takeover", "id": session, "whenIdle": False})
                resumed = await owner.until(lambda m: m.get("type") in ("externalResumed", "error"),
                                            "the takeover's answer")
                self.assertEqual(resumed.get("type"), "externalResumed", resumed)
                self.assertEqual(resumed["id"], session)
                # A text sent at once, while the node's CLI is still starting, waits for it
                # and is sent then, not refused.
                since = len(owner.messages)
                await owner.send({"type": "session.send", "session": resumed["session"],
                                  "text": "right after the takeover"})
                deadline = time.monotonic() + WAIT
                while not self.in_conversation("right after the takeover"):
                    self.assertLess(time.monotonic(), deadline,
                                    "the text sent right after the takeover never reached the "
                                    "conversation:\n" + self.box.output(self.node)[-2000:])
                    await asyncio.sleep(0.2)
                await owner.send({"type": "ping"})
                await owner.until(lambda m: m.get("type") == "pong", "the pong", since)
                self.assertEqual([m for m in owner.messages[since:] if m.get("type") == "error"], [])
                return session
        session = asyncio.run(asyncio.wait_for(check(), WAIT * 4))
        self.wait(lambda: self.pane_command() == "bash", "the CLI still runs in its pane")
        # The node's own CLI now runs the conversation.
        self.assert_resumed_by_node(session)


if __name__ == "__main__":
    unittest.main()
