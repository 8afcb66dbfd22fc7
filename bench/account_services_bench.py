#!/usr/bin/env python3
"""account_services_bench: the hosted account's services on `varnel-node run`, signed in to
the hosted service's loopback stand-in (tests/hosted) as tests/e2e/account_services_test.py
signs it in, with the real agent CLI against the scripted model:

  bench/account_services_bench.py [rounds]   # 10 by default; build/default's programs
  VARNEL_BENCH_IDLE_S   the idle window in seconds (185)

1. Idle: two clients connected directly and watching (each gets the session groups), the
   session idle; the stand-in's request log is cleared, and after the window on the real
   clock every request of the node is counted by path. Rates the node keeps to: the list of
   received shares every 60 s while a client is connected directly, the session groups every
   60 s while a client watches (so at most window/60 + 1 of each, the first being at most
   60 s after the log was cleared), no push; token refreshes as the token's lifetime asks.
2. Push latency and the node's CPU with and without pushes, in rounds taken in turn (pushes
   on, off, on, ...; the setting "pushNotifications" switched between rounds): each round one
   turn of the agent (a prompt, the model's answer, the Stop hook) with no client attentive,
   then the same 3.5 s after the turn ended in both kinds of round, so the push's debounce
   (2 s), its POST and the decision's work fall inside an on-round's window. Latency: from the
   moment a client is shown the session "finished" (the state the Stop hook makes, published
   to clients within a few ms of the hook; so the figure is a little under the hook's) to the
   stand-in taking the POST (both on this machine's clock). CPU: the node process's threads'
   time on a CPU from their scheduler statistics (ns) over the round, total and per thread
   name; the node's actor, which publishes the state and runs the push decision, is named
   in the breakdown.
Then the rounds again beside 8 busy loops the bench starts and ends. Prints one JSON object:
the idle counts, per phase the latency's p50/p90 (goal p50 <= 2.1 s), the CPU per round's
medians with and without pushes and their ratio (goal <= 1.05), and the load before and
after."""

import asyncio
import json
import os
import statistics
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from account_services_test import AccountServicesTest, receive_type  # noqa: E402
from node_program_test import PATIENCE  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 10
IDLE_S = float(os.environ.get("VARNEL_BENCH_IDLE_S", "185"))
BUSY_LOOPS = 8
AFTER_TURN_S = 3.5
ACTOR = "varnel-node"  # the node actor's thread: the process's main thread


def threads_cpu_ns(pid):
    """{thread id: (name, ns on a CPU)} of the live threads of `pid`."""
    found = {}
    folder = f"/proc/{pid}/task"
    for tid in os.listdir(folder):
        try:
            with open(f"{folder}/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"{folder}/{tid}/schedstat") as f:
                ran = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            continue
        found[tid] = (name, ran)
    return found


def spent_by_name(before, after):
    """{thread name: ns} run between two samples. Keyed by thread, not by name: a pool thread
    that ended in between would otherwise take its whole time off its name's sum. A thread
    that ended in between counts nothing (its last stretch is not known); one that began
    counts all of its time."""
    spent = {}
    for tid, (name, ran) in after.items():
        earlier = before.get(tid)
        spent[name] = spent.get(name, 0) + ran - (earlier[1] if earlier and earlier[0] == name else 0)
    return spent


def ms(values):
    values = sorted(values)
    deciles = statistics.quantiles(values, n=10) if len(values) > 1 else [values[0]] * 9
    return {"p50": round(statistics.median(values), 3), "p10": round(deciles[0], 3), "p90": round(deciles[-1], 3)}


class Bench(AccountServicesTest):
    async def finished_again(self, ws, session, prompt):
        """The time a client is shown the session "finished" after it was shown in another
        state (the turn `prompt` started); sends `prompt` again when the node refused it."""
        deadline = time.monotonic() + PATIENCE
        left_finished = False
        shown_states = []
        while True:
            if time.monotonic() > deadline:
                raise AssertionError(f"never finished again: {shown_states[-8:]}\n"
                                     f"{self.box.output(self.node)[-3000:]}")
            try:
                message = json.loads(await asyncio.wait_for(ws.recv(), 20))
            except asyncio.TimeoutError:
                # The node keeps a prompt the agent's input never took as unsent (seen on a
                # machine under heavy load): sent again, as a person would.
                if not left_finished:
                    await ws.send(json.dumps(prompt))
                continue
            if message["type"] == "error":
                await ws.send(json.dumps(prompt))
            if message["type"] != "state":
                continue
            for workspace in message["state"].get("workspaces") or []:
                for shown in workspace.get("sessions") or []:
                    if shown["id"] != session or shown.get("starting"):
                        continue
                    state = (shown.get("display") or {}).get("state")
                    shown_states.append(state)
                    if state != "finished":
                        left_finished = True
                    elif left_finished:
                        return time.time()

    def runTest(self):
        folder = self.agent_session({"rules": [{"when": "say hello", "text": "hello there"}], "default": "ok"})
        pid = self.node.pid

        async def idle():
            watchers = [await self.client() for _ in range(2)]
            for ws in watchers:
                await receive_type(ws, "sessionGroups")
            self.service.control("reset-log")
            load_before = os.getloadavg()
            await asyncio.sleep(IDLE_S)  # the window requests are counted over
            log = self.service.log()
            counts = {}
            for entry in log:
                key = f"{entry['method']} {entry['path']}"
                counts[key] = counts.get(key, 0) + 1
            for ws in watchers:
                await ws.close()
            return {"window_s": IDLE_S, "clients": 2, "requests": counts,
                    "allowed_each_60_s_rate": int(IDLE_S // 60) + 1,
                    "load_before": [round(x, 2) for x in load_before],
                    "load_after": [round(x, 2) for x in os.getloadavg()]}

        idle_counts = self.run_async(idle(), seconds=IDLE_S + 6 * PATIENCE)

        async def turns(ws, session, rounds):
            load_before = os.getloadavg()
            latencies, cpu = [], {True: [], False: []}
            names = {True: [], False: []}
            pushes_on = None
            for round_ in range(rounds):
                on = round_ % 2 == 0
                if on != pushes_on:
                    await ws.send(json.dumps({"type": "node.settings.set", "settings": {"pushNotifications": on}}))
                    await receive_type(ws, "nodeSettings", lambda m: m["settings"].get("pushNotifications") is on)
                    pushes_on = on
                earlier = len(self.pushes("finished"))
                before = threads_cpu_ns(pid)
                prompt = {"type": "session.send", "session": session, "text": "say hello"}
                await ws.send(json.dumps(prompt))
                finished_at = await self.finished_again(ws, session, prompt)
                if on:
                    found = await asyncio.to_thread(self.wait_pushes, "finished", earlier + 1)
                    latencies.append(found[earlier]["at"] - finished_at)
                left = finished_at + AFTER_TURN_S - time.time()
                if left > 0:
                    await asyncio.sleep(left)  # the same window after the turn in both kinds of round
                after = threads_cpu_ns(pid)
                spent = spent_by_name(before, after)
                cpu[on].append(sum(spent.values()) / 1e6)
                names[on].append(spent)
                if not on:
                    self.assertEqual(len(self.pushes("finished")), earlier, "a push with pushes off")
            by_name = {}
            for on in (True, False):
                every = sorted({n for spent in names[on] for n in spent})
                by_name["on" if on else "off"] = {
                    n: round(statistics.median(spent.get(n, 0) for spent in names[on]) / 1e6, 2) for n in every}
            return {"rounds": rounds, "push_latency_s": ms(latencies),
                    "node_cpu_ms_per_round": {"pushes_on": ms(cpu[True]), "pushes_off": ms(cpu[False])},
                    "cpu_ratio_on_over_off": round(statistics.median(cpu[True]) / statistics.median(cpu[False]), 3),
                    # The node actor publishes the state and runs the push decision: the
                    # watch's cost on publishing, without the push's own POST.
                    "actor_cpu_ratio_on_over_off": round(
                        statistics.median(n.get(ACTOR, 0) for n in names[True])
                        / statistics.median(n.get(ACTOR, 0) for n in names[False]), 3),
                    "cpu_ms_by_thread_median": by_name,
                    "load_before": [round(x, 2) for x in load_before],
                    "load_after": [round(x, 2) for x in os.getloadavg()]}

        async def pushes():
            ws, session = await self.open_session(folder, focus=False)
            quiet = await turns(ws, session, ROUNDS)
            loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(BUSY_LOOPS)]
            try:
                # The loops' share shows in the one-minute load average only after some seconds.
                risen = quiet["load_after"][0] + BUSY_LOOPS / 2
                deadline = time.monotonic() + 45
                while os.getloadavg()[0] < risen and time.monotonic() < deadline:
                    await asyncio.sleep(0.5)  # the pace of looking at the load again
                busy = await turns(ws, session, ROUNDS)
            finally:
                for loop in loops:
                    loop.kill()
                    loop.wait()
            await ws.close()
            return quiet, busy

        quiet, busy = self.run_async(pushes(), seconds=4 * ROUNDS * PATIENCE)
        print(json.dumps({"cores": os.cpu_count(), "idle": idle_counts, "quiet": quiet,
                          f"beside_{BUSY_LOOPS}_busy_loops": busy}, indent=2))


if __name__ == "__main__":
    result = unittest.TextTestRunner(stream=sys.stderr).run(Bench())
    sys.exit(0 if result.wasSuccessful() else 1)
