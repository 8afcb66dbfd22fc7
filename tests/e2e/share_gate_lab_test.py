#!/usr/bin/env python3
"""Share gates between real nodes in network namespaces (the device-network lab of
network_lab_test.py, root only; skipped otherwise): the control PC, A and B join; A's session
is shared with a writer guest in A's `shares.json` (as guest_share_lab_test.py does), and the
real agent CLI on A (scripted model, every request recorded) calls mcp__varnel__varnel_run on
B. The call's "shareGate" card (owner only, naming B) reaches A's owner client; allowed,
`uname -a` runs on B and its result reaches the model and the session's transcript. Left
unanswered for one call slice (45 s), the agent gets "waitingApproval" and its varnel_wait
{"approval"} ends with the run's result once the owner allows. The CLI killed while a gate
waits logs the refusal ("claude가 그만둬") and nothing runs on B. Each step prints a line on
stderr, so a lab that hangs shows where; about a minute of wall time."""

import json
import os
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from network_lab_test import CONTROL_URL, PATIENCE, PC, build_lab, until  # noqa: E402
from node_program_test import scripted_agent  # noqa: E402
from remote_run_lab_test import bring_up, tool_results  # noqa: E402
from remote_tools_lab_test import requests_of  # noqa: E402

RUN = "mcp__varnel__varnel_run"
WAIT = "mcp__varnel__varnel_wait"
B_NAME = "Bee"
GUEST = "c0ffee00-1111-2222-3333-444455556666"
SLICE = 45


def progress(what):
    """A line on stderr as each step goes, so that a lab that hangs shows where."""
    print(f"{time.strftime('%H:%M:%S')} share gate lab: {what}", file=sys.stderr, flush=True)


def idle(messages, session):
    """Whether the newest state among `messages` shows `session` started and idle."""
    for message in reversed(messages):
        if message.get("type") == "state":
            shown = next((s for w in message["state"].get("workspaces") or [] for s in w.get("sessions") or []
                          if s["id"] == session), {})
            return not shown.get("starting") and (shown.get("display") or {}).get("state") == "idle"
    return False


def transcripts(box):
    """The text of every transcript the agent CLI wrote in this box's agent home."""
    found = []
    for folder, _, names in os.walk(os.path.join(box.root, ".claude", "projects")):
        for name in names:
            if name.endswith(".jsonl"):
                with open(os.path.join(folder, name), errors="replace") as f:
                    found.append(f.read())
    return "\n".join(found)


def claude_pids(box):
    """The pids of the agent CLIs whose environment names this box's agent home."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read().split(b"\0")
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().split(b"\0")[0]
        except OSError:
            continue
        if f"HOME={box.root}".encode() in environ and os.path.basename(command).startswith(b"claude"):
            found.append(int(entry))
    return found


class ShareGateLabTest(unittest.TestCase):
    def setUp(self):
        build_lab(self, "vg")

    def drive(self, client, session, text, log, until, answer):
        """Sends `text` once the session is idle, allows the CLI's own prompts for the node's
        tools, hands every share-gate card that comes up from now on to `answer` (True: allow
        it, False: deny it, None: ask again on the next look, every half second at most), and
        returns until()'s value once it is true. Cards of earlier steps are not this step's."""
        deadline = time.monotonic() + 4 * PATIENCE + SLICE
        after = len(client.messages)
        sent, answered, waiting = False, set(), {}
        for message in client.messages:
            if message.get("type") == "session" and message["detail"].get("id") == session:
                answered.update(card["id"] for card in message["detail"].get("permissions") or [])
        while True:
            done = until()
            if done:
                return done
            if time.monotonic() > deadline:
                bodies = requests_of(log)
                raise AssertionError(f"{text!r}: not done in {len(bodies)} requests; "
                                     f"last {json.dumps(bodies[-1:])[:3000]}\nA's log: {self.a.log()[-3000:]}")
            if not sent and idle(client.messages, session):
                progress(f"sending {text!r}")
                client.send({"type": "session.send", "session": session, "text": text})
                sent = True
            for card in list(waiting.values()):
                decision = answer(card)
                if decision is not None:
                    del waiting[card["id"]]
                    progress(f"answering the share gate card: {'allow' if decision else 'deny'}")
                    client.send({"type": "permission.answer", "session": session, "request": card["id"],
                                 "decision": "allow" if decision else "deny"})
            try:
                index, message = client.next(after, min(deadline, time.monotonic() + 0.5))
            except AssertionError:
                continue  # nothing new for half a second: look at the model's log again
            after = index + 1
            if message.get("type") != "session" or message["detail"].get("id") != session:
                continue
            for card in message["detail"].get("permissions") or []:
                if card["id"] in answered:
                    continue
                answered.add(card["id"])
                if card.get("kind") == "shareGate":
                    progress(f"share gate card: {card.get('title')}")
                    waiting[card["id"]] = card
                elif "auto mode" in (card.get("detail") or ""):
                    client.send({"type": "permission.answer", "session": session, "request": card["id"],
                                 "decision": "answers", "answers": {card["title"]: "No, keep manual mode"}})
                elif card.get("toolName", "").startswith("mcp__varnel__"):
                    client.send({"type": "permission.answer", "session": session, "request": card["id"],
                                 "decision": "allow"})

    def test_a_writer_shared_sessions_run_on_b_waits_for_the_owner(self):
        control, a, b = (PC(self, host) for host in ("lh", "a", "b"))
        control.start()
        started = control.command("control", "start", "--url", CONTROL_URL)
        self.assertEqual(started.returncode, 0, started.stderr)

        def invite():
            made = control.command("invite")
            self.assertEqual(made.returncode, 0, made.stderr)
            return made.stdout.split("초대 코드: ", 1)[1].split()[0]

        marker = os.path.join(b.box.root, "gate-should-not-run")
        machine = {"machine": B_NAME}
        log = os.path.join(a.box.root, "model-requests.jsonl")
        folder, _ = scripted_agent(self, a.box, {
            "captures": {"APPROVAL": r'\\"approval\\":\\"([0-9A-F-]{36})\\"'},
            "rules": [
                {"when": "run uname there", "tool": RUN, "input": dict(machine, command="uname -a"),
                 "final": "uname-ran"},
                {"when": "run hostname later", "steps": [
                    {"tool": RUN, "input": dict(machine, command="uname -s")},
                    {"tool": WAIT, "input": {"approval": "{{APPROVAL}}"}}], "final": "waited"},
                {"when": "touch the marker", "tool": RUN, "input": dict(machine, command="touch " + marker),
                 "final": "touched"}],
            "default": "received"}, inside=a.inside, log=log)
        progress("bringing up the control PC, A and B")
        watching, _, session = bring_up(self, a, b, invite, [(b, B_NAME)], folder)
        self.a = a

        # The session is shared with a writer: written into A's book while A is stopped.
        progress("sharing the session with a writer in A's book")
        a.stop()
        with open(os.path.join(a.box.data, "shares.json"), "w") as f:
            json.dump({"sessions": {session.upper(): [{
                "account": GUEST, "name": "손님", "email": "guest@example.com", "role": "write",
                "state": "active", "addedAt": "2026-01-01T00:00:00Z"}]}}, f)
        a.start()
        watching = a.client()
        watching.network(lambda net: any(m.get("name") == B_NAME and m.get("online")
                                         for m in net.get("machines") or []), seconds=3 * PATIENCE)
        watching.send({"type": "focus", "session": session})
        runs_on_b = lambda: a.log().count(f"{B_NAME}에서 명령을 실행해요")  # noqa: E731

        with self.subTest(step="the card reaches the owner; allowed, uname runs on B into the transcript"):
            cards = []

            def allow(card):
                cards.append(card)
                return True
            self.drive(watching, session, "run uname there", log, lambda: tool_results(log, RUN), allow)
            self.assertEqual(len(cards), 1, cards)
            self.assertEqual((cards[0]["kind"], cards[0]["toolName"], cards[0]["ownerOnly"]),
                             ("shareGate", RUN, True), cards[0])
            self.assertEqual((cards[0]["shareGate"]["tool"], cards[0]["shareGate"]["machine"]),
                             ("varnel_run", B_NAME), cards[0])
            text, is_error = tool_results(log, RUN)[0]
            result = json.loads(text)
            self.assertFalse(is_error, text)
            self.assertEqual((result["state"], result["exitCode"], result["machine"]), ("done", 0, B_NAME), result)
            self.assertTrue(result["output"].startswith("Linux "), result)
            self.assertTrue(until(lambda: result["run"] in transcripts(a.box), PATIENCE,
                                  "the run's result in the session's transcript"))

        with self.subTest(step="unanswered for a slice: waitingApproval, then varnel_wait ends with the result"):
            seen = {}

            def later(card):
                # Left until the agent holds the waiting text; then allowed.
                seen.setdefault("card", time.monotonic())
                if len(tool_results(log, RUN)) < 2:
                    return None
                seen.setdefault("waiting", time.monotonic())
                return True
            self.drive(watching, session, "run hostname later", log, lambda: tool_results(log, WAIT), later)
            text, is_error = tool_results(log, RUN)[1]
            waiting = json.loads(text)
            self.assertEqual(waiting["state"], "waitingApproval", text)
            self.assertFalse(is_error)
            self.assertIn('Call varnel_wait with {"approval": "' + waiting["approval"] + '"}', waiting["next"])
            # The call held for its whole slice before it answered (the card is seen a little after it came).
            self.assertGreater(seen["waiting"] - seen["card"], SLICE - 5, seen)
            text, is_error = tool_results(log, WAIT)[0]
            result = json.loads(text)
            self.assertFalse(is_error, text)
            self.assertEqual((result["state"], result["output"].strip(), result["machine"]), ("done", "Linux", B_NAME),
                             result)
            self.assertTrue(until(lambda: result["run"] in transcripts(a.box), PATIENCE,
                                  "the collected result in the session's transcript"))

        with self.subTest(step="the CLI killed while the gate waits: refused, logged, nothing runs on B"):
            before = runs_on_b()
            killed = []

            def kill(card):
                if not killed:
                    killed.extend(claude_pids(a.box))
                    progress(f"killing the agent CLI {killed} while its gate waits")
                    for pid in killed:
                        os.kill(pid, signal.SIGKILL)
                return None
            refusal = f"다른 PC 도구 부름을 거절했어요 (claude가 그만둬): varnel_run (세션 {session.upper()[:8]})"
            self.drive(watching, session, "touch the marker", log, lambda: refusal in a.log(), kill)
            self.assertTrue(killed)
            self.assertFalse(os.path.exists(marker))
            self.assertEqual(runs_on_b(), before, a.log()[-3000:])
            self.assertNotIn("다른 PC 도구 부름을 허락했어요", a.log().split(refusal, 1)[1])

        progress("stopping the nodes")
        for pc in (a, b, control):
            pc.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
