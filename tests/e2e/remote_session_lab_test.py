#!/usr/bin/env python3
"""Sessions opened from one PC on another between real nodes in network namespaces (the
device-network lab of network_lab_test.py, ../shared/net-lab/topo.sh, root only; skipped
otherwise): the control PC, A and B join; the real agent CLI runs on both PCs against scripted
models (every request recorded). A's agent calls varnel_open_session for B with a task: the
approval card shows in A's session detail and is allowed over A's /ws; B's node starts a real
CLI in B's project folder, opened by A, with the task as its first prompt; A's varnel_wait
comes back done with B's reply; varnel_send continues the conversation, and B's join killed
while A waits is launched again, the link opened again and the wait still ends; varnel_close
ends B's session and its agent's processes; A's client sees the child and its state all along;
a declined card gives the agent the decline text."""

import json
import os
import sys
import threading
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from network_lab_test import PATIENCE, PC, build_lab, helpers_of  # noqa: E402
from node_program_test import scripted_agent  # noqa: E402
from remote_run_lab_test import bring_up, drive_agent, kill_join_when, start_control, tool_results  # noqa: E402
from remote_tools_lab_test import requests_of  # noqa: E402

OPEN = "mcp__varnel__varnel_open_session"
WAIT = "mcp__varnel__varnel_wait"
SEND = "mcp__varnel__varnel_send"
CLOSE = "mcp__varnel__varnel_close"
B_NAME = "Bee"
HANDLE = {"session": "{{SESSION}}"}


class RemoteSessionLabTest(unittest.TestCase):
    def setUp(self):
        build_lab(self, "vs")

    def drive(self, client, session, text, log, tool, count, allow=True):
        """Sends `text` once A's session is idle, answers the cards shown in its detail (the
        open card as `allow` says, the agent's own tool prompts always allowed), keeps the
        latest children list it saw, and returns the tool's result #`count` once the model
        has it."""
        def seen(detail):
            if detail.get("remoteChildren") is not None:
                self.children = detail["remoteChildren"]

        def answer(card):
            if card.get("toolName") == "remoteSession":
                self.cards.append(card)
                return "allow" if allow else "deny"
            return "allow" if card.get("toolName", "").startswith("mcp__varnel__") else None

        return drive_agent(client, session, text, log, tool, count, 3 * PATIENCE, answer, seen)

    def test_the_agent_on_a_opens_drives_and_closes_a_session_on_b(self):
        self.cards, self.children = [], None
        control, a, b = (PC(self, host) for host in ("lh", "a", "b"))
        invite = start_control(self, control)

        b_log = os.path.join(b.box.root, "model-requests.jsonl")
        b_folder, _ = scripted_agent(self, b.box, {
            "rules": [{"when": "say hello from b", "text": "hello-from-b"},
                      {"when": "continue please", "text": "continued-on-b", "delay": 6}],
            "default": "b-received"}, inside=b.inside, log=b_log)
        opening = {"machine": B_NAME, "folder": b_folder, "task": "say hello from b"}
        a_log = os.path.join(a.box.root, "model-requests.jsonl")
        folder, _ = scripted_agent(self, a.box, {
            "captures": {"SESSION": r'\\"session\\":\\"([0-9A-F-]{36})\\"'},
            "rules": [
                {"when": "open a session on b", "steps": [
                    {"tool": OPEN, "input": opening},
                    {"tool": WAIT, "input": HANDLE},
                    {"tool": WAIT, "input": HANDLE}], "final": "opened-b"},
                {"when": "continue on b", "steps": [
                    {"tool": SEND, "input": dict(HANDLE, text="continue please")},
                    {"tool": WAIT, "input": HANDLE},
                    {"tool": WAIT, "input": HANDLE},
                    {"tool": WAIT, "input": HANDLE}], "final": "continued-b"},
                {"when": "close it on b", "tool": CLOSE, "input": HANDLE, "final": "closed-b"},
                {"when": "open one more", "steps": [
                    {"tool": OPEN, "input": dict(opening, task="never runs")},
                    {"tool": WAIT, "input": HANDLE}], "final": "declined-seen"}],
            "default": "received"}, inside=a.inside, log=a_log)
        watching, _, session = bring_up(self, a, b, invite, [(b, B_NAME)], folder)
        owner_b = b.client()

        def b_session():
            """B's session opened by A, as B's own client is shown it (None while there is none)."""
            for message in reversed(owner_b.messages):
                if message.get("type") == "state":
                    return next((s for w in message["state"].get("workspaces") or []
                                 for s in w.get("sessions") or [] if s.get("openedBy")), None)
            return None

        with self.subTest(step="the card in A's session, B's real agent in its folder, the wait done"):
            text, is_error = self.drive(watching, session, "open a session on b", a_log, WAIT, 2)
            self.assertEqual(len(self.cards), 1, self.cards)
            self.assertEqual(self.cards[0]["title"], f"{B_NAME}에 새 세션을 열까요?")
            self.assertEqual(self.cards[0]["remote"]["task"], "say hello from b")
            opened, _ = tool_results(a_log, OPEN)[0]
            self.assertEqual((json.loads(opened)["state"], json.loads(opened)["folder"]), ("working", b_folder), opened)
            result = json.loads(text)
            self.assertFalse(is_error, text)
            self.assertEqual((result["state"], result["machine"], result.get("lastReply")),
                             ("done", B_NAME, "hello-from-b"), result)
            # B's model was asked the task as the session's first prompt.
            self.assertTrue(any("say hello from b" in json.dumps(body) for body in requests_of(b_log)))
            _, shown = owner_b.wait_for(lambda m: m.get("type") == "state" and b_session() is not None)
            self.assertEqual(b_session()["openedBy"]["machineName"], a_name(a), b_session())
            self.assertEqual(self.children[0]["machineName"], B_NAME, self.children)
            self.assertIn(self.children[0]["state"], ("working", "done"), self.children)

        with self.subTest(step="varnel_send continues on B; B's join restarted mid-wait, the wait still ends"):
            killed = []

            # Once B's model has the follow-up (it answers 6 s later), B's join is killed (looking
            # at B's model log every 100 ms); B's node launches it again after its back-off.
            restarting = threading.Thread(target=kill_join_when, args=(
                b, lambda: any("continue please" in json.dumps(body) for body in requests_of(b_log)),
                3 * PATIENCE, 0.1, killed))
            restarting.start()
            self.drive(watching, session, "continue on b", a_log, WAIT, 5)
            restarting.join()
            self.assertEqual(len(killed), 1)
            waits = [json.loads(text) for text, _ in tool_results(a_log, WAIT)[2:5]]
            done = [w for w in waits if w["state"] == "done"]
            self.assertTrue(done, waits)
            self.assertEqual(done[0].get("lastReply"), "continued-on-b", waits)
            self.assertTrue(any("continue please" in json.dumps(body) for body in requests_of(b_log)))
            relaunched = [pid for pid, arguments in helpers_of(b.box.data).items() if arguments[1:2] == ["join"]]
            self.assertTrue(relaunched and relaunched != killed, relaunched)
            # A's link to B was lost with B's join and opened again.
            self.assertIn(f"{B_NAME}와 다시 연결했어요", a.log())

        with self.subTest(step="varnel_close ends B's session and its agent; A's client sees it closed"):
            self.assertTrue(working_in(b_folder), "no agent of B's session runs in its folder")
            text, is_error = self.drive(watching, session, "close it on b", a_log, CLOSE, 1)
            self.assertFalse(is_error, text)
            self.assertEqual(json.loads(text)["state"], "closed", text)
            owner_b.wait_for(lambda m: m.get("type") == "state" and b_session() is None)
            deadline = time.monotonic() + PATIENCE
            while working_in(b_folder) and time.monotonic() < deadline:
                time.sleep(0.1)  # the pace of looking at the process list again
            self.assertEqual(working_in(b_folder), [])
            watching.wait_for(lambda m: m.get("type") == "session" and m["detail"].get("id") == session and any(
                child.get("state") == "closed" for child in m["detail"].get("remoteChildren") or []))

        with self.subTest(step="a declined card gives the agent the decline text"):
            text, is_error = self.drive(watching, session, "open one more", a_log, WAIT, 6, allow=False)
            opened, open_error = tool_results(a_log, OPEN)[1]
            declined = f"The user declined opening a session on {B_NAME}."
            # The decline reaches the agent either from the open itself or from the wait after it.
            self.assertTrue(opened.startswith(declined) or text.startswith(declined), (opened, text))

        for pc in (a, b, control):
            pc.stop()

    def test_a_wait_is_done_only_once_the_turn_on_b_ended(self):
        """B's turn is a reply, a tool call that takes seconds and a last reply: a wait that
        comes back while the tool runs says the turn still works, and done brings the last
        reply, never the first one."""
        self.cards, self.children = [], None
        control, a, b = (PC(self, host) for host in ("lh", "a", "b"))
        invite = start_control(self, control)
        b_log = os.path.join(b.box.root, "model-requests.jsonl")
        b_folder, _ = scripted_agent(self, b.box, {
            "rules": [{"when": "write it on b", "steps": [
                {"text": "Writing it.", "tool": "Bash",
                 "input": {"command": "sleep 6", "description": "take a while"}}], "final": "written-on-b"}],
            "default": "b-received"}, inside=b.inside, log=b_log)
        # B's agent may run the slow command without asking (no card stops the turn there).
        os.makedirs(os.path.join(b_folder, ".claude"))
        with open(os.path.join(b_folder, ".claude", "settings.json"), "w") as f:
            json.dump({"permissions": {"allow": ["Bash(sleep 6)"]}}, f)
        quick = dict(HANDLE, timeoutSeconds=2)
        a_log = os.path.join(a.box.root, "model-requests.jsonl")
        folder, _ = scripted_agent(self, a.box, {
            "captures": {"SESSION": r'\\"session\\":\\"([0-9A-F-]{36})\\"'},
            "rules": [{"when": "open a session on b", "steps": [
                {"tool": OPEN, "input": {"machine": B_NAME, "folder": b_folder, "task": "write it on b"}},
                {"tool": WAIT, "input": quick}, {"tool": WAIT, "input": quick}, {"tool": WAIT, "input": quick},
                {"tool": WAIT, "input": HANDLE}, {"tool": WAIT, "input": HANDLE}], "final": "opened-b"}],
            "default": "received"}, inside=a.inside, log=a_log)
        watching, _, session = bring_up(self, a, b, invite, [(b, B_NAME)], folder)
        self.drive(watching, session, "open a session on b", a_log, WAIT, 5)
        waits = [json.loads(text) for text, _ in tool_results(a_log, WAIT)]
        done = [w for w in waits if w["state"] == "done"]
        self.assertTrue(done, waits)
        self.assertEqual({w.get("lastReply") for w in done}, {"written-on-b"}, waits)
        # The quick waits before it came back while B still worked (the command takes 6 s).
        self.assertEqual({w["state"] for w in waits[:waits.index(done[0])]}, {"timeout"}, waits)
        for pc in (a, b, control):
            pc.stop()


def working_in(folder):
    """The pids of the processes whose working folder is `folder` (the lab's namespaces share
    one pid space)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{name}/cwd") == folder:
                with open(f"/proc/{name}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                        found.append(int(name))
        except OSError:
            continue
    return found


def a_name(pc):
    """The name A's node gave itself (its node.json)."""
    with open(os.path.join(pc.box.data, "node.json")) as f:
        return json.load(f)["name"]


if __name__ == "__main__":
    unittest.main(verbosity=2)
