#!/usr/bin/env python3
"""End-to-end checks of the node's books through `varnel-node run` and a WebSocket client:
a settings change from a client is saved, applied, published and still there after a
restart; a
muted session raises no notice when its agent ends while an unmuted one does; and the node
notices a newer agent CLI installed under its agent path (the real pinned CLI from the
agent lab, then a stand-in that reports a newer version)."""

import asyncio
import json
import os
import signal
import stat
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# Its import also makes sure python's websockets package is there.
import client_socket_test  # noqa: E402
from client_socket_test import websockets  # noqa: E402
from node_program_test import NODE, Sandbox, installed_claude  # noqa: E402

WAIT = 60  # seconds: the longest any one awaited state may take on a loaded machine
SHARED = os.environ.get("VARNEL_SHARED_DIR", os.path.join(HERE, "..", "..", "..", "shared"))

# An agent CLI stand-in: answers the version and sign-in questions, fails one-shot runs
# (the usage probe), and as a session runs until the exit file exists.
STAND_IN = """#!/bin/sh
case "$1" in
  --version) echo "{version} (Claude Code)"; exit 0 ;;
  auth) echo '{{"loggedIn": true, "authMethod": "claude.ai"}}'; exit 0 ;;
  -p) exit 1 ;;
esac
echo "$*" >> "{exit_flag}.args"
while [ ! -e "{exit_flag}" ]; do sleep 0.1; done
exit 0
"""


def write_stand_in(path, version, exit_flag):
    with open(path, "w") as f:
        f.write(STAND_IN.format(version=version, exit_flag=exit_flag))
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


class Client:
    def __init__(self, ws):
        self.ws = ws
        self.state = None

    async def send(self, message):
        await self.ws.send(json.dumps(message))

    async def next(self, wanted, deadline):
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {wanted} in time; last state: {self.state}")
            message = json.loads(await asyncio.wait_for(self.ws.recv(), left))
            if message["type"] == "state":
                self.state = message["state"]
            if message["type"] == wanted:
                return message

    async def state_where(self, test, what):
        """Waits for a state that passes `test` (the last one seen counts too)."""
        deadline = time.monotonic() + WAIT
        while self.state is None or not test(self.state):
            try:
                await self.next("state", deadline)
            except AssertionError:
                raise AssertionError(f"no state with {what}; last: {self.state}")
        return self.state


class NodeBooksTest(unittest.TestCase):
    def setUp(self):
        if not os.access(NODE, os.X_OK):
            self.fail(f"{NODE} is not built")
        self.box = Sandbox()
        self.addCleanup(self.box.close)

    def start(self):
        node = self.box.start("--port", "0", "--web", self.box.web)
        self.port = self.box.wait_listening(node)
        return node

    def stop(self, node):
        node.send_signal(signal.SIGTERM)
        self.assertEqual(node.wait(timeout=30), 0, self.box.output(node))

    # Pairs a device through the pairing code and /api/pair; gives its token.
    pair = client_socket_test.ClientSocketTest.pair

    async def connect(self, token):
        ws = await websockets.connect(f"ws://127.0.0.1:{self.port}/ws", max_size=None)
        client = Client(ws)
        await client.send({"type": "auth", "token": token})
        hello = await client.next("hello", time.monotonic() + WAIT)
        await client.next("state", time.monotonic() + WAIT)
        return client, hello

    def run_async(self, coroutine):
        asyncio.run(asyncio.wait_for(coroutine, 300))

    def test_settings_change_is_saved_published_and_outlives_a_restart(self):
        node = self.start()
        token = self.pair()

        async def change():
            client, hello = await self.connect(token)
            self.assertTrue(hello["hello"]["modelCatalog"], "the hello offers the catalogue")
            watcher, _ = await self.connect(token)
            await client.send({"type": "node.settings.set",
                               "settings": {"allowShells": False, "permissionMode": "plan"}})
            for each in (client, watcher):
                sent = (await each.next("nodeSettings", time.monotonic() + WAIT))["settings"]
                self.assertEqual((sent["allowShells"], sent["permissionMode"]), (False, "plan"))
            # Saved before it was published.
            with open(os.path.join(self.box.data, "settings.json")) as f:
                saved = json.load(f)
            self.assertEqual((saved["allowShells"], saved["permissionMode"]), (False, "plan"))
            # Applied: this PC's shells are off now.
            await client.send({"type": "shell.open"})
            refused = await client.next("error", time.monotonic() + WAIT)
            self.assertIn("셸 열기를 꺼 두었어요", refused["message"])
            await client.ws.close()
            await watcher.ws.close()

        self.run_async(change())
        self.stop(node)
        self.start()

        async def again():
            client, _ = await self.connect(token)
            await client.send({"type": "node.settings.get"})
            sent = (await client.next("nodeSettings", time.monotonic() + WAIT))["settings"]
            self.assertEqual((sent["allowShells"], sent["permissionMode"]), (False, "plan"))
            await client.ws.close()

        self.run_async(again())

    def test_a_muted_session_raises_no_notice(self):
        claude = os.path.join(self.box.root, "claude")
        exit_flag = os.path.join(self.box.root, "agents-exit")
        args = exit_flag + ".args"
        write_stand_in(claude, "2.1.349", exit_flag)
        self.box.env["VARNEL_CLAUDE_PATH"] = claude
        folder = os.path.join(self.box.root, "project")
        os.makedirs(folder)
        self.start()
        token = self.pair()

        async def check():
            client, _ = await self.connect(token)
            # The owner's defaults reach the sessions launched after the change.
            await client.send({"type": "node.settings.set",
                               "settings": {"permissionMode": "plan"}})
            await client.next("nodeSettings", time.monotonic() + WAIT)
            await client.send({"type": "workspace.add", "path": folder, "title": "project"})
            state = await client.state_where(lambda s: s.get("workspaces"), "a workspace")
            workspace = state["workspaces"][0]["id"]
            for title in ("muted", "heard"):
                await client.send({"type": "session.add", "workspace": workspace, "title": title})

            def sessions(s):
                return {x.get("title"): x for w in s.get("workspaces", []) for x in w["sessions"]}

            # The workspace came with a session of its own: three in all.
            state = await client.state_where(
                lambda s: {"muted", "heard"} <= set(sessions(s)), "the two sessions")
            count = len(sessions(state))

            def launches():
                if not os.path.exists(args):
                    return []
                with open(args) as f:
                    return f.read().splitlines()

            deadline = time.monotonic() + WAIT
            while len(launches()) < count:
                self.assertLess(time.monotonic(), deadline, f"{count} agents launched")
                await asyncio.sleep(0.05)
            for line in launches():
                self.assertIn("--permission-mode plan", line)
            muted = sessions(state)["muted"]["id"]
            heard = sessions(state)["heard"]["id"]
            await client.send({"type": "session.mute", "key": muted.lower()})
            await client.state_where(lambda s: s.get("muted") == [muted.upper()], "the mute")
            self.assertIn(muted.upper(),
                          open(os.path.join(self.box.data, "session-notify.json")).read())
            # Both agents end; only the unmuted session's end becomes a notice.
            open(exit_flag, "w").close()
            state = await client.state_where(
                lambda s: any(n["session"].upper() == heard.upper() for n in s.get("notices", [])),
                "the notice of the unmuted session")
            self.assertEqual({n["kind"] for n in state["notices"]}, {"exited"})
            state = await client.state_where(
                lambda s: all(x.get("display", {}).get("state") == "exited"
                              for x in sessions(s).values()), "both sessions ended")
            self.assertFalse([n for n in state.get("notices", [])
                              if n["session"].upper() == muted.upper()])
            self.assertEqual(len(state["notices"]), count - 1)
            # Seen: the notice goes, its id is remembered.
            notice = state["notices"][0]["id"]
            await client.send({"type": "notice.seen", "id": notice})
            state = await client.state_where(
                lambda s: notice not in [n["id"] for n in s.get("notices", [])], "the notice seen")
            self.assertIn(notice, state.get("seenNotices", []))
            await client.ws.close()

        self.run_async(check())

    def test_the_node_notices_a_newer_agent_cli(self):
        pinned = installed_claude(self)
        with open(os.path.join(SHARED, "agent-lab", "claude-version")) as f:
            version = f.read().strip()
        newer = version.rsplit(".", 1)[0] + "." + str(int(version.rsplit(".", 1)[1]) + 1)
        # The node's agent path: first the pinned CLI, then the newer one put in its place,
        # as the agent's own updater does.
        claude = os.path.join(self.box.root, "claude")
        os.symlink(pinned, claude)
        stand_in = os.path.join(self.box.root, "claude-newer")
        write_stand_in(stand_in, newer, os.path.join(self.box.root, "never"))
        self.box.env["VARNEL_CLAUDE_PATH"] = claude
        folder = os.path.join(self.box.root, "project")
        os.makedirs(folder)
        node = self.start()
        token = self.pair()

        async def check():
            client, _ = await self.connect(token)
            await client.state_where(lambda s: (s.get("claudeVersion") or "").startswith(version),
                                     "the pinned version")
            os.replace(stand_in, claude + ".new")
            os.replace(claude + ".new", claude)
            # A hosted session makes the node look at the installed version again.
            await client.send({"type": "workspace.add", "path": folder, "title": "project"})
            state = await client.state_where(lambda s: s.get("workspaces"), "a workspace")
            await client.send({"type": "session.add", "workspace": state["workspaces"][0]["id"]})
            await client.state_where(lambda s: (s.get("claudeVersion") or "").startswith(newer),
                                     "the newer version")
            await client.ws.close()

        self.run_async(check())
        self.assertIn(f"설치된 Claude Code 버전이 바뀌었어요: {version}", self.box.output(node))


if __name__ == "__main__":
    unittest.main()
