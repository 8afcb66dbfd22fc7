#!/usr/bin/env python3
"""run_lab_bench: `varnel_run true` from A's MCP endpoint to B beside a request a user can make
through A's window, in one run of net-lab's namespaces (root) with the real `varnel-node` and
`varnel-net` on the control PC, A and B.

  bench/run_lab_bench.py [rounds]    # 100 by default; build/default's programs
                                     # (VARNEL_BUILD_DIR, VARNEL_SHARED_DIR as for the labs)

A hosts one session whose agent CLI is the labs' stand-in (it only waits), so the bench
makes the tool calls the CLI would make: a POST of `tools/call` to the MCP address and with
the per-session token the node handed that CLI (read, as root, from the stand-in's
arguments and environment). Permission mode is "manual", as in the run lab; the node itself
shows no card for a run (the ask is the CLI's, which the stand-in never makes).

The baselines, one exchange on a fresh connection each: a GET of /peer/<B>/api/info
through A's local window (A's window, nebula, B's inbound listener and B's node), as the
node's own peer calls make it; and a paired device of A asking A's file relay for a small
file of B (/api/files/content?machine=<B>: A's node in front of the same path). The window
takes only the node's per-run mesh secret, which the node hands its `varnel-net join` on
standard input: A's VARNEL_NET_PATH is a wrapper (see WRAPPER) that keeps a copy of that
line in A's temporary folder for the bench and runs the real helper with its window on a
fixed port.

Rounds are interleaved (the order inside a round alternates), first with the machine as it
is, then beside 8 busy loops the bench starts and ends. Prints one JSON object: medians and
their 10th-90th percentiles in ms, the ratio of the medians and the median of the rounds'
ratios, with the load average before and after each phase."""

import json
import os
import statistics
import subprocess
import sys
import time
import unittest
import http.client
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from network_lab_test import NET, PATIENCE, PC, PORT, build_lab, socket_in, until  # noqa: E402
from node_books_test import SHARED, write_stand_in  # noqa: E402
from remote_run_lab_test import join_network, manual_session, start_control  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 100
BUSY_LOOPS = 8


WINDOW_PORT = 7791  # A's local window, fixed by the wrapper

# A's varnel-net: for `join`, the node's first line on standard input (the mesh secret) is
# copied to a file only root reads, then both lines go to the real helper on another
# descriptor while standard input (its end tells the helper the node is gone) stays its own.
WRAPPER = """#!/bin/bash
if [ "$1" = join ]; then
  IFS= read -r secret || exit 1
  IFS= read -r invite
  (umask 077; printf '%s\\n' "$secret" > {secret_file})
  arguments=()
  for argument in "$@"; do
    [ "$argument" = --secrets-fd=0 ] && argument=--secrets-fd=3
    arguments+=("$argument")
  done
  exec {real} "${{arguments[@]}}" --local=127.0.0.1:{port} 3< <(printf '%s\\n%s\\n' "$secret" "$invite")
fi
exec {real} "$@"
"""


def stand_ins(claude):
    """[(arguments, environment)] of every running stand-in CLI at path `claude`. An argument
    that is no UTF-8 does not hide the process (the node's hint once was not)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                arguments = [os.fsdecode(a) for a in f.read().split(b"\0") if a]
            if os.path.realpath(claude) not in (os.path.realpath(a) for a in arguments[:2]):
                continue
            with open(f"/proc/{name}/environ", "rb") as f:
                environment = dict(e.decode().split("=", 1) for e in f.read().split(b"\0") if b"=" in e)
        except (OSError, UnicodeDecodeError):
            continue
        found.append((arguments, environment))
    return found


def stand_in_of(claude):
    """(arguments, environment) of a running stand-in CLI at path `claude`, or None."""
    return next(iter(stand_ins(claude)), None)


def post_in(namespace, path, body, headers, port=PORT):
    """(status, body, seconds) of one POST (a GET without `body`) on a fresh connection to
    127.0.0.1:`port` in `namespace`, the node's by default."""
    started = time.perf_counter()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
    connection.sock = socket_in(namespace, port)
    try:
        connection.request("POST" if body is not None else "GET", path, body=body, headers=headers)
        answer = connection.getresponse()
        data = answer.read()
    finally:
        connection.close()
    return answer.status, data, time.perf_counter() - started


def summary(seconds):
    ms = sorted(s * 1000 for s in seconds)
    deciles = statistics.quantiles(ms, n=10)
    return {"median_ms": round(statistics.median(ms), 3), "p10_ms": round(deciles[0], 3),
            "p90_ms": round(deciles[-1], 3)}


def agent_stand_in(pc):
    """The labs' stand-in agent CLI (it only waits) made `pc`'s agent: its path and the file
    whose creation ends it."""
    claude = os.path.join(pc.box.root, "claude")
    with open(os.path.join(SHARED, "agent-lab", "claude-version")) as f:
        version = f.read().strip()
    ends_agent = os.path.join(pc.box.root, "agent-exit")
    write_stand_in(claude, version, ends_agent)
    pc.box.env["VARNEL_CLAUDE_PATH"] = claude
    return claude, ends_agent


def beside_busy_loops(phase, quiet, count):
    """phase()'s figures beside `count` busy loops this starts and ends, measured once the
    one-minute load average shows them (half their count above the quiet phase's `load_after`,
    or 45 s)."""
    loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(count)]
    try:
        # The loops' share shows in the one-minute load average only after some seconds.
        risen = quiet["load_after"][0] + count / 2
        deadline = time.monotonic() + 45
        while os.getloadavg()[0] < risen and time.monotonic() < deadline:
            time.sleep(0.5)  # the pace of looking at the load again
        return phase()
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()


class Bench(unittest.TestCase):
    def runTest(self):
        build_lab(self, "vb")
        control, a, b = (PC(self, host) for host in ("lh", "a", "b"))
        claude, ends_agent = agent_stand_in(a)
        secret_file = os.path.join(a.box.root, "mesh-secret")
        wrapper = os.path.join(a.box.root, "varnel-net")
        with open(wrapper, "w") as f:
            f.write(WRAPPER.format(secret_file=secret_file, real=NET, port=WINDOW_PORT))
        os.chmod(wrapper, 0o700)
        a.box.env["VARNEL_NET_PATH"] = wrapper
        folder = os.path.join(os.path.realpath(a.box.root), "project")
        os.makedirs(folder)

        invite = start_control(self, control)
        watching, ids = join_network(self, a, b, invite)
        manual_session(watching, folder)
        try:
            arguments, environment = until(lambda: stand_in_of(claude), PATIENCE, "the session's agent CLI started")
        except AssertionError:
            own = [line for line in a.log().splitlines() if "varnel-net join" not in line]
            raise AssertionError(f"no agent CLI; A's log ends {own[-40:]}; last state "
                                 f"{[m for m in watching.messages if m.get('type') == 'state'][-1:]}")
        config = json.loads(arguments[arguments.index("--mcp-config") + 1])["mcpServers"]["varnel"]
        mcp_path = urllib.parse.urlsplit(config["url"]).path
        mcp_headers = {"X-Varnel-Token": environment["VARNEL_TOKEN"], "Content-Type": "application/json"}

        note = os.path.join(os.path.realpath(b.box.root), "note.txt")
        with open(note, "w") as f:
            f.write("B's note\n")
        relay_path = f"/api/files/content?machine={ids['b']}&path={urllib.parse.quote(note)}"
        relay_headers = {"Authorization": "Bearer " + a.token}
        calls = iter(range(1, 1 << 30))

        def run_true():
            body = json.dumps({"jsonrpc": "2.0", "id": next(calls), "method": "tools/call",
                               "params": {"name": "varnel_run",
                                          "arguments": {"machine": ids["b"], "command": "true"}}})
            status, data, taken = post_in(a.namespace, mcp_path, body.encode(), mcp_headers)
            self.assertEqual(status, 200, data)
            result = json.loads(data)["result"]
            ran = json.loads(result["content"][0]["text"])
            self.assertFalse(result.get("isError"), ran)
            self.assertEqual((ran["state"], ran["exitCode"]), ("done", 0), ran)
            return taken

        def relayed():
            status, data, taken = post_in(a.namespace, relay_path, None, relay_headers)
            self.assertEqual((status, data), (200, b"B's note\n"))
            return taken

        with open(secret_file) as f:
            window_headers = {"X-Varnel-Mesh": f.read().strip()}
        info_path = "/peer/" + urllib.parse.quote(ids["b"], safe="") + "/api/info"

        def window_info():
            status, data, taken = post_in(a.namespace, info_path, None, window_headers, WINDOW_PORT)
            self.assertEqual(status, 200, data)
            self.assertIn(b'"nodeID"', data)
            return taken

        # Warm-up: the first run opens the way to B and checks both paths answer as measured.
        def warm():
            try:
                return run_true() and relayed() and window_info()
            except AssertionError:
                return None
        until(warm, PATIENCE, "a run on B and the relayed file both answer")
        for _ in range(3):
            run_true()
            relayed()
            window_info()

        def phase():
            load_before = os.getloadavg()
            runs, baseline, infos, ratios, info_ratios = [], [], [], [], []
            for round_ in range(ROUNDS):
                # The three in a turning order, so none is always first after a pause.
                taken = {}
                for which in [("run", "relay", "info"), ("relay", "info", "run"),
                              ("info", "run", "relay")][round_ % 3]:
                    taken[which] = {"run": run_true, "relay": relayed, "info": window_info}[which]()
                runs.append(taken["run"])
                baseline.append(taken["relay"])
                infos.append(taken["info"])
                ratios.append(taken["run"] / taken["relay"])
                info_ratios.append(taken["run"] / taken["info"])

            def spread(values):
                deciles = statistics.quantiles(values, n=10)
                return [round(deciles[0], 2), round(deciles[-1], 2)]
            return {"rounds": ROUNDS, "run_true": summary(runs), "window_info_baseline": summary(infos),
                    "relay_baseline": summary(baseline),
                    "ratio_to_window_info": round(statistics.median(runs) / statistics.median(infos), 2),
                    "median_round_ratio_to_window_info": round(statistics.median(info_ratios), 2),
                    "round_ratio_to_window_info_p10_p90": spread(info_ratios),
                    "ratio_of_medians": round(statistics.median(runs) / statistics.median(baseline), 2),
                    "median_round_ratio": round(statistics.median(ratios), 2),
                    "round_ratio_p10_p90": spread(ratios),
                    "load_before": [round(x, 2) for x in load_before],
                    "load_after": [round(x, 2) for x in os.getloadavg()]}

        quiet = phase()
        busy = beside_busy_loops(phase, quiet, BUSY_LOOPS)

        print(json.dumps({"cores": os.cpu_count(), "quiet": quiet, f"beside_{BUSY_LOOPS}_busy_loops": busy},
                         indent=2))
        open(ends_agent, "w").close()
        for pc in (a, b, control):
            pc.stop()


if __name__ == "__main__":
    result = unittest.TextTestRunner(stream=sys.stderr).run(Bench())
    sys.exit(0 if result.wasSuccessful() else 1)
