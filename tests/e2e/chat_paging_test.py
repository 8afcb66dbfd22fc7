#!/usr/bin/env python3
"""End-to-end checks of a session's chat through `varnel-node run`, the real agent CLI
against the scripted model, and WebSocket clients. The session is given a long recorded
transcript to resume (the recorded CLI transcripts, repeated with fresh uuids, written where
the CLI keeps the session's transcript, then the session restarted from a client): the CLI
resumes it and the node reads it through its own transcript paths. Then:

- a paged client that walks back page by page ("chat.older") ends up with exactly the list
  an unpaged client holds: every segment once, in order, no gap;
- a paged client that went away while the transcript grew comes back with what it held
  (count and last id) and is brought to the stream's newest page, the new lines included;
  walking back again still gives the whole list."""

import asyncio
import json
import os
import re
import sys
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# Its import also makes sure python's websockets package is there.
import client_socket_test  # noqa: E402
from client_socket_test import websockets  # noqa: E402
from node_program_test import NODE, Sandbox, scripted_agent  # noqa: E402
from terminal_fanout_test import processes_of  # noqa: E402

WAIT = 120  # seconds: the longest any one awaited state may take on a loaded machine
SHARED = os.environ.get("VARNEL_SHARED_DIR", os.path.join(HERE, "..", "..", "..", "shared"))
CORPUS = os.path.join(SHARED, "testdata", "claude-code", "transcripts")
# Main transcripts of plain turns (prompts, replies, thinking, tool runs, edits).
RECORDINGS = ("01-oneshot-text", "02-thinking-text", "03-bash-hooks", "04-write-edit")
ROUNDS = 20
PAGE = 20  # the least page the node keeps for a client
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")


def recorded_lines():
    lines = []
    for name in RECORDINGS:
        projects = os.path.join(CORPUS, name, "projects")
        for folder in sorted(os.listdir(projects)):
            for file in sorted(os.listdir(os.path.join(projects, folder))):
                if file.endswith(".jsonl"):
                    with open(os.path.join(projects, folder, file)) as f:
                        lines += [line for line in f.read().splitlines() if line.strip()]
    return lines


def long_transcript(agent_session, cwd, rounds, mark):
    """The recordings repeated `rounds` times, each round with fresh uuids, as one session,
    then a prompt `mark` (the recordings' first prompt with that text)."""
    out = []
    lines = recorded_lines()
    prompt = None
    for _ in range(rounds):
        fresh = {}

        def renamed(match):
            return fresh.setdefault(match.group(0), str(uuid.uuid4()))

        for line in lines:
            record = json.loads(UUID.sub(renamed, line))
            if "sessionId" in record:
                record["sessionId"] = agent_session
            if "cwd" in record:
                record["cwd"] = cwd
            if prompt is None and record.get("type") == "user" and \
                    isinstance(record["message"].get("content"), str):
                prompt = record
            out.append(json.dumps(record, ensure_ascii=False))
    marked = json.loads(json.dumps(prompt))
    marked["uuid"] = str(uuid.uuid4())
    marked["message"]["content"] = mark
    out.append(json.dumps(marked, ensure_ascii=False))
    return "\n".join(out) + "\n"


class ChatClient:
    """One client's copy of one session's chat, kept by applying what the node sends."""

    def __init__(self, ws, session, page):
        self.ws = ws
        self.session = session
        self.page = page
        self.segments = []
        self.older = None
        self.state = None

    async def send(self, message):
        await self.ws.send(json.dumps(message))

    async def next(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("no message in time")
        message = json.loads(await asyncio.wait_for(self.ws.recv(), left))
        if message["type"] == "state":
            self.state = message["state"]
        elif message["type"] == "chat" and message["session"].upper() == self.session.upper():
            keep = message["from"]
            assert 0 <= keep <= len(self.segments), (keep, len(self.segments))
            self.segments = self.segments[:keep] + message["segments"]
            assert len(self.segments) == message["total"], (len(self.segments), message["total"])
            if "older" in message:
                self.older = message["older"]
        return message

    async def until(self, test, what):
        deadline = time.monotonic() + WAIT
        while not test(self):
            try:
                await self.next(deadline)
            except (AssertionError, asyncio.TimeoutError):
                last = [(s.get("kind"), (s.get("text") or s.get("label") or "")[:60], s.get("pending"))
                        for s in self.segments[-4:]]
                raise AssertionError(f"{what}: not in time; holds {len(self.segments)} segments, "
                                     f"the last {last}")

    async def focus(self, have=None):
        message = {"type": "focus", "session": self.session}
        if self.page:
            message["page"] = self.page
        if have is not None:
            message["have"] = have
        await self.send(message)
        deadline = time.monotonic() + WAIT
        while True:
            message = await self.next(deadline)
            if message["type"] == "chat":
                return message

    async def walk_back(self):
        """Asks for older pages until there are none; every page goes in front, in order."""
        deadline = time.monotonic() + WAIT
        while True:
            await self.send({"type": "chat.older", "session": self.session,
                             "before": self.segments[0]["id"], "limit": 0})
            while True:
                message = await self.next(deadline)
                if message["type"] == "chatOlder":
                    break
            assert message["before"] == self.segments[0]["id"], message["before"]
            self.segments = message["segments"] + self.segments
            if not message.get("hasMore"):
                return

    def texts(self):
        return [s.get("text") or "" for s in self.segments]

    def ends_with(self, prompt):
        return bool(self.segments) and self.segments[-1].get("text") == prompt


async def agree(client, whole, expected=None):
    """Waits until the client's list equals `expected()` (the whole list by default): a late
    change (a turn's time, a pending input confirmed) may reach one client a moment before the
    other."""
    expected = expected or (lambda: whole.segments)
    deadline = time.monotonic() + WAIT
    while client.segments != expected():
        if time.monotonic() > deadline:
            raise AssertionError(f"the lists differ: {len(client.segments)} segments against "
                                 f"{len(expected())}")
        for each in (client, whole):
            try:
                await each.next(time.monotonic() + 0.2)
            except asyncio.TimeoutError:
                pass
    return True


class ChatPagingTest(unittest.TestCase):
    def setUp(self):
        if not os.access(NODE, os.X_OK):
            self.fail(f"{NODE} is not built")
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.folder, _ = scripted_agent(self, self.box, {"rules": [], "default": "received"})
        self.node = self.box.start("--port", "0", "--web", self.box.web)
        self.port = self.box.wait_listening(self.node)
        self.token = client_socket_test.ClientSocketTest.pair(self)

    async def connect(self, session=None, page=None):
        ws = await websockets.connect(f"ws://127.0.0.1:{self.port}/ws", max_size=None)
        client = ChatClient(ws, session, page)
        await client.send({"type": "auth", "token": self.token})
        await client.until(lambda c: c.state is not None, "the first state")
        return client

    def agent_session(self):
        """The agent session id the node launched its CLI with."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            for argv in processes_of(self.box.root).values():
                for flag in ("--session-id", "--resume"):
                    if flag in argv[:-1]:
                        return argv[argv.index(flag) + 1]
            time.sleep(0.1)
        raise AssertionError("no agent CLI launched")

    def test_older_pages_and_a_reconnect_give_the_whole_list_once(self):
        async def check():
            owner = await self.connect()
            await owner.send({"type": "workspace.add", "path": self.folder, "title": "project"})
            await owner.until(lambda c: c.state.get("workspaces") and
                              c.state["workspaces"][0]["sessions"], "the workspace's session")
            session = owner.state["workspaces"][0]["sessions"][0]["id"]
            agent = self.agent_session()

            # The long transcript where the CLI keeps this session's, then a restart resumes it.
            projects = os.path.join(self.box.root, ".claude", "projects",
                                    re.sub(r"[^A-Za-z0-9]", "-", self.folder))
            os.makedirs(projects, exist_ok=True)
            transcript = os.path.join(projects, agent + ".jsonl")
            with open(transcript, "w") as f:
                f.write(long_transcript(agent, self.folder, ROUNDS, "first mark"))
            await owner.send({"type": "session.restart", "session": session})
            deadline = time.monotonic() + WAIT
            while not any("--resume" in argv for argv in processes_of(self.box.root).values()):
                self.assertLess(time.monotonic(), deadline, "the CLI resumed the transcript")
                await asyncio.sleep(0.1)

            whole = await self.connect(session)
            await whole.focus()
            # The transcript ends with the mark: once it is in, the list is complete.
            await whole.until(lambda c: c.ends_with("first mark"), "the whole transcript")
            paged = await self.connect(session, PAGE)
            page = await paged.focus()
            # Several pages back (the recordings it is made of decide how many exactly).
            self.assertGreater(len(whole.segments), 5 * PAGE)
            self.assertLessEqual(len(page["segments"]), PAGE)
            self.assertGreater(page["older"], 0)
            await paged.until(lambda c: c.ends_with("first mark"), "the newest page")
            await paged.walk_back()
            await agree(paged, whole)
            ids = [s["id"] for s in whole.segments]
            self.assertEqual(len(ids), len(set(ids)))

            # Away while the transcript grows; back with what it held.
            held = paged.segments
            await paged.ws.close()
            with open(transcript, "a") as f:
                f.write(long_transcript(agent, self.folder, 2, "second mark"))
            await whole.until(lambda c: c.ends_with("second mark"), "the later lines")
            back = await self.connect(session, PAGE)
            back.segments = held
            await back.focus({"count": len(held), "last": held[-1]["id"]})
            await back.until(lambda c: c.ends_with("second mark"), "the later lines (back)")
            await agree(back, whole, lambda: whole.segments[back.older:])
            await back.walk_back()
            await agree(back, whole)
            for client in (owner, whole, back):
                await client.ws.close()

        try:
            asyncio.run(asyncio.wait_for(check(), 900))
        except AssertionError as failure:
            raise AssertionError(f"{failure}\nthe node's output:\n{self.box.output(self.node)[-3000:]}")


if __name__ == "__main__":
    unittest.main()
