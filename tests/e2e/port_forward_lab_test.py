#!/usr/bin/env python3
"""Forwarded ports between two real `varnel-node run`s in network namespaces (the lab of
network_lab_test.py: ../shared/net-lab/topo.sh, root only, skipped otherwise), with the real
`varnel-net` on each and the control PC between them.

On B's loopback run `python3 -m http.server` and `iperf3 -s`; a client of A opens both of B's
ports. Checked: `curl` and `iperf3 -c` through 127.0.0.1:<port> on A; the listening ports a
client of B lists equal `ss -ltnpH` in B's namespace (filtered as the listing is); a connection
from another account of A (`setpriv --reuid=65534`) gets nothing; "port.open" from a client of
A that reached B's node through the mesh is refused on B; A's admin port routes answer 400,
404 and 409; A's node stopped and started again has its ports back, still carrying."""

import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from network_lab_test import CONTROL_URL, PATIENCE, PC, Client, build_lab, until  # noqa: E402

HTTP_PORT = 18080
IPERF_PORT = 15201
OWN_PROGRAMS = ("varnel-node", "varnel-net")
ONLY_HERE = "포트 연결은 그 PC에 직접 붙은 화면에서만 열고 닫을 수 있어요"


def listening_from_ss(text):
    """The ports `ss -ltnpH` lists that the node's listing keeps: loopback or every address,
    1024 and up (or 22), not the system's own programs."""
    ports = set()
    for line in text.splitlines():
        fields = line.split()
        if len(fields) < 4:
            continue
        address, _, port = fields[3].rpartition(":")
        address = address.strip("[]").split("%")[0]
        port = int(port)
        if address not in ("127.0.0.1", "0.0.0.0", "::1", "::", "*"):
            continue
        if port < 1024 and port != 22:
            continue
        if any(f'"{name}"' in line for name in OWN_PROGRAMS):
            continue
        ports.add(port)
    return ports


class PortForwardLabTest(unittest.TestCase):
    def setUp(self):
        build_lab(self, "vp")

    def run_in(self, pc, command, **options):
        return subprocess.run(pc.inside(command), capture_output=True, text=True, timeout=PATIENCE, **options)

    def serve_in(self, pc, command):
        process = subprocess.Popen(pc.inside(command), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (process.kill(), process.wait()))
        return process

    def forwarded(self, client, port, after=0):
        """The forwarded port of `port` once a "ports" list carries it."""
        def carrying(message):
            if message.get("type") != "ports":
                return None
            return next((p for p in message.get("ports") or [] if p["port"] == port), None)
        _, message = client.wait_for(lambda m: carrying(m) is not None, PATIENCE, after)
        return carrying(message)

    def curl(self, pc, local, *extra):
        return self.run_in(pc, ["curl", "-s", "-m", "20", *extra, f"http://127.0.0.1:{local}/"])

    def test_a_port_of_b_is_used_on_a(self):
        control, a, b = (PC(self, host) for host in ("lh", "a", "b"))
        control.start()
        started = control.command("control", "start", "--url", CONTROL_URL)
        self.assertEqual(started.returncode, 0, started.stderr)

        def invite():
            made = control.command("invite")
            self.assertEqual(made.returncode, 0, made.stderr)
            return re.match(r"초대 코드: (varnel1\.\S+)\n", made.stdout).group(1)

        # B gets a machine id of its own (`ip netns exec` puts /etc/netns/<name>/ over /etc), so
        # its hardware tag differs from A's and stays the same when it enrolls again.
        etc = os.path.join("/etc/netns", b.namespace)
        os.makedirs(etc, exist_ok=True)
        self.addCleanup(shutil.rmtree, etc, True)
        with open(os.path.join(etc, "machine-id"), "w") as f:
            f.write(uuid.uuid4().hex + "\n")
        a.start()
        b.start()
        for pc in (a, b):
            joined = pc.join(invite())
            self.assertEqual(joined.returncode, 0, joined.stderr)
        watching = a.client()
        _, mine = watching.network(lambda net: net.get("phase") == "joined" and net.get("id"))
        b_client = b.client()
        _, theirs = b_client.network(lambda net: net.get("phase") == "joined" and net.get("id"))
        b_id = theirs["id"]
        watching.network(lambda net: any(m["id"] == b_id and m.get("online") for m in net["machines"]),
                         2 * PATIENCE)

        self.serve_in(b, ["python3", "-m", "http.server", str(HTTP_PORT), "--bind", "127.0.0.1"])
        self.serve_in(b, ["iperf3", "-s", "-B", "127.0.0.1", "-p", str(IPERF_PORT)])
        until(lambda: self.run_in(b, ["curl", "-s", "-m", "5", f"http://127.0.0.1:{HTTP_PORT}/"]).returncode == 0,
              PATIENCE, "B's web server")

        with self.subTest(step="open B's ports from a client of A"):
            seen = len(watching.messages)
            watching.send({"type": "port.open", "machine": b_id, "port": HTTP_PORT, "keep": True})
            web = self.forwarded(watching, HTTP_PORT, seen)
            watching.send({"type": "port.open", "machine": b_id, "port": IPERF_PORT, "keep": True})
            speed = self.forwarded(watching, IPERF_PORT, seen)
            self.assertEqual(web["localPort"], HTTP_PORT)  # free on A: the remote port itself

        with self.subTest(step="curl and iperf3 through 127.0.0.1 on A"):
            # The first connections may wait for the mesh's path to B.
            fetched = until(lambda: (lambda r: r if r.returncode == 0 and "Directory listing" in r.stdout else None)(
                self.curl(a, web["localPort"])), 2 * PATIENCE, "a page of B through the forwarded port")
            self.assertIn("Directory listing", fetched.stdout)
            measured = self.run_in(a, ["iperf3", "-c", "127.0.0.1", "-p", str(speed["localPort"]), "-t", "2", "-J"])
            self.assertEqual(measured.returncode, 0, measured.stdout[-2000:] + measured.stderr)
            self.assertGreater(json.loads(measured.stdout)["end"]["sum_received"]["bytes"], 0)

        with self.subTest(step="another account of A is refused"):
            foreign = self.run_in(a, ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                      "curl", "-s", "-m", "20", f"http://127.0.0.1:{web['localPort']}/"])
            self.assertNotEqual(foreign.returncode, 0)
            self.assertEqual(foreign.stdout, "")
            self.assertIn("다른 사용자(uid 65534)", a.log())

        with self.subTest(step="B's listening ports as ss shows them"):
            seen = len(b_client.messages)
            b_client.send({"type": "ports.list", "request": "lab"})
            _, listing = b_client.wait_for(lambda m: m.get("type") == "listening", PATIENCE, seen)
            self.assertEqual(listing["request"], "lab")
            listed = {p["port"] for p in listing["ports"]}
            shown = self.run_in(b, ["ss", "-ltnpH"])
            self.assertEqual(listed, listening_from_ss(shown.stdout), shown.stdout)
            self.assertIn(HTTP_PORT, listed)
            by_port = {p["port"]: p for p in listing["ports"]}
            self.assertEqual(by_port[HTTP_PORT]["kind"], "dev")

        with self.subTest(step="a port.open from another PC is refused"):
            deadline = time.monotonic() + 2 * PATIENCE
            while True:
                relayed = Client(a.namespace, a.token, f"/ws?machine={b_id}")
                self.addCleanup(relayed.close)
                _, first = relayed.wait_for(lambda m: m.get("type") in ("hello", "unreachable"), 45)
                if first["type"] == "hello":
                    break
                relayed.close()
                self.assertLess(time.monotonic(), deadline, first)
                time.sleep(0.5)  # the pace of asking again
            seen = len(relayed.messages)
            relayed.send({"type": "port.open", "machine": mine["id"], "port": 22, "keep": True})
            _, refused = relayed.wait_for(lambda m: m.get("type") == "error", PATIENCE, seen)
            self.assertEqual(refused["message"], ONLY_HERE)

        with self.subTest(step="the admin routes answer curl"):
            with open(os.path.join(a.box.data, "admin.secret")) as f:
                secret = f.read().strip()
            for path, body, status in (("/api/admin/ports/open", "{}", "400"),
                                       ("/api/admin/ports/close", '{"id":"zzzz"}', "404"),
                                       ("/api/admin/ports/open", '{"machine":"nowhere","port":1}', "409"),
                                       ("/api/admin/ports/list", "{}", "404")):
                asked = self.run_in(a, ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                                        "-H", "X-Varnel-Admin: " + secret, "-d", body,
                                        "http://127.0.0.1:7780" + path])
                self.assertEqual(asked.stdout, status, path + " " + body)
            listed = self.run_in(a, ["curl", "-s", "-H", "X-Varnel-Admin: " + secret,
                                     "http://127.0.0.1:7780/api/admin/ports"])
            self.assertEqual(sorted(p["port"] for p in json.loads(listed.stdout)), [IPERF_PORT, HTTP_PORT])

        with self.subTest(step="A's node started again has its ports back"):
            a.stop()
            a.start()
            again = a.client()
            back = self.forwarded(again, HTTP_PORT)
            self.assertEqual(back["localPort"], web["localPort"])
            until(lambda: "Directory listing" in self.curl(a, web["localPort"]).stdout, 2 * PATIENCE,
                  "a page of B after A's restart")
            said = a.command("port", "list")
            self.assertEqual(said.returncode, 0, said.stderr)
            self.assertIn(f"→ 127.0.0.1:{web['localPort']}", said.stdout)

        with self.subTest(step="B enrolled again keeps its ports on A"):
            seen = len(b_client.messages)
            b_client.send({"type": "net.leave"})
            b_client.network(lambda net: net.get("phase") == "off", PATIENCE, seen)
            joined = b.join(invite())
            self.assertEqual(joined.returncode, 0, joined.stderr)
            again_b = b.client()
            _, record = again_b.network(lambda net: net.get("phase") == "joined" and net.get("id"))
            self.assertNotEqual(record["id"], b_id)
            moved = until(lambda: next((m for m in again.messages if m.get("type") == "ports" and any(
                p["port"] == HTTP_PORT and p["machine"] == record["id"] for p in m["ports"])), None),
                2 * PATIENCE, "A's port following B's new id")
            self.assertTrue(moved)
            until(lambda: "Directory listing" in self.curl(a, web["localPort"]).stdout, 2 * PATIENCE,
                  "a page of B after it enrolled again")


if __name__ == "__main__":
    unittest.main()
