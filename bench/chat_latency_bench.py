#!/usr/bin/env python3
"""Chat delta latency: from a line appended to a hosted session's transcript to the chat
delta that shows it on a WebSocket client focused on that session, through `varnel-node run`
hosting the real agent CLI (agent-lab's pinned CLI against its scripted model).

The session resumes a short recorded transcript (as the chat paging e2e check does); then,
ROUNDS times, an assistant line whose text is a fresh mark is appended to that transcript at
a random moment, and the time until the client's chat holds the mark is taken.

Baseline, in the same run on the same file: a reader in this process that looks at the file
every 0.15 s (the interval the node's watch keeps for a viewed session) and reads what was
added: the latency the poll interval alone costs. The node's figure above it is its own work
(reading, folding into the chat, the segment cache, the stream, encoding, sending).

  bench/chat_latency_bench.py [rounds]      # build/default's node; VARNEL_BUILD_DIR to change

Goal: p50 under 200 ms."""

import asyncio
import json
import os
import random
import re
import statistics
import sys
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import chat_paging_test  # noqa: E402
from chat_paging_test import ChatPagingTest, long_transcript, recorded_lines  # noqa: E402

POLL = 0.15


def assistant_line(agent, cwd, mark):
    """A recorded assistant text line with fresh ids whose text is `mark`."""
    for line in recorded_lines():
        record = json.loads(line)
        content = record.get("message", {}).get("content") if record.get("type") == "assistant" else None
        if isinstance(content, list) and any(part.get("type") == "text" for part in content):
            record["uuid"] = str(uuid.uuid4())
            record["sessionId"] = agent
            record["cwd"] = cwd
            record["message"]["id"] = "msg_" + uuid.uuid4().hex[:24]
            record["message"]["content"] = [{"type": "text", "text": mark}]
            return json.dumps(record, ensure_ascii=False) + "\n"
    raise SystemExit("no recorded assistant text line")


class Poller:
    """The baseline: looks at the file every POLL seconds and notes when each mark is read."""

    def __init__(self, path):
        self.path = path
        self.offset = os.path.getsize(path)
        self.seen = {}
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            time.sleep(POLL)
            if os.path.getsize(self.path) > self.offset:
                with open(self.path, "rb") as f:
                    f.seek(self.offset)
                    added = f.read()
                self.offset += len(added)
                now = time.monotonic()
                for line in added.decode().splitlines():
                    for mark in re.findall(r"latency-mark-\d+", line):
                        self.seen.setdefault(mark, now)


def percentile(samples, fraction):
    ordered = sorted(samples)
    return ordered[int(fraction * (len(ordered) - 1))]


class Bench(ChatPagingTest):
    def runTest(self):
        pass


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    bench = Bench()
    bench.setUp()
    try:
        asyncio.run(measure(bench, rounds))
    finally:
        bench.doCleanups()


async def measure(bench, rounds):
    owner = await bench.connect()
    await owner.send({"type": "workspace.add", "path": bench.folder, "title": "project"})
    await owner.until(lambda c: c.state.get("workspaces") and c.state["workspaces"][0]["sessions"],
                      "the workspace's session")
    session = owner.state["workspaces"][0]["sessions"][0]["id"]
    agent = bench.agent_session()
    projects = os.path.join(bench.box.root, ".claude", "projects", re.sub(r"[^A-Za-z0-9]", "-", bench.folder))
    os.makedirs(projects, exist_ok=True)
    transcript = os.path.join(projects, agent + ".jsonl")
    with open(transcript, "w") as f:
        f.write(long_transcript(agent, bench.folder, 2, "start mark"))
    await owner.send({"type": "session.restart", "session": session})
    viewer = await bench.connect(session)
    await viewer.focus()
    await viewer.until(lambda c: c.ends_with("start mark"), "the resumed transcript")

    poller = Poller(transcript)
    node_ms, poll_ms = [], []
    try:
        for round_ in range(rounds):
            # A moment apart from the last delta, at a random phase of both watches' intervals.
            settle = time.monotonic() + random.uniform(0.3, 0.6)
            while time.monotonic() < settle:
                try:
                    await viewer.next(settle)
                except (AssertionError, asyncio.TimeoutError):
                    break
            mark = f"latency-mark-{round_}"
            line = assistant_line(agent, bench.folder, mark)
            with open(transcript, "a") as f:
                f.write(line)
            written = time.monotonic()
            await viewer.until(lambda c: any(mark in (s.get("text") or "") for s in c.segments[-3:]),
                               mark)
            node_ms.append((time.monotonic() - written) * 1000)
            deadline = time.monotonic() + 5
            while mark not in poller.seen and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
            if mark in poller.seen:
                poll_ms.append((poller.seen[mark] - written) * 1000)
    finally:
        poller.stop = True
    for client in (owner, viewer):
        await client.ws.close()

    node50, poll50 = statistics.median(node_ms), statistics.median(poll_ms)
    print(f"rounds {rounds}")
    print(f"node: p50 {node50:.1f} ms, p90 {percentile(node_ms, 0.9):.1f} ms, max {max(node_ms):.1f} ms")
    print(f"0.15 s poll (baseline): p50 {poll50:.1f} ms, p90 {percentile(poll_ms, 0.9):.1f} ms, "
          f"max {max(poll_ms):.1f} ms")
    print(f"node / baseline p50: {node50 / poll50:.2f}x; goal: node p50 under 200 ms: "
          f"{'met' if node50 < 200 else 'missed'}")


if __name__ == "__main__":
    main()
