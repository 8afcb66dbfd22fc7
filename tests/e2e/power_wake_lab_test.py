#!/usr/bin/env python3
"""The power area's wake send from an unprivileged node, in network namespaces (root only;
skipped otherwise): a sender namespace with two LANs (two veth pairs, 192.168.50.0/24 and
10.77.0.0/24, the default route on the first) and a receiver namespace on the other ends.
The sender runs under `setpriv --reuid=65534` the node's own path: its adapters as the node
selects them (their sysfs facts from a fixture, veth having no device), the plan for a
machine with a LAN record on each subnet, every datagram sent over UDP. On each link the
receiver must get, for each of the machine's MACs, the magic packet (six 0xFF, then the
MAC sixteen times) to 255.255.255.255 and to that link's own broadcast, on ports 9 and 7,
and nothing else: the limited broadcast of the second route leaves by its own adapter, not
by the default route's."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ.get("VARNEL_BUILD_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                        "..", "..", "build", "default"))
PROBE = os.path.join(BUILD, "node", "core", "power_wake_probe")
PATIENCE = 20

MACS = ["02:aa:bb:cc:dd:01", "02:aa:bb:cc:dd:02"]
LINKS = {"r1": ("s1", "192.168.50", "192.168.50.255"), "r2": ("s2", "10.77.0", "10.77.0.255")}

# Runs in the receiver's namespace: one socket a port, every datagram with the adapter it
# came in by and the address it was sent to (IP_PKTINFO), as JSON lines, until the wanted
# count arrived or the deadline passed; then whatever else is already queued.
RECEIVER = r"""
import json, select, socket, struct, sys, time
IP_PKTINFO = 8
want, deadline = int(sys.argv[1]), time.monotonic() + float(sys.argv[2])
names = {socket.if_nametoindex(n): n for n in ("r1", "r2")}
sockets = []
for port in (9, 7):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    s.bind(("0.0.0.0", port))
    sockets.append((s, port))
print("ready", flush=True)
got = 0
def take(timeout):
    global got
    ready, _, _ = select.select([s for s, _ in sockets], [], [], timeout)
    for s, port in sockets:
        if s not in ready:
            continue
        data, ancillary, _, _ = s.recvmsg(1024, socket.CMSG_SPACE(12))
        link, to = "?", "?"
        for level, kind, value in ancillary:
            if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                index = struct.unpack("i", value[:4])[0]
                link, to = names.get(index, str(index)), socket.inet_ntoa(value[8:12])
        print(json.dumps({"link": link, "to": to, "port": port, "payload": data.hex()}), flush=True)
        got += 1
    return bool(ready)
while got < want and time.monotonic() < deadline:
    take(max(0.0, deadline - time.monotonic()))
while take(0):
    pass
"""


def magic(mac):
    return "ff" * 6 + mac.replace(":", "") * 16


class WakeThroughNamespacesTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("network namespaces need root")
        self.assertTrue(os.access(PROBE, os.X_OK), f"{PROBE} is not built")
        for tool in ("ip", "setpriv"):
            self.assertTrue(shutil.which(tool), f"{tool} is not installed")
        tag = str(os.getpid())
        self.sender, self.receiver = "vpwl-s-" + tag, "vpwl-r-" + tag
        self.addCleanup(self.remove_namespaces)
        commands = [
            f"ip netns add {self.sender}", f"ip netns add {self.receiver}",
            f"ip link add s1 netns {self.sender} type veth peer name r1 netns {self.receiver}",
            f"ip link add s2 netns {self.sender} type veth peer name r2 netns {self.receiver}",
        ]
        for receiving, (sending, net, _) in LINKS.items():
            commands += [f"ip -n {self.sender} addr add {net}.1/24 dev {sending}",
                         f"ip -n {self.receiver} addr add {net}.2/24 dev {receiving}",
                         f"ip -n {self.sender} link set {sending} up",
                         f"ip -n {self.receiver} link set {receiving} up"]
        commands.append(f"ip -n {self.sender} route add default dev s1")
        for command in commands:
            subprocess.run(command.split(), check=True, capture_output=True)
        # The adapters' facts as a physical wired adapter shows them, readable by the
        # unprivileged sender.
        self.folder = tempfile.mkdtemp(prefix="varnel-wake-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        os.chmod(self.folder, 0o755)
        for name in ("s1", "s2"):
            adapter = os.path.join(self.folder, name)
            os.makedirs(os.path.join(adapter, "device"))
            os.makedirs(os.path.join(self.folder, "drivers", "e1000e"), exist_ok=True)
            os.symlink(os.path.join(self.folder, "drivers", "e1000e"), os.path.join(adapter, "device", "driver"))
            for fact, value in (("type", "1"), ("operstate", "up")):
                with open(os.path.join(adapter, fact), "w") as f:
                    f.write(value + "\n")

    def remove_namespaces(self):
        for space in (self.sender, self.receiver):
            subprocess.run(["ip", "netns", "del", space], capture_output=True)

    def test_every_route_carries_each_magic_packet_by_its_own_adapter(self):
        per_link = len(MACS) * 2 * 2  # MACs x (limited, directed broadcast) x ports
        receiver = subprocess.Popen(
            ["ip", "netns", "exec", self.receiver, sys.executable, "-c", RECEIVER,
             str(per_link * len(LINKS)), str(PATIENCE)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.end, receiver)
        self.assertEqual(receiver.stdout.readline().strip(), "ready", receiver.stderr.read() if receiver.poll() is not None else "")

        targets = [f"{MACS[0]},192.168.50.20,24", f"{MACS[1]},10.77.0.20,24"]
        sent = subprocess.run(
            ["ip", "netns", "exec", self.sender, "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
             PROBE, self.folder] + targets, capture_output=True, text=True, timeout=PATIENCE)
        self.assertEqual(sent.returncode, 0, sent.stderr)
        self.assertEqual(sorted(sent.stdout.split("\n")[:-1]),
                         ["10.77.0.1 10.77.0.255", "192.168.50.1 192.168.50.255"])

        out, err = receiver.communicate(timeout=PATIENCE + 10)
        arrived = [json.loads(line) for line in out.splitlines() if line.strip()]
        for link, (_, _, broadcast) in LINKS.items():
            got = sorted((a["to"], a["port"], a["payload"]) for a in arrived if a["link"] == link)
            want = sorted((to, port, magic(mac)) for mac in MACS for to in ("255.255.255.255", broadcast)
                          for port in (9, 7))
            self.assertEqual(got, want, f"on {link}: {err}")
        self.assertEqual(len(arrived), per_link * len(LINKS))

    @staticmethod
    def end(process):
        if process.poll() is None:
            process.kill()
        process.communicate()


if __name__ == "__main__":
    unittest.main()
