#!/usr/bin/env python3
"""The control PC goes down and comes back, with three real `varnel-node run`s in network
namespaces (../shared/net-lab/topo.sh, root only; skipped otherwise): PCs A and B behind
their own masquerading NATs, so they reach each other only through the relay on the control
PC between them, which also carries the lighthouse and the control server.

What is checked: while the control PC's node is stopped, a client of A sees A's control link
go down in its network record ("controlLink"), B still listed as the control server last
listed it, and a request to B through A (a relayed `/ws?machine=B` and a file route) refused
at once, well under a second, with the reason that no way to B is left; once the control
PC's node is back, A's control link is up again and the same requests reach B's node. Last,
B's node and helper are killed together and A shows B offline within 15 s."""

import json
import os
import signal
import sys
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from network_lab_test import CONTROL_URL, PATIENCE, PC, Client, build_lab, helpers_of, http_in  # noqa: E402

NO_PATH = "기기로 가는 길이 없어요"
# What "at once" means for a refusal: the helper answers from what it already knows, and
# the rest is loopback hops inside A.
AT_ONCE = 1.0


class ControlLinkLabTest(unittest.TestCase):
    def setUp(self):
        build_lab(self, "vk")

    def relayed_first(self, pc, machine, seconds=60):
        """(seconds taken, first message) of a client of `pc` on /ws?machine=`machine`: the
        other node's hello, or the node's `unreachable`."""
        started = time.monotonic()
        relayed = Client(pc.namespace, pc.token, f"/ws?machine={machine}")
        self.addCleanup(relayed.close)
        try:
            _, first = relayed.wait_for(lambda m: m.get("type") in ("hello", "unreachable"), seconds)
        finally:
            taken = time.monotonic() - started
            relayed.close()
        return taken, first

    def until_hello(self, pc, machine):
        """A relayed hello from `machine`, asking again while its path comes back."""
        deadline = time.monotonic() + 2 * PATIENCE
        while True:
            _, first = self.relayed_first(pc, machine, 45)
            if first["type"] == "hello":
                return first
            if time.monotonic() > deadline:
                self.fail(f"no hello through A: {first}")
            time.sleep(0.5)  # the pace of asking again, not a wait for a state

    def test_a_request_to_a_pc_no_way_reaches_fails_at_once_while_the_control_pc_is_down(self):
        control, a, b = (PC(self, host) for host in ("lh", "a", "b"))
        control.start()
        started = control.command("control", "start", "--url", CONTROL_URL)
        self.assertEqual(started.returncode, 0, started.stderr)

        def invite():
            made = control.command("invite")
            self.assertEqual(made.returncode, 0, made.stderr)
            return made.stdout.split("초대 코드: ", 1)[1].split()[0]

        a.start()
        b.start()
        for pc in (a, b):
            joined = pc.join(invite())
            self.assertEqual(joined.returncode, 0, joined.stderr)
        watching = a.client()
        _, info = http_in(b.namespace, "GET", "/api/info")
        b_node = json.loads(info)["nodeID"]
        _, joined_b = b.client().network(lambda net: net.get("phase") == "joined")
        b_id = joined_b["id"]

        def b_in(net):
            return next((m for m in net["machines"] if m["id"] == b_id), None)

        _, up = watching.network(lambda net: (net.get("controlLink") or {}).get("online")
                                 and (b_in(net) or {}).get("online"))
        self.assertEqual(up["controlLink"], {"online": True}, up)
        self.assertEqual(self.until_hello(a, b_id)["hello"]["nodeID"], b_node)
        note = os.path.join(os.path.realpath(b.box.root), "note.txt")
        with open(note, "w") as f:
            f.write("B의 메모")
        files = f"/api/files/content?machine={b_id}&path={urllib.parse.quote(note)}"

        # The control PC's node stops, and with it its control server, lighthouse and relay.
        seen = len(watching.messages)
        stopped_at = time.monotonic()
        control.stop()
        _, down = watching.network(lambda net: (net.get("controlLink") or {}).get("online") is False,
                                   after=seen)
        # The helper samples its link every 5 s, the node asks its window every 3 s.
        self.assertLess(time.monotonic() - stopped_at, 15)
        self.assertEqual(down["phase"], "joined", down)
        # B stays as the control server last listed it: the record says the list is that old.
        self.assertTrue(b_in(down)["online"], down)

        with self.subTest(step="a relayed socket to B is refused at once"):
            taken, first = self.relayed_first(a, b_id)
            self.assertEqual(first["type"], "unreachable", first)
            self.assertIn(NO_PATH, first.get("reason", ""), first)
            self.assertLess(taken, AT_ONCE, first)
        with self.subTest(step="a file of B through A is refused at once"):
            asked_at = time.monotonic()
            status, body = http_in(a.namespace, "GET", files,
                                   headers={"Authorization": f"Bearer {a.token}"})
            taken = time.monotonic() - asked_at
            self.assertEqual(status, 502, body.decode())
            self.assertIn(NO_PATH, body.decode())
            self.assertLess(taken, AT_ONCE)
        # Still down a while later: the record counts how long.
        _, later = watching.network(lambda net: ((net.get("controlLink") or {}).get("offlineFor") or 0) > 0)
        self.assertFalse(later["controlLink"]["online"], later)

        # The control PC's node is back: its control server starts again from net.json.
        seen = len(watching.messages)
        control.start()
        watching.network(lambda net: (net.get("controlLink") or {}).get("online") is True, after=seen)
        self.assertEqual(self.until_hello(a, b_id)["hello"]["nodeID"], b_node)
        status, body = http_in(a.namespace, "GET", files, headers={"Authorization": f"Bearer {a.token}"})
        self.assertEqual((status, body.decode()), (200, "B의 메모"))

        # B's node and its helper killed at once (a PC that lost power): A shows B offline
        # as soon as the control server sees B's waiting poll cut off. The control server
        # started anew counts its node lists from the start again, and A takes them.
        with self.subTest(step="a killed PC is offline at the others within 15 s"):
            seen = len(watching.messages)
            killed_at = time.monotonic()
            b.node.kill()
            for pid in helpers_of(b.box.data):
                os.kill(pid, signal.SIGKILL)
            b.node.wait(PATIENCE)
            watching.network(lambda net: (b_in(net) or {}).get("online") is False, after=seen)
            self.assertLess(time.monotonic() - killed_at, 15)

        for pc in (a, control):
            pc.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
