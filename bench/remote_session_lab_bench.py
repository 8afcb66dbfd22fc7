#!/usr/bin/env python3
"""remote_session_lab_bench: a session opened from A on B (varnel_open_session, varnel_send,
varnel_wait on A's MCP endpoint) beside what a client of A does through A's relayed
/ws?machine=<B> (/peer/<B>/ws through A's window), in one run of net-lab's namespaces (root)
with the real `varnel-node` and `varnel-net` on the control PC, A and B, and the real agent
CLI on B against the scripted model.

  bench/remote_session_lab_bench.py [rounds]    # 8 by default; build/default's programs
                                                # (VARNEL_BUILD_DIR, VARNEL_SHARED_DIR as for the labs)

A hosts one session whose agent CLI is the labs' stand-in (it only waits), so the bench makes
the tool calls the CLI would make with the MCP address and per-session token A gave it (as
run_lab_bench does), and allows the open card from A's client as soon as it shows.

Two figures, rounds interleaved (the order inside a round alternates), first with the machine
as it is, then beside 8 busy loops the bench starts and ends:
- open to first reply: varnel_open_session with a task until varnel_wait answers done with
  B's reply, beside a client of A on /ws?machine=<B> doing session.add in B's project, sending
  the same task once the new session is ready, until its state or chat shows the reply;
- wake-up: after varnel_send of a turn B's model answers 0.3 s later, the time from B's own
  client (a paired device on B's /ws) seeing that session's turn end ("finished") to A's
  varnel_wait answering done: each message's arrival is stamped on its reader's thread;
  consecutive turns get different replies, so a wait answered by the turn before fails.
Prints one JSON object: medians and 10th-90th percentiles in ms, the ratio of the open's
median to the client's and the wake-up's median lag, with the load before and after each
phase."""

import json
import os
import statistics
import sys
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from network_lab_test import PATIENCE, PC, build_lab, until  # noqa: E402
from node_program_test import scripted_agent  # noqa: E402
from remote_run_lab_test import bring_up, start_control  # noqa: E402
from run_lab_bench import agent_stand_in, beside_busy_loops, post_in, stand_in_of, summary  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 8
TURNS = 3  # wake-ups measured in each opened session
BUSY_LOOPS = 8
B_NAME = "Bee"
TURN_DELAY = 0.3  # seconds B's model takes before a turn's reply


class Stamped(list):
    """A client's message list that keeps when each message came (time.perf_counter)."""

    def __init__(self, items):
        super().__init__(items)
        self.at = [None] * len(items)

    def append(self, item):
        self.at.append(time.perf_counter())
        super().append(item)


def note(text):
    """A line of progress on stderr: the lab takes minutes."""
    print(f"{time.strftime('%H:%M:%S')} {text}", file=sys.stderr, flush=True)


def sessions_of(message):
    return [s for w in message["state"].get("workspaces") or [] for s in w.get("sessions") or []]


class Bench(unittest.TestCase):
    def runTest(self):
        build_lab(self, "vq")
        control, a, b = (PC(self, host) for host in ("lh", "a", "b"))
        claude, ends_agent = agent_stand_in(a)
        folder = os.path.join(os.path.realpath(a.box.root), "project")
        os.makedirs(folder)
        b_folder, _ = scripted_agent(self, b.box, {
            "rules": [{"when": "first task", "text": "first-reply"},
                      {"when": "next turn", "text": "turn-reply", "delay": TURN_DELAY},
                      {"when": "other turn", "text": "other-reply", "delay": TURN_DELAY}],
            "default": "b-received"}, inside=b.inside)

        invite = start_control(self, control)

        watching, ids, session = bring_up(self, a, b, invite, [(b, B_NAME)], folder)
        note("A and B joined")
        arguments, environment = until(lambda: stand_in_of(claude), PATIENCE, "the session's agent CLI started")
        config = json.loads(arguments[arguments.index("--mcp-config") + 1])["mcpServers"]["varnel"]
        mcp_path = urllib.parse.urlsplit(config["url"]).path
        mcp_headers = {"X-Varnel-Token": environment["VARNEL_TOKEN"], "Content-Type": "application/json"}
        calls = iter(range(1, 1 << 30))

        def tool(name, arguments):
            body = json.dumps({"jsonrpc": "2.0", "id": next(calls), "method": "tools/call",
                               "params": {"name": name, "arguments": arguments}})
            status, data, _ = post_in(a.namespace, mcp_path, body.encode(), mcp_headers)
            self.assertEqual(status, 200, data)
            result = json.loads(data)["result"]
            text = result["content"][0]["text"]
            self.assertFalse(result.get("isError"), f"{name}: {text}")
            return json.loads(text)

        # A's owner allows every open card as soon as A's session shows it.
        stopping = threading.Event()

        def approve():
            after, answered = len(watching.messages), set()
            while not stopping.is_set():
                try:
                    index, message = watching.next(after, time.monotonic() + 0.5)
                except AssertionError:
                    continue  # nothing new for half a second: look at the stop flag again
                after = index + 1
                if message.get("type") != "session" or message["detail"].get("id") != session:
                    continue
                for card in message["detail"].get("permissions") or []:
                    if card.get("toolName") == "remoteSession" and card["id"] not in answered:
                        answered.add(card["id"])
                        watching.send({"type": "permission.answer", "session": session, "request": card["id"],
                                       "decision": "allow"})
        approver = threading.Thread(target=approve, daemon=True)
        approver.start()
        self.addCleanup(approver.join, PATIENCE)
        self.addCleanup(stopping.set)

        # B's owner: its project as a workspace (the client's session.add goes there), and a
        # reader whose messages are stamped as they come.
        owner_b = b.client()
        with owner_b.changed:
            owner_b.messages = Stamped(owner_b.messages)
        owner_b.send({"type": "workspace.add", "path": b_folder, "title": "b-project"})
        _, shown = owner_b.wait_for(lambda m: m.get("type") == "state" and any(
            w.get("folderPath") == b_folder for w in m["state"].get("workspaces") or []))
        b_workspace = next(w["id"] for w in shown["state"]["workspaces"] if w.get("folderPath") == b_folder)
        relayed = a.client(f"/ws?machine={urllib.parse.quote(ids['b'], safe='')}")
        relayed.wait_for(lambda m: m.get("type") == "state")

        def wait_done(handle):
            """(seconds when varnel_wait answered done, its answer)."""
            while True:
                answer = tool("varnel_wait", {"session": handle})
                if answer["state"] == "done":
                    return time.perf_counter(), answer
                self.assertIn(answer["state"], ("working", "timeout", "waitingApproval"), answer)

        def b_session_ids():
            with owner_b.changed:
                listed = [m for m in owner_b.messages if m.get("type") == "state"][-1:]
            return {s["id"] for m in listed for s in sessions_of(m)}

        def opened(k, wakeups):
            """Seconds from the open to the first reply; appends the turns' wake-up lags."""
            before = b_session_ids()
            # Only states from here on: an earlier round's child, closed since, is in older ones.
            opening = len(owner_b.messages)
            started = time.perf_counter()
            answer = tool("varnel_open_session", {"machine": B_NAME, "folder": b_folder, "task": f"first task {k}"})
            handle = answer["session"]
            done_at, done = wait_done(handle)
            self.assertEqual(done.get("lastReply"), "first-reply", done)
            taken = done_at - started
            _, listed = owner_b.wait_for(lambda m: m.get("type") == "state" and any(
                s["id"] not in before and s.get("openedBy") for s in sessions_of(m)), after=opening)
            child = next(s["id"] for s in sessions_of(listed) if s["id"] not in before and s.get("openedBy"))
            for turn in range(TURNS):
                mark = len(owner_b.messages)
                # Turns take the two rules in turn: each reply differs from the one before.
                said, reply = ("next", "turn-reply") if turn % 2 == 0 else ("other", "other-reply")
                tool("varnel_send", {"session": handle, "text": f"{said} turn {k}.{turn}"})
                done_at, done = wait_done(handle)
                self.assertEqual(done.get("lastReply"), reply, done)

                # The turn's end as B's client sees it: the first state showing the session done
                # with this turn's reply. A short turn's "working" may be folded into one publish
                # with its end, so it is not waited for.
                def ended_with(m, reply=reply):
                    return m.get("type") == "state" and any(
                        s["id"] == child and (s.get("display") or {}).get("state") in ("finished", "idle")
                        and s.get("lastMessage") == reply for s in sessions_of(m))
                ended, _ = owner_b.wait_for(ended_with, after=mark)
                wakeups.append(done_at - owner_b.messages.at[ended])
            tool("varnel_close", {"session": handle})
            owner_b.wait_for(lambda m: m.get("type") == "state" and child not in {s["id"] for s in sessions_of(m)})
            return taken

        def added(k):
            """Seconds from a relayed client's session.add to the first reply it is shown."""
            mark = len(relayed.messages)
            before = {s["id"] for m in relayed.messages[-1:] if m.get("type") == "state" for s in sessions_of(m)}
            before |= b_session_ids()
            started = time.perf_counter()
            relayed.send({"type": "session.add", "workspace": b_workspace})
            index, listed = relayed.wait_for(lambda m: m.get("type") == "state" and any(
                s["id"] not in before for s in sessions_of(m)), after=mark)
            made = next(s["id"] for s in sessions_of(listed) if s["id"] not in before)
            relayed.send({"type": "focus", "session": made})
            index, _ = relayed.wait_for(lambda m: m.get("type") == "state" and any(
                s["id"] == made and not s.get("starting") and (s.get("display") or {}).get("state") == "idle"
                for s in sessions_of(m)), after=index)
            relayed.send({"type": "session.send", "session": made, "text": f"first task {k}"})

            def replied(m):
                if m.get("type") == "state":
                    return any(s["id"] == made and s.get("lastMessage") == "first-reply" for s in sessions_of(m))
                return m.get("type") == "chat" and (m.get("session") or "").upper() == made.upper() and any(
                    seg.get("kind") != "user" and seg.get("text") == "first-reply" for seg in m.get("segments") or [])
            relayed.wait_for(replied, after=index)
            taken = time.perf_counter() - started
            relayed.send({"type": "session.close", "session": made})
            relayed.wait_for(lambda m: m.get("type") == "state" and made not in {s["id"] for s in sessions_of(m)},
                             after=index)
            return taken

        # Warm-up: the first open and the first relayed session pay the peer link's start.
        note(f"warm-up open {opened(0, []):.2f} s")
        note(f"warm-up session.add {added(0):.2f} s")

        def phase(tag):
            load_before = os.getloadavg()
            opens, adds, wakeups, ratios = [], [], [], []
            for round_ in range(ROUNDS):
                k = f"{tag}{round_}"
                if round_ % 2:
                    add, open_ = added(k), opened(k, wakeups)
                else:
                    open_, add = opened(k, wakeups), added(k)
                note(f"{k}: open {open_:.2f} s, session.add {add:.2f} s, wake-ups {wakeups[-TURNS:]}")
                opens.append(open_)
                adds.append(add)
                ratios.append(open_ / add)
            lags = sorted(w * 1000 for w in wakeups)
            return {"rounds": ROUNDS, "open_to_first_reply": summary(opens), "client_session_add": summary(adds),
                    "ratio_of_medians": round(statistics.median(opens) / statistics.median(adds), 2),
                    "median_round_ratio": round(statistics.median(ratios), 2),
                    "wakeups": len(lags), "wake_lag_median_ms": round(statistics.median(lags), 1),
                    "wake_lag_p10_p90_ms": [round(q, 1) for q in (statistics.quantiles(lags, n=10)[0],
                                                                 statistics.quantiles(lags, n=10)[-1])],
                    "wake_lag_max_ms": round(lags[-1], 1),
                    "load_before": [round(x, 2) for x in load_before],
                    "load_after": [round(x, 2) for x in os.getloadavg()]}

        quiet = phase("q")
        busy = beside_busy_loops(lambda: phase("b"), quiet, BUSY_LOOPS)

        print(json.dumps({"cores": os.cpu_count(), "quiet": quiet, f"beside_{BUSY_LOOPS}_busy_loops": busy},
                         indent=2))
        stopping.set()
        open(ends_agent, "w").close()
        for pc in (a, b, control):
            pc.stop()


if __name__ == "__main__":
    result = unittest.TextTestRunner(stream=sys.stderr).run(Bench())
    sys.exit(0 if result.wasSuccessful() else 1)
