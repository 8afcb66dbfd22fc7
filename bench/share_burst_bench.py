#!/usr/bin/env python3
"""share_burst_bench: a burst of role changes of one shared session, and how the node sends
them to the hosted service. `varnel-node run` signed in to the service's loopback stand-in
(tests/hosted) as tests/e2e/share_owner_test.py signs it in; a python `websockets` client as
the owner shares the session with ten guests, then sends BURST role changes at once, each
flipping one guest's role so that every list after a change is a different one (a Gray code
over the ten guests). The stand-in holds each PUT of the session's list PACE seconds before
it answers (a service a little way off) and records when it read each one and when it
answered, with the list it carried.

  bench/share_burst_bench.py [rounds]   # 5 bursts by default; build/default's node
  VARNEL_BENCH_BURST   changes per burst (50)
  VARNEL_BENCH_PACE_S  the stand-in's answer time per PUT (0.05)

Per burst, checked and counted: PUTs in flight at once for the session (at most one: a PUT
read before the one before it was answered is an overlap), every PUT's list one of the lists
the changes made and in their order (never an older one after a newer), the last PUT
carrying the last change; and the burst's time from its first change sent to its last PUT
answered, beside its baseline: the PUTs one after another with nothing between them (their
count times PACE). Also the node's CPU over the burst (utime + stime from /proc). Prints one
JSON object with the rounds and their medians; fails on an overlap, a list out of order or a
last PUT without the last change."""

import asyncio
import json
import os
import statistics
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from share_owner_test import WAIT, ShareOwnerTest  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
BURST = int(os.environ.get("VARNEL_BENCH_BURST", "50"))
PACE_S = float(os.environ.get("VARNEL_BENCH_PACE_S", "0.05"))
GUESTS = 10
SHARES = "/api/app/shares"


def cpu_s(pid):
    """The process's user and system time in seconds (/proc/PID/stat, fields 14 and 15)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def gray_flip(step):
    """The guest whose role the step-th change of a Gray code flips (steps from 1)."""
    return (step & -step).bit_length() - 1


def most_in_flight(puts):
    """The most PUTs read and not yet answered at one moment."""
    edges = sorted([(p["started"], 1) for p in puts] + [(p["answered"], -1) for p in puts],
                   key=lambda edge: (edge[0], edge[1]))
    now = most = 0
    for _, step in edges:
        now += step
        most = max(most, now)
    return most


def seconds(values):
    return {"p50": round(statistics.median(values), 4), "min": round(min(values), 4), "max": round(max(values), 4)}


class Bench(ShareOwnerTest):
    def runTest(self):
        token = self.pair()
        accounts = [self.service.control("account", {"email": f"guest{i}@example.com", "name": f"손님{i}"})["id"]
                    for i in range(GUESTS)]

        async def measure():
            client, _ = await self.connect(token)
            await client.send({"type": "workspace.add", "path": self.folder, "title": "project"})
            state = await client.state_where(lambda s: s.get("workspaces"), "a workspace")
            session = state["workspaces"][0]["sessions"][0]["id"]
            for i in range(GUESTS):
                await client.send({"type": "share.add", "session": session, "email": f"guest{i}@example.com",
                                   "role": "read"})
                result = await client.next("shareResult", time.monotonic() + WAIT)
                self.assertTrue(result["ok"], result)
            roles = {account: "read" for account in accounts}
            self.service.control("pace", {"path": SHARES, "seconds": PACE_S})
            rounds = []
            step = 0
            for _ in range(ROUNDS):
                self.service.control("reset-log")
                lists = []  # the session's list after each change of the burst, in order
                changes = []
                for _ in range(BURST):
                    step += 1
                    account = accounts[gray_flip(step)]
                    roles[account] = "write" if roles[account] == "read" else "read"
                    changes.append({"type": "share.role", "session": session, "account": account,
                                    "role": roles[account]})
                    lists.append(dict(roles))
                cpu_before = cpu_s(self.node.pid)
                sent_at = time.monotonic()
                # One write per change, as a client sends them; none waits for an answer.
                for change in changes:
                    await client.send(change)
                deadline = time.monotonic() + WAIT
                while True:
                    puts = self.service.read("puts")
                    if puts and all(p["answered"] for p in puts) and len(puts) >= BURST and \
                            {s["account"]: s["role"] for s in puts[-1]["shares"]} == lists[-1]:
                        break
                    if time.monotonic() > deadline:
                        break
                    await asyncio.sleep(0.05)  # the pace of asking the stand-in again
                cpu_after = cpu_s(self.node.pid)
                puts = [p for p in puts if p["answered"]]
                self.assertTrue(puts, "no PUT of the burst")
                self.assertTrue(all(p["session"] == session.lower() for p in puts), puts[:2])
                # Each PUT's list, as the index of the change that made it; never going back.
                indexes, at = [], 0
                for p in puts:
                    carried = {s["account"]: s["role"] for s in p["shares"]}
                    found = next((i for i in range(at, len(lists)) if lists[i] == carried), None)
                    indexes.append(found)
                    if found is not None:
                        at = found
                ordered = sorted(puts, key=lambda p: p["started"])
                overlaps = [before["answered"] - after["started"] for before, after in zip(ordered, ordered[1:])
                            if after["started"] < before["answered"]]
                last_answer = max(p["answered"] for p in puts)
                rounds.append({
                    "puts": len(puts), "most_in_flight": most_in_flight(puts), "overlaps": len(overlaps),
                    "longest_overlap_ms": max(overlaps, default=0) * 1000,
                    "out_of_order": sum(1 for i in indexes if i is None),
                    "last_carries_last_change": indexes[-1] == len(lists) - 1,
                    "distinct_lists_sent": len(set(i for i in indexes if i is not None)),
                    # The stand-in's clock and this one are both CLOCK_MONOTONIC.
                    "burst_s": last_answer - sent_at,
                    "serial_baseline_s": len(puts) * PACE_S,
                    "node_cpu_ms": (cpu_after - cpu_before) * 1000,
                })
            await client.ws.close()
            return rounds

        load_before = os.getloadavg()
        rounds = asyncio.run(asyncio.wait_for(measure(), ROUNDS * 2 * WAIT + 4 * WAIT))
        ratios = [r["burst_s"] / r["serial_baseline_s"] for r in rounds]
        print(json.dumps({
            "cores": os.cpu_count(), "burst": BURST, "pace_s": PACE_S, "rounds": [
                {k: (round(v, 4) if isinstance(v, float) else v) for k, v in r.items()} for r in rounds],
            "puts_per_burst": seconds([r["puts"] for r in rounds]),
            "burst_s": seconds([r["burst_s"] for r in rounds]),
            "burst_over_serial_baseline": seconds(ratios),
            "node_cpu_ms_per_burst": seconds([r["node_cpu_ms"] for r in rounds]),
            "load_before": [round(x, 2) for x in load_before],
            "load_after": [round(x, 2) for x in os.getloadavg()]}, indent=2))
        for r in rounds:
            self.assertLessEqual(r["most_in_flight"], 1, r)
            self.assertEqual(r["out_of_order"], 0, r)
            self.assertTrue(r["last_carries_last_change"], r)


if __name__ == "__main__":
    result = unittest.TextTestRunner(stream=sys.stderr).run(Bench())
    sys.exit(0 if result.wasSuccessful() else 1)
