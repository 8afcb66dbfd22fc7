#!/usr/bin/env python3
"""The cross-machine tools between real nodes in network namespaces (the device-network lab of
network_lab_test.py, ../shared/net-lab/topo.sh, root only; skipped otherwise), with one more
PC, C, on the "internet" host's side: the control PC (itself the network's first member), A,
B and C join; the real agent CLI on A (scripted model in A's namespace, every request it gets
recorded) is launched once A lists B and C, and its system prompt names them; the model calls
mcp__varnel__varnel_list_machines and gets this PC, B with what B's node told its probe, and
C; C's node stopped, A shows C offline within 8 s and the next listing reads it so, without
asking C anything."""

import json
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from network_lab_test import CONTROL_URL, PATIENCE, PC, build_lab  # noqa: E402
from node_program_test import scripted_agent  # noqa: E402

LIST_TOOL = "mcp__varnel__varnel_list_machines"


def add_pc_c(test):
    """A namespace `<prefix>c` joined straight to the "internet" host (no NAT), removed after the
    test's nodes and before the lab."""
    p = test.prefix
    test.addCleanup(subprocess.run, ["ip", "netns", "del", p + "c"], capture_output=True)
    for command in (["ip", "netns", "add", p + "c"],
                    ["ip", "-n", p + "c", "link", "set", "lo", "up"],
                    ["ip", "link", "add", p + "c0", "netns", p + "c", "type", "veth", "peer", "name",
                     p + "lh3", "netns", p + "lh"],
                    ["ip", "-n", p + "c", "addr", "add", "192.0.2.10/30", "dev", p + "c0"],
                    ["ip", "-n", p + "c", "link", "set", p + "c0", "up"],
                    ["ip", "-n", p + "lh", "addr", "add", "192.0.2.9/30", "dev", p + "lh3"],
                    ["ip", "-n", p + "lh", "link", "set", p + "lh3", "up"],
                    ["ip", "-n", p + "c", "route", "add", "default", "via", "192.0.2.9"],
                    ["ip", "-n", p + "lh", "route", "replace", "192.0.2.8/30", "dev", p + "lh3", "src",
                     "198.51.100.1"]):
        made = subprocess.run(command, capture_output=True, text=True)
        test.assertEqual(made.returncode, 0, f"{command}: {made.stderr}")


def requests_of(log):
    """The request bodies the scripted model got, in order."""
    if not os.path.exists(log):
        return []
    with open(log) as f:
        text = f.read()
    # The model writes the log while the test reads it: a last line without its newline is
    # still being written and is read on a later look.
    return [json.loads(line)["body"] for line in text.split("\n")[:-1] if line.strip()]


def listings(log):
    """Every varnel_list_machines answer the agent handed back to the model, parsed, in order."""
    found, seen = [], set()
    for body in requests_of(log):
        for message in body.get("messages") or []:
            content = message.get("content")
            if message.get("role") != "user" or not isinstance(content, list):
                continue
            for block in content:
                if block.get("type") != "tool_result" or block.get("tool_use_id") in seen:
                    continue
                inner = block.get("content")
                texts = [inner] if isinstance(inner, str) else [b.get("text", "") for b in inner or []
                                                                  if isinstance(b, dict)]
                for text in texts:
                    if '"machines"' in text:
                        seen.add(block.get("tool_use_id"))
                        found.append(json.loads(text))
    return found


def system_text(body):
    system = body.get("system")
    if isinstance(system, str):
        return system
    return "".join(block.get("text", "") for block in system or [] if isinstance(block, dict))


class RemoteToolsLabTest(unittest.TestCase):
    def setUp(self):
        build_lab(self, "vt")
        add_pc_c(self)

    def until_listing(self, log, count, what):
        deadline = time.monotonic() + 3 * PATIENCE
        while True:
            found = listings(log)
            if len(found) >= count:
                return found[count - 1]
            if time.monotonic() > deadline:
                bodies = requests_of(log)
                raise AssertionError(f"{what}: no listing #{count} in {len(bodies)} requests; "
                                     f"last {json.dumps(bodies[-1:])[:3000]}")
            time.sleep(0.1)  # the pace of reading the model's log again

    def ask(self, client, session, text, log, count):
        """Sends `text` to the session once its agent is idle (again when the send was refused
        or lost while the agent came up), and returns listing #`count` once the model has it."""
        deadline = time.monotonic() + 3 * PATIENCE
        after, sent = 0, False
        while not sent:
            index, message = client.next(after, deadline)
            after = index + 1
            kind = message.get("type")
            if kind == "session" and message["detail"].get("id") == session:
                for card in message["detail"].get("permissions") or []:
                    if "auto mode" in (card.get("detail") or ""):
                        client.send({"type": "permission.answer", "session": session, "request": card["id"],
                                     "decision": "answers", "answers": {card["title"]: "No, keep manual mode"}})
            if kind == "state":
                shown = next((s for w in message["state"].get("workspaces") or [] for s in w.get("sessions") or []
                              if s["id"] == session), {})
                if not shown.get("starting") and (shown.get("display") or {}).get("state") == "idle":
                    client.send({"type": "session.send", "session": session, "text": text})
                    sent = True
        return self.until_listing(log, count, f"the answer to {text!r}")

    def test_the_agent_on_a_lists_the_pcs_and_sees_a_stopped_one_offline(self):
        control, a, b, c = (PC(self, host) for host in ("lh", "a", "b", "c"))
        control.start()
        started = control.command("control", "start", "--url", CONTROL_URL)
        self.assertEqual(started.returncode, 0, started.stderr)

        def invite():
            made = control.command("invite")
            self.assertEqual(made.returncode, 0, made.stderr)
            return made.stdout.split("초대 코드: ", 1)[1].split()[0]

        log = os.path.join(a.box.root, "model-requests.jsonl")
        folder, _ = scripted_agent(self, a.box, {"rules": [
            {"when": "which machines", "tool": LIST_TOOL, "input": {}, "final": "machines-listed"}],
            "default": "received"}, inside=a.inside, log=log)
        for pc in (a, b, c):
            pc.start()
        watching = a.client()
        hello_b = b.client().messages[0]["hello"]
        ids, names = {}, {}
        for pc in (a, b, c):
            joined = pc.join(invite())
            self.assertEqual(joined.returncode, 0, joined.stderr)
            _, info = pc.client().network(lambda net: net.get("phase") == "joined")
            ids[pc.host], names[pc.host] = info["id"], info.get("name")

        def machine(record, host):
            return next((m for m in record.get("machines") or [] if m["id"] == ids[host]), None)

        # The agent is launched once A lists both, so its system prompt names them.
        watching.network(lambda net: all((machine(net, h) or {}).get("online") for h in ("b", "c")))
        watching.send({"type": "workspace.add", "path": folder, "title": "project"})
        _, state = watching.wait_for(lambda m: m.get("type") == "state" and any(
            w.get("sessions") for w in m["state"].get("workspaces") or []))
        session = state["state"]["workspaces"][0]["sessions"][0]["id"]
        watching.send({"type": "focus", "session": session})

        with self.subTest(step="the agent lists A, B with B's capabilities, and C"):
            listing = self.ask(watching, session, "which machines can you use?", log, 1)
            machines = {m["id"]: m for m in listing["machines"]}
            here = listing["machines"][0]
            self.assertEqual((here["thisPC"], here["id"], here["online"]), (True, ids["a"], True), listing)
            self.assertNotIn("note", listing)
            seen_b = machines[ids["b"]]
            # B's own node answered the probe: its name, home folder and what it supports.
            self.assertEqual((seen_b["name"], seen_b["os"], seen_b["home"], seen_b["online"], seen_b["thisPC"]),
                             (hello_b["name"], "Linux", hello_b["home"], True, False), seen_b)
            features = hello_b.get("features") or []
            self.assertEqual(seen_b["commands"], "remoteRun" in features, seen_b)
            self.assertEqual(seen_b["files"], "remoteFiles" in features, seen_b)
            self.assertEqual(seen_b["acceptsSessions"], "remoteSessions" in features, seen_b)
            self.assertIn("copyFiles", seen_b)
            self.assertIsInstance(seen_b["folders"], list)
            self.assertTrue(machines[ids["c"]]["online"], listing)

        with self.subTest(step="the hint is in the agent's system prompt"):
            systems = [system_text(body) for body in requests_of(log) if body.get("tools")]
            hinted = [s for s in systems if "Varnel Code: this Claude Code session runs on the PC" in s]
            self.assertTrue(hinted, systems[:1])
            self.assertIn("The user's other PCs on Varnel: ", hinted[-1])
            # Named as A listed them when the agent was launched: a machine's display name, or
            # its host name before that name was learned.
            for host in ("b", "c"):
                records = [machine(m["net"], host) or {} for m in watching.messages if m.get("type") == "net"]
                known = {record.get(key) for record in records for key in ("name", "hostname")} - {None}
                self.assertTrue(any(f'"{name}" (' in hinted[-1] for name in known), (known, hinted[-1]))
            self.assertIn("varnel_list_machines shows the current list.", hinted[-1])

        with self.subTest(step="a stopped C reads offline within 8 s"):
            seen = len(watching.messages)
            stopped_at = time.monotonic()
            c.stop()
            watching.network(lambda net: (machine(net, "c") or {}).get("online") is False,
                             seconds=max(0.0, stopped_at + 8 - time.monotonic()), after=seen)
            listing = self.ask(watching, session, "which machines now?", log, 2)
            seen_c = next(m for m in listing["machines"] if m["id"] == ids["c"])
            self.assertEqual((seen_c["online"], seen_c["acceptsSessions"]), (False, False), seen_c)
            self.assertNotIn("problem", seen_c)  # not probed: nothing was asked of it
            self.assertTrue(next(m for m in listing["machines"] if m["id"] == ids["b"])["online"])

        for pc in (a, b, control):
            pc.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
