#!/usr/bin/env python3
"""Commands run from one PC on another between real nodes in network namespaces (the
device-network lab of network_lab_test.py, ../shared/net-lab/topo.sh, root only; skipped
otherwise): the control PC, A and B join; the real agent CLI on A (scripted model in A's
namespace, every request recorded) calls mcp__varnel__varnel_run on B: `uname -a` comes back
done with exit code 0 and its output; a command that leaves a `setsid` sleeper behind is
stopped with varnel_run_stop and nothing of it is left running on B; with B's shells switched
off the agent is told so; a "run.start" that reaches B without the mesh mark (a paired device
on B's own loopback) is refused."""

import json
import os
import signal
import subprocess
import sys
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from network_lab_test import CONTROL_URL, PATIENCE, PC, build_lab, helpers_of  # noqa: E402
from node_program_test import scripted_agent  # noqa: E402
from remote_tools_lab_test import requests_of  # noqa: E402

RUN = "mcp__varnel__varnel_run"
STOP = "mcp__varnel__varnel_run_stop"
B_NAME = "Bee"
# Distinct lengths, so that only this test's sleepers are looked for.
SLEEPER = "setsid sleep 6011 >/dev/null 2>&1 & sleep 6012"


def tool_results(log, tool):
    """[(text, is_error)] of every result of `tool` the agent handed back to the model, in order."""
    names, found, seen = {}, [], set()
    for body in requests_of(log):
        for message in body.get("messages") or []:
            content = message.get("content")
            if not isinstance(content, list):
                continue
            for block in content:
                if block.get("type") == "tool_use":
                    names[block.get("id")] = block.get("name")
                elif block.get("type") == "tool_result" and names.get(block.get("tool_use_id")) == tool:
                    if block.get("tool_use_id") in seen:
                        continue
                    seen.add(block.get("tool_use_id"))
                    inner = block.get("content")
                    texts = [inner] if isinstance(inner, str) else [b.get("text", "") for b in inner or []
                                                                      if isinstance(b, dict)]
                    found.append(("".join(texts), bool(block.get("is_error"))))
    return found


def sleepers():
    """The pids of this test's sleepers still running (the lab's namespaces share one pid space)."""
    listed = subprocess.run(["pgrep", "-f", "^sleep 601[12]$"], capture_output=True, text=True)
    return [int(pid) for pid in listed.stdout.split()]


def bring_up(test, a, b, invite, names, folder):
    """Names the nodes (`names`: (pc, name) pairs), starts A and B, joins both to the device
    network and waits until A lists B online by its name; then switches A to the manual
    permission mode (the CLI asks before an ask-first tool, a card the test allows, as a
    person would see it; in auto mode the CLI would decide by itself), adds `folder` as a
    workspace and focuses its session. Returns A's client, the network ids by host and the
    session's id."""
    for pc, name in names:
        os.makedirs(pc.box.data, exist_ok=True)
        with open(os.path.join(pc.box.data, "node.json"), "w") as f:
            json.dump({"id": str(uuid.uuid4()).upper(), "name": name}, f)
    watching, ids = join_network(test, a, b, invite, dict((pc.host, name) for pc, name in names)["b"])
    session = manual_session(watching, folder)
    return watching, ids, session


def join_network(test, a, b, invite, b_name=None):
    """Starts A and B, joins both to the device network (an invite() each) and waits until A
    lists B online (by the name `b_name`, when given). Returns A's client and the network ids
    by host."""
    for pc in (a, b):
        pc.start()
    watching = a.client()
    ids = {}
    for pc in (a, b):
        joined = pc.join(invite())
        test.assertEqual(joined.returncode, 0, joined.stderr)
        _, info = pc.client().network(lambda net: net.get("phase") == "joined")
        ids[pc.host] = info["id"]
    watching.network(lambda net: any(m["id"] == ids["b"] and m.get("online")
                                     and (b_name is None or m.get("name") == b_name)
                                     for m in net.get("machines") or []), seconds=3 * PATIENCE)
    return watching, ids


def manual_session(watching, folder):
    """Switches the node of the client `watching` to the manual permission mode, adds `folder`
    as a workspace and focuses its session (which starts its agent CLI); returns the session's
    id."""
    watching.send({"type": "node.settings.set", "settings": {"permissionMode": "manual"}})
    watching.wait_for(lambda m: m.get("type") == "nodeSettings"
                      and m["settings"].get("permissionMode") == "manual")
    watching.send({"type": "workspace.add", "path": folder, "title": "project"})
    _, state = watching.wait_for(lambda m: m.get("type") == "state" and any(
        w.get("sessions") for w in m["state"].get("workspaces") or []))
    session = state["state"]["workspaces"][0]["sessions"][0]["id"]
    watching.send({"type": "focus", "session": session})
    return session


def start_control(test, control):
    """Starts the control PC and its device network; returns invite(), which makes a new invite
    code each time it is called."""
    control.start()
    started = control.command("control", "start", "--url", CONTROL_URL)
    test.assertEqual(started.returncode, 0, started.stderr)

    def invite():
        made = control.command("invite")
        test.assertEqual(made.returncode, 0, made.stderr)
        return made.stdout.split("초대 코드: ", 1)[1].split()[0]

    return invite


def drive_agent(client, session, text, log, tool, count, seconds, answer, seen=None):
    """Sends `text` once the session is idle and returns the tool's result #`count` once the
    model (its requests in `log`) has it, within `seconds`. Every detail of the session is
    shown to `seen` first; each of its cards once: the CLI's offer of auto mode is declined
    (the session stays manual), any other goes to `answer(card)`, which gives the decision
    to send ("allow", "deny") or None to leave the card as it is."""
    deadline = time.monotonic() + seconds
    after, sent, answered = 0, False, set()
    while True:
        found = tool_results(log, tool)
        if len(found) >= count:
            return found[count - 1]
        if time.monotonic() > deadline:
            bodies = requests_of(log)
            raise AssertionError(f"{text!r}: no result #{count} of {tool} in {len(bodies)} requests; "
                                 f"last {json.dumps(bodies[-1:])[:3000]}")
        try:
            index, message = client.next(after, min(deadline, time.monotonic() + 0.5))
        except AssertionError:
            continue  # nothing new for half a second: look at the model's log again
        after = index + 1
        kind = message.get("type")
        if kind == "session" and message["detail"].get("id") == session:
            detail = message["detail"]
            if seen:
                seen(detail)
            for card in detail.get("permissions") or []:
                if card["id"] in answered:
                    continue
                answered.add(card["id"])
                if "auto mode" in (card.get("detail") or ""):
                    client.send({"type": "permission.answer", "session": session, "request": card["id"],
                                 "decision": "answers", "answers": {card["title"]: "No, keep manual mode"}})
                    continue
                decision = answer(card)
                if decision:
                    client.send({"type": "permission.answer", "session": session, "request": card["id"],
                                 "decision": decision})
        if kind == "state" and not sent:
            shown = next((s for w in message["state"].get("workspaces") or [] for s in w.get("sessions") or []
                          if s["id"] == session), {})
            if not shown.get("starting") and (shown.get("display") or {}).get("state") == "idle":
                client.send({"type": "session.send", "session": session, "text": text})
                sent = True


def kill_join_when(pc, ready, seconds, pace, killed):
    """Waits (at most `seconds`, looking every `pace` seconds) until ready() holds, then kills
    `pc`'s join helper (its node launches it again) and adds its pid to `killed`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if ready():
            joins = [pid for pid, arguments in helpers_of(pc.box.data).items() if arguments[1:2] == ["join"]]
            if joins:
                os.kill(joins[0], signal.SIGKILL)
                killed.append(joins[0])
            return
        time.sleep(pace)


class RemoteRunLabTest(unittest.TestCase):
    def setUp(self):
        build_lab(self, "vr")
        self.addCleanup(self.end_sleepers)

    def end_sleepers(self):
        for pid in sleepers():
            subprocess.run(["kill", "-9", str(pid)], capture_output=True)

    def ask(self, client, session, text, log, tool, count):
        """Sends `text` once the session is idle, allows the tool's permission cards, and returns
        the tool's result #`count` once the model has it."""
        return drive_agent(client, session, text, log, tool, count, 3 * PATIENCE,
                           lambda card: "allow" if card.get("toolName", "").startswith("mcp__varnel__") else None)

    def test_the_agent_on_a_runs_commands_on_b(self):
        control, a, b = (PC(self, host) for host in ("lh", "a", "b"))
        invite = start_control(self, control)

        machine = {"machine": B_NAME}
        log = os.path.join(a.box.root, "model-requests.jsonl")
        folder, _ = scripted_agent(self, a.box, {
            "captures": {"RUN": r'\\"run\\":\\"([0-9A-F-]{36})\\"'},
            "rules": [
                {"when": "run uname", "tool": RUN, "input": dict(machine, command="uname -a"),
                 "final": "uname-ran"},
                {"when": "run the sleeper", "steps": [
                    {"tool": RUN, "input": dict(machine, command=SLEEPER)},
                    {"tool": STOP, "input": {"run": "{{RUN}}"}}], "final": "sleeper-stopped"},
                {"when": "run with shells off", "tool": RUN, "input": dict(machine, command="true"),
                 "final": "refusal-seen"}],
            "default": "received"}, inside=a.inside, log=log)
        # B's node is named before it starts, so the agent's rules can name it.
        watching, _, session = bring_up(self, a, b, invite, [(b, B_NAME)], folder)

        with self.subTest(step="uname -a on B comes back done with exit code 0 and its output"):
            text, is_error = self.ask(watching, session, "run uname there", log, RUN, 1)
            result = json.loads(text)
            self.assertFalse(is_error, text)
            self.assertEqual((result["state"], result["exitCode"], result["machine"]), ("done", 0, B_NAME), result)
            self.assertTrue(result["output"].startswith("Linux "), result)

        with self.subTest(step="a stopped command leaves nothing of it running on B"):
            text, is_error = self.ask(watching, session, "run the sleeper there", log, STOP, 1)
            result = json.loads(text)
            self.assertEqual(result["state"], "stopped", result)
            deadline = time.monotonic() + PATIENCE
            while sleepers() and time.monotonic() < deadline:
                time.sleep(0.1)  # the pace of looking at the process list again
            self.assertEqual(sleepers(), [])

        with self.subTest(step="B's shells switched off: the agent is told"):
            owner = b.client()
            owner.send({"type": "node.settings.set", "settings": {"allowShells": False}})
            owner.wait_for(lambda m: m.get("type") == "nodeSettings" and m["settings"].get("allowShells") is False)
            text, is_error = self.ask(watching, session, "run with shells off", log, RUN, 3)
            self.assertTrue(is_error, text)
            # The CLI may append its own note to an error result.
            self.assertTrue(text.startswith(f'{B_NAME} does not allow shells from other devices (its "Open '
                                            'terminals" setting is off), so it cannot run commands. Ask the user '
                                            "to turn it on in that PC's settings."), text)

        with self.subTest(step="a run request without the mesh mark is refused"):
            owner.send({"type": "node.settings.set", "settings": {"allowShells": True}})
            owner.wait_for(lambda m: m.get("type") == "nodeSettings" and m["settings"].get("allowShells") is True)
            owner.send({"type": "run.start", "start": {"run": "R1", "command": "touch should-not-exist",
                                                       "timeout": 10, "callerMachineName": "nobody"}})
            _, ended = owner.wait_for(lambda m: m.get("type") == "run.exit")
            self.assertEqual(ended["exit"], {"run": "R1", "end": "refused",
                                             "error": "only another PC's node can run commands here"})
            self.assertFalse(os.path.exists(os.path.join(b.box.root, "should-not-exist")))

        for pc in (a, b, control):
            pc.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
