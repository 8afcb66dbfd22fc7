#!/usr/bin/env python3
"""End-to-end check of the power commands of `varnel-node run` against python3-dbusmock's
stand-in logind on a private bus (the node's system bus): a client allows remote power,
asks to shut the PC down, reads the notice, and logind is asked to power off once, without
a prompt; the state's power record has the stand-in's abilities."""

import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import client_socket_test  # noqa: E402
from client_socket_test import websockets  # noqa: E402
from node_program_test import NODE, PATIENCE, Sandbox  # noqa: E402
from screen_node_test import wait_for  # noqa: E402


class PowerThroughNodeTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access("/usr/bin/dbus-daemon", os.X_OK), "dbus is installed by scripts/install-deps.sh")
        self.assertTrue(os.path.isdir("/usr/lib/python3/dist-packages/dbusmock"),
                        "python3-dbusmock is installed by scripts/install-deps.sh")
        self.assertTrue(os.access(NODE, os.X_OK), f"{NODE} is not built")
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.started = []
        self.addCleanup(self.end_started)
        self.bus = os.path.join(self.box.root, "bus")
        self.address = "unix:path=" + self.bus
        self.started.append(subprocess.Popen(
            ["/usr/bin/dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork",
             "--address=" + self.address], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        self.assertTrue(wait_for(lambda: os.path.exists(self.bus)), "dbus-daemon did not listen")
        self.calls = os.path.join(self.box.root, "calls.log")
        # The system's python, where Debian's dbusmock is.
        self.started.append(subprocess.Popen(
            ["/usr/bin/python3", "-m", "dbusmock", "--template", "logind", "-l", self.calls],
            env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        introspect = ["/usr/bin/busctl", f"--address={self.address}", "status", "org.freedesktop.login1"]
        self.assertTrue(wait_for(lambda: subprocess.run(introspect, capture_output=True).returncode == 0),
                        "the stand-in logind did not come up")
        self.box.env["DBUS_SYSTEM_BUS_ADDRESS"] = self.address
        self.node = self.box.start("--port", "0")
        self.port = self.box.wait_listening(self.node)
        self.token = client_socket_test.ClientSocketTest.pair(self)

    def end_started(self):
        for process in reversed(self.started):
            if process.poll() is None:
                process.terminate()
            process.wait()

    def logged_calls(self):
        try:
            with open(self.calls) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_shutdown_reaches_logind_after_its_notice(self):
        async def check():
            async with websockets.connect(f"ws://127.0.0.1:{self.port}/ws", max_size=None) as ws:
                await ws.send(json.dumps({"type": "auth", "token": self.token}))
                messages = []

                async def until(match, what):
                    deadline = time.monotonic() + PATIENCE
                    for message in messages:
                        if match(message):
                            return message
                    while time.monotonic() < deadline:
                        message = json.loads(await asyncio.wait_for(ws.recv(), deadline - time.monotonic()))
                        messages.append(message)
                        if match(message):
                            return message
                    raise AssertionError("no " + what)

                def powered(message):
                    power = message.get("state", {}).get("power") if message.get("type") == "state" else None
                    return power and power.get("can", {}).get("shutdown") is True
                state = await until(powered, "power record with the stand-in's abilities")
                self.assertEqual(state["state"]["power"]["can"],
                                 {"sleep": True, "restart": True, "shutdown": True})
                await ws.send(json.dumps({"type": "power.allowRemote", "on": True}))
                await until(lambda m: m.get("type") == "state" and
                            m["state"].get("power", {}).get("allowRemote") is True, "remote power allowed")
                await ws.send(json.dumps({"type": "power.shutdown"}))
                notice = await until(lambda m: m.get("type") in ("notice", "error"), "answer to the shutdown")
                self.assertEqual(notice.get("type"), "notice", notice)
        asyncio.run(asyncio.wait_for(check(), PATIENCE * 2))
        def power_offs():
            return [line for line in self.logged_calls().splitlines() if line.split()[1:2] == ["PowerOff"]]
        self.assertTrue(wait_for(power_offs), self.logged_calls())
        # Once, and without asking for a prompt (interactive false).
        self.assertEqual([line.split()[1:] for line in power_offs()], [["PowerOff", "False"]], self.logged_calls())
        self.assertIsNone(self.node.poll(), "the node is still running")


if __name__ == "__main__":
    unittest.main()
