#!/usr/bin/env python3
"""copy_lab_bench: a copy between two real nodes (`varnel_get_files` of one large file of B,
called on A's MCP endpoint) beside `curl` reading the same file through A's file relay and
`iperf3` over nebula, and A's and B's resident memory during ten parallel copies, in one run
of net-lab's namespaces (root) with the real `varnel-node` and `varnel-net` on the control
PC, A and B.

  bench/copy_lab_bench.py [rounds]   # 3 by default; build/default's programs
                                     # (VARNEL_BUILD_DIR, VARNEL_SHARED_DIR as for the labs)
  VARNEL_BENCH_COPY_MB      size of the copied file (1024)
  VARNEL_BENCH_PARALLEL_MB  size of each of the ten parallel copies' files (64)

A hosts two sessions whose agent CLI is the labs' stand-in (it only waits): a session runs at
most five copies at once, so the ten parallel copies are five from each. The bench makes the
tool calls the CLI would make: a POST of `tools/call` to the MCP address with the per-session
token the node handed that CLI (read, as root, from the stand-in's arguments and
environment), then `varnel_files_wait` until the copy is done. The copy's time runs from the
first call to the answer "done"; the file lands in the session's `.varnel/attachments/Bee`
and is removed after each round.

Baselines, in the same rounds (the order rotating):
  - curl: a paired device of A reads the same file through A's file relay
    (/api/files/content?machine=<B>&offset&length, A's node, A's window, nebula, B's inbound
    and B's node), in the 8 MiB pieces the copy reads, one curl program for all of them, its
    output written to a file in A's sandbox as the copy writes one; the window itself takes
    only the node's own mesh secret, so no request of a user reaches it more directly;
  - iperf3: `iperf3 -c <B's mesh address> -n <size> -R` (B sends, as B sends the copy's bytes).

Then beside 8 busy loops the bench starts and ends. Prints one JSON object: per phase the
rates in MiB/s of each round, their medians, the ratios of the medians (goals: copy/curl >=
0.7, copy/iperf3 >= 0.6), the load average before and after; and the memory: A's and B's
VmRSS before and the most seen (sampled every 0.1 s) while the ten copies ran (goal: at most
32 MiB added on either node)."""

import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time
import unittest
import http.client
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from network_lab_test import PATIENCE, PC, PORT, build_lab, socket_in, until  # noqa: E402
from remote_run_lab_test import join_network, start_control  # noqa: E402
from run_lab_bench import agent_stand_in, beside_busy_loops, stand_ins  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
COPY_MB = int(os.environ.get("VARNEL_BENCH_COPY_MB", "1024"))
PARALLEL_MB = int(os.environ.get("VARNEL_BENCH_PARALLEL_MB", "64"))
PIECE = 8 << 20  # what the copy reads per request
BUSY_LOOPS = 8
IPERF_PORT = 15203
B_NAME = "Bee"


def sessions_cli(claude):
    """[(arguments, environment)] of every running stand-in CLI at path `claude` that a session
    started (with its MCP address and token)."""
    return [(arguments, environment) for arguments, environment in stand_ins(claude)
            if "--mcp-config" in arguments and "VARNEL_TOKEN" in environment]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))


def random_file(path, mib):
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(1 << 20))


class Mcp:
    """One session's MCP endpoint on A, as its agent CLI calls it."""

    def __init__(self, namespace, arguments, environment):
        config = json.loads(arguments[arguments.index("--mcp-config") + 1])["mcpServers"]["varnel"]
        self.namespace = namespace
        self.path = urllib.parse.urlsplit(config["url"]).path
        self.headers = {"X-Varnel-Token": environment["VARNEL_TOKEN"], "Content-Type": "application/json"}
        self.calls = 0
        self.lock = threading.Lock()

    def call(self, tool, arguments):
        with self.lock:
            self.calls += 1
            number = self.calls
        body = json.dumps({"jsonrpc": "2.0", "id": number, "method": "tools/call",
                           "params": {"name": tool, "arguments": arguments}}).encode()
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=2 * PATIENCE)
        connection.sock = socket_in(self.namespace, PORT)
        try:
            connection.request("POST", self.path, body=body, headers=self.headers)
            answer = connection.getresponse()
            data = answer.read()
        finally:
            connection.close()
        if answer.status != 200:
            raise AssertionError(f"{tool}: HTTP {answer.status} {data[:500]!r}")
        result = json.loads(data)["result"]
        text = result["content"][0]["text"]
        if result.get("isError"):
            raise AssertionError(f"{tool}: {text}")
        return json.loads(text)

    def get(self, machine, path):
        """Copies `path` of `machine` here; (seconds, the landed files' paths)."""
        started = time.perf_counter()
        answer = self.call("varnel_get_files", {"machine": machine, "paths": [path]})
        while answer["state"] == "copying":
            answer = self.call("varnel_files_wait", {"transfer": answer["transfer"], "timeoutSeconds": 30})
        taken = time.perf_counter() - started
        if answer["state"] != "done" or answer.get("failed"):
            raise AssertionError(f"the copy did not end done: {answer}")
        return taken, [f["path"] for f in answer["files"]]


class Bench(unittest.TestCase):
    def runTest(self):
        build_lab(self, "vk")
        control, a, b = (PC(self, host) for host in ("lh", "a", "b"))
        claude, ends_agent = agent_stand_in(a)
        self.addCleanup(lambda: open(ends_agent, "w").close())
        folders = [os.path.join(os.path.realpath(a.box.root), name) for name in ("one", "two")]
        for folder in folders:
            os.makedirs(folder)
        big = os.path.join(os.path.realpath(b.box.root), "big.bin")
        random_file(big, COPY_MB)
        smalls = []
        for i in range(10):
            smalls.append(os.path.join(os.path.realpath(b.box.root), f"part{i}.bin"))
            random_file(smalls[-1], PARALLEL_MB)

        invite = start_control(self, control)
        os.makedirs(b.box.data, exist_ok=True)
        with open(os.path.join(b.box.data, "node.json"), "w") as f:
            json.dump({"id": "6A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "name": B_NAME}, f)
        watching, ids = join_network(self, a, b, invite)
        # A session's agent CLI starts once a client shows it: each is focused in turn.
        focused = set()
        for folder in folders:
            watching.send({"type": "workspace.add", "path": folder, "title": os.path.basename(folder)})
            _, state = watching.wait_for(lambda m: m.get("type") == "state" and any(
                s["id"] not in focused for w in m["state"].get("workspaces") or [] for s in w.get("sessions") or []))
            session = next(s["id"] for w in state["state"]["workspaces"] for s in w.get("sessions") or []
                           if s["id"] not in focused)
            focused.add(session)
            watching.send({"type": "focus", "session": session})
            until(lambda: len(sessions_cli(claude)) >= len(focused), 2 * PATIENCE, "the session's agent CLI started")
        try:
            found = until(lambda: (lambda s: s if len(s) >= 2 else None)(sessions_cli(claude)), 2 * PATIENCE,
                          "both sessions' agent CLIs started")
        except AssertionError:
            own = [line for line in a.log().splitlines() if "varnel-net join" not in line]
            raise AssertionError(f"the agent CLIs did not start; A's log ends {own[-40:]}")
        sessions = [Mcp(a.namespace, *pair) for pair in found[:2]]

        server = subprocess.Popen(b.inside(["iperf3", "-s", "-p", str(IPERF_PORT)]),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (server.kill(), server.wait()))
        mesh = re.search(r"inet (\d+\.\d+\.\d+\.\d+)",
                         subprocess.run(b.inside(["ip", "-4", "addr", "show", "varnel0"]), capture_output=True,
                                        text=True).stdout).group(1)

        size = os.path.getsize(big)
        relay = f"http://127.0.0.1:{PORT}/api/files/content?machine={ids['b']}&path={urllib.parse.quote(big)}"
        ranges = [f"{relay}&offset={offset}&length={min(PIECE, size - offset)}" for offset in range(0, size, PIECE)]
        curl_out = os.path.join(a.box.root, "curl.out")

        def copy():
            taken, paths = sessions[0].get(ids["b"], big)
            for path in paths:
                self.assertEqual(os.path.getsize(path), size)
                os.remove(path)
            return taken

        def curl():
            config = os.path.join(a.box.root, "curl.config")
            with open(config, "w") as f:
                f.write(f'header = "Authorization: Bearer {a.token}"\n')
                for url in ranges:
                    f.write(f'url = "{url}"\n')
            started = time.perf_counter()
            with open(curl_out, "wb") as out:
                done = subprocess.run(a.inside(["curl", "-sS", "-f", "-K", config]), stdout=out,
                                      stderr=subprocess.PIPE, timeout=20 * PATIENCE)
            taken = time.perf_counter() - started
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(os.path.getsize(curl_out), size)
            os.remove(curl_out)
            return taken

        def iperf():
            def measured():
                done = subprocess.run(a.inside(["iperf3", "-c", mesh, "-p", str(IPERF_PORT), "-R", "-n", str(size),
                                                "-J"]), capture_output=True, text=True, timeout=20 * PATIENCE)
                if done.returncode != 0:
                    return None
                end = json.loads(done.stdout)["end"]["sum_received"]
                return end["bytes"] * 8 / end["bits_per_second"]
            return until(measured, 2 * PATIENCE, f"iperf3 to {mesh}")

        # Warm-up: each path answers once as it is measured (the first copy opens the way to B).
        def warm():
            try:
                return copy()
            except AssertionError:
                return None
        until(warm, 2 * PATIENCE, "a first copy from B")
        ways = {"copy": copy, "curl": curl, "iperf3": iperf}

        def phase():
            load_before = os.getloadavg()
            rates = {name: [] for name in ways}
            order = list(ways)
            for round_ in range(ROUNDS):
                for name in order[round_ % 3:] + order[:round_ % 3]:
                    rates[name].append(size / (1 << 20) / ways[name]())
            medians = {name: statistics.median(r) for name, r in rates.items()}
            return {"rounds": ROUNDS, "mib_per_s": {n: [round(x, 1) for x in r] for n, r in rates.items()},
                    "median_mib_per_s": {n: round(m, 1) for n, m in medians.items()},
                    "copy_over_curl": round(medians["copy"] / medians["curl"], 3),
                    "copy_over_iperf3": round(medians["copy"] / medians["iperf3"], 3),
                    "load_before": [round(x, 2) for x in load_before],
                    "load_after": [round(x, 2) for x in os.getloadavg()]}

        quiet = phase()

        # Ten copies at once, five from each session.
        before = {"a": rss_kib(a.node.pid), "b": rss_kib(b.node.pid)}
        peak = dict(before)
        running = threading.Event()
        running.set()

        def sample():
            while running.is_set():
                for host, pid in (("a", a.node.pid), ("b", b.node.pid)):
                    peak[host] = max(peak[host], rss_kib(pid))
                time.sleep(0.1)  # the sampling period, not a wait for a state
        sampler = threading.Thread(target=sample)
        sampler.start()
        failures, landed = [], []

        def one(i):
            try:
                _, paths = sessions[i % 2].get(ids["b"], smalls[i])
                landed.extend(paths)
            except AssertionError as error:
                failures.append(str(error))
        started = time.perf_counter()
        copies = [threading.Thread(target=one, args=(i,)) for i in range(10)]
        for thread in copies:
            thread.start()
        for thread in copies:
            thread.join()
        parallel_s = time.perf_counter() - started
        running.clear()
        sampler.join()
        self.assertEqual(failures, [])
        for path in landed:
            os.remove(path)
        memory = {"files": 10, "file_mib": PARALLEL_MB, "seconds": round(parallel_s, 1),
                  "before_kib": before, "peak_kib": peak,
                  "added_mib": {h: round((peak[h] - before[h]) / 1024, 1) for h in before}}

        busy = beside_busy_loops(phase, quiet, BUSY_LOOPS)

        print(json.dumps({"cores": os.cpu_count(), "file_mib": COPY_MB, "quiet": quiet,
                          f"beside_{BUSY_LOOPS}_busy_loops": busy, "ten_parallel_copies": memory}, indent=2))
        for pc in (a, b, control):
            pc.stop()


if __name__ == "__main__":
    result = unittest.TextTestRunner(stream=sys.stderr).run(Bench())
    sys.exit(0 if result.wasSuccessful() else 1)
