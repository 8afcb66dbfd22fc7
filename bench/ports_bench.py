#!/usr/bin/env python3
"""ports_bench: a forwarded port of the node against nebula alone, in one run of net-lab's
two-NAT namespaces (root), with the real `varnel-node` and `varnel-net` on PCs A and B.

  bench/ports_bench.py [seconds]     # build/default's programs; VARNEL_BUILD_DIR to change
                                     # (VARNEL_SHARED_DIR: the folder holding net-lab/)

B runs `iperf3 -s` on every address and a web server on its loopback; A's client opens both
of B's ports. From A:
  - bulk: `iperf3 -c` through 127.0.0.1:<forwarded port> (A's tunnel, A's window, the mesh,
    B's tunnel port, B's loopback) beside `iperf3 -c` to B's mesh address (nebula alone),
    one after the other, `seconds` each (5 by default);
  - memory: A's node's resident memory before and after 100 connections held open through
    the forwarded web port.
Prints one JSON object; the ratios the goals name are under "ratios" (forwarded / nebula
throughput, goal >= 0.8; the node's added memory in MiB, goal <= 8)."""

import json
import os
import re
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from network_lab_test import CONTROL_URL, PATIENCE, PC, build_lab, socket_in, until  # noqa: E402

SECONDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
IPERF_PORT = 15201
WEB_PORT = 18080


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))


class Bench(unittest.TestCase):
    def runTest(self):
        build_lab(self, "vq")
        control, a, b = (PC(self, host) for host in ("lh", "a", "b"))
        control.start()
        self.assertEqual(control.command("control", "start", "--url", CONTROL_URL).returncode, 0)

        def invite():
            made = control.command("invite")
            return re.match(r"초대 코드: (varnel1\.\S+)\n", made.stdout).group(1)

        a.start()
        b.start()
        for pc in (a, b):
            self.assertEqual(pc.command("join", invite()).returncode, 0)
        watching = a.client()
        _, theirs = b.client().network(lambda net: net.get("phase") == "joined" and net.get("id"))
        watching.network(lambda net: any(m["id"] == theirs["id"] and m.get("online") for m in net["machines"]),
                         2 * PATIENCE)
        for command in (["iperf3", "-s", "-p", str(IPERF_PORT)],
                        ["python3", "-m", "http.server", str(WEB_PORT), "--bind", "127.0.0.1"]):
            server = subprocess.Popen(b.inside(command), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(lambda s=server: (s.kill(), s.wait()))
        mesh = re.search(r"inet (\d+\.\d+\.\d+\.\d+)",
                         subprocess.run(b.inside(["ip", "-4", "addr", "show", "varnel0"]), capture_output=True,
                                        text=True).stdout).group(1)
        local = {}
        for port in (IPERF_PORT, WEB_PORT):
            seen = len(watching.messages)
            watching.send({"type": "port.open", "machine": theirs["id"], "port": port, "keep": True})
            _, listed = watching.wait_for(lambda m: m.get("type") == "ports" and any(
                p["port"] == port for p in m["ports"]), PATIENCE, seen)
            local[port] = next(p["localPort"] for p in listed["ports"] if p["port"] == port)

        def iperf(host, port):
            def measured():
                done = subprocess.run(a.inside(["iperf3", "-c", host, "-p", str(port), "-t", str(SECONDS), "-J"]),
                                      capture_output=True, text=True, timeout=SECONDS + PATIENCE)
                return json.loads(done.stdout)["end"]["sum_received"]["bits_per_second"] if done.returncode == 0 \
                    else None
            return until(measured, 2 * PATIENCE, f"iperf3 to {host}:{port}")

        nebula = iperf(mesh, IPERF_PORT)
        forwarded = iperf("127.0.0.1", local[IPERF_PORT])
        nebula_again = iperf(mesh, IPERF_PORT)

        before = rss_kib(a.node.pid)
        held = [socket_in(a.namespace, local[WEB_PORT]) for _ in range(100)]
        until(lambda: any(m.get("type") == "ports" and any(p.get("connections") == 100 for p in m["ports"])
                          for m in watching.messages), PATIENCE, "100 open connections counted")
        time.sleep(1)  # a benchmark's settling pause, not a wait for a state
        during = rss_kib(a.node.pid)
        for connection in held:
            connection.close()

        baseline = (nebula + nebula_again) / 2
        print(json.dumps({
            "iperf3": {"nebula_bps": [nebula, nebula_again], "forwarded_bps": forwarded, "seconds": SECONDS},
            "memory": {"before_kib": before, "with_100_connections_kib": during},
            "ratios": {"forwarded_over_nebula": round(forwarded / baseline, 3),
                       "added_mib_for_100_connections": round((during - before) / 1024, 2)},
        }, indent=2))


if __name__ == "__main__":
    result = unittest.TextTestRunner(stream=sys.stderr).run(Bench())
    sys.exit(0 if result.wasSuccessful() else 1)
