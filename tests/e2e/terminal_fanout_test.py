#!/usr/bin/env python3
"""End-to-end checks of terminal output fan-out in `varnel-node run`: ten WebSocket clients
attached to one shell terminal that streams output. Nine read; one nearly stops (a message
every quarter second: enough that the server's write-idle rule, which closes a client that
takes nothing for 30 s, does not end it). The nine keep receiving frames of that terminal far past
the socket's 32 MiB limit, the slow one is neither dropped nor buffered without bound (the
node's resident memory stays flat), and once it reads again it catches up (a fresh picture
of the screen, then the stream). And the stop: SIGTERM ends every process of the node's
terminals, also one that left the terminal's process group, and the node exits with 0."""

import asyncio
import collections
import json
import os
import signal
import socket
import sys
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# First: on a python without `websockets` it restarts this test under Debian's python.
import client_socket_test  # noqa: E402
from client_socket_test import receive_type  # noqa: E402
from node_program_test import PATIENCE, running  # noqa: E402

import websockets  # noqa: E402

CLIENTS = 10
STALLED = 3  # the index of the client that nearly stops reading
# What each reading client must receive after the stalled one stopped: more than a client
# socket may ever hold queued (32 MiB), so a node that kept queueing for the stalled client
# would have dropped it.
THROUGH = 36 << 20


def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def processes_of(home):
    """pid -> argv of the processes whose environment has HOME=`home`."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                environ = f.read().split(b"\0")
            with open(f"/proc/{name}/cmdline", "rb") as f:
                argv = [part.decode(errors="replace") for part in f.read().split(b"\0") if part]
        except OSError:
            continue
        if ("HOME=" + home).encode() in environ:
            out[int(name)] = argv
    return out


def small_socket(port):
    """A connected socket with a small receive buffer: what the client does not read backs
    up in the node at once instead of in the kernel."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    return sock


class TerminalFanoutTest(unittest.TestCase):
    # The node on temporary folders (self.box, self.node, self.port, self.uri) and pairing
    # are those of the client socket checks.
    setUp = client_socket_test.ClientSocketTest.setUp
    pair = client_socket_test.ClientSocketTest.pair

    @property
    def node(self):
        return self.box.processes[0]

    def test_a_stalled_client_holds_up_neither_the_others_nor_memory(self):
        token = self.pair()

        async def authenticated(slow=False):
            # No keepalive pings of the library: a pong waits behind what a slow client has
            # not read, and the library would close it for that. The slow client takes at
            # most one message off its socket at a time; the readers read as fast as python
            # does, so what limits them is the node.
            if slow:
                ws = await websockets.connect(self.uri, sock=small_socket(self.port), max_queue=1,
                                              read_limit=4096, max_size=None, ping_interval=None)
            else:
                ws = await websockets.connect(self.uri, max_size=None, ping_interval=None)
            await ws.send(json.dumps({"type": "auth", "token": token}))
            await receive_type(ws, "hello")
            return ws

        async def check():
            owner = await authenticated()
            await owner.send(json.dumps({"type": "shell.open"}))
            shell = None
            while not shell:
                state = (await receive_type(owner, "state"))["state"]
                shell = (state.get("shells") or [None])[0]
            terminal = uuid.UUID(shell["id"]).bytes

            clients = [await authenticated(slow=i == STALLED) for i in range(CLIENTS)]
            received = [0] * CLIENTS
            foreign = [0] * CLIENTS
            # What the stalled client took last (seconds since the start, kind, bytes): what a
            # failure shows of what the node queued to it.
            took = collections.deque(maxlen=20)
            began = time.monotonic()

            async def read(index, pause=0):
                ws = clients[index]
                while True:
                    if pause:
                        await asyncio.sleep(pause)
                    message = await ws.recv()
                    if index == STALLED:
                        kind = json.loads(message)["type"] if isinstance(message, str) else "frame"
                        took.append((round(time.monotonic() - began, 2), kind, len(message)))
                    if isinstance(message, bytes):
                        if message[:16] != terminal:
                            foreign[index] += 1
                        received[index] += len(message) - 16

            for ws in clients:
                await ws.send(json.dumps({"type": "terminal.attach", "session": shell["id"]}))
            readers = {i: asyncio.ensure_future(read(i)) for i in range(CLIENTS)}
            # Every client has its replay before the stream starts.
            deadline = time.monotonic() + PATIENCE
            while any(count == 0 and i != STALLED for i, count in enumerate(received)):
                self.assertLess(time.monotonic(), deadline, received)
                await asyncio.sleep(0.02)

            readers[STALLED].cancel()
            readers[STALLED] = asyncio.ensure_future(read(STALLED, pause=0.25))
            await owner.send(terminal + b"stty -echo; yes 0123456789abcdefghijklmnopqrstuvwxyz\r")
            # Past the start-up, then memory is measured over the rest of the stream.
            start = list(received)
            while min(received[i] - start[i] for i in range(CLIENTS) if i != STALLED) < (4 << 20):
                self.assertLess(time.monotonic(), deadline, received)
                await asyncio.sleep(0.05)
            resident = [resident_bytes(self.node.pid)]
            start = list(received)
            deadline = time.monotonic() + 4 * PATIENCE
            while min(received[i] - start[i] for i in range(CLIENTS) if i != STALLED) < THROUGH:
                self.assertLess(time.monotonic(), deadline, received)
                resident.append(resident_bytes(self.node.pid))
                await asyncio.sleep(0.2)
            resident.append(resident_bytes(self.node.pid))

            self.assertEqual(foreign, [0] * CLIENTS)
            # Flat: the stalled client costs at most its high watermark and one log, not the
            # tens of MiB that went past it.
            self.assertLess(max(resident) - resident[0], 24 << 20, [r >> 20 for r in resident])
            self.assertFalse(clients[STALLED].closed,
                             (clients[STALLED].close_code, round(time.monotonic() - began, 2),
                              list(took)))

            # It reads at full speed again: frames come (a picture of the screen, then the
            # stream).
            stalled_before = received[STALLED]
            readers[STALLED].cancel()
            readers[STALLED] = asyncio.ensure_future(read(STALLED))
            deadline = time.monotonic() + PATIENCE
            while received[STALLED] - stalled_before < (1 << 20):
                self.assertLess(time.monotonic(), deadline, received)
                await asyncio.sleep(0.05)

            await owner.send(terminal + b"\x03")
            for task in readers.values():
                task.cancel()
            for ws in clients + [owner]:
                await ws.close()

        asyncio.run(asyncio.wait_for(check(), 6 * PATIENCE))

    def test_a_sigtermed_node_ends_its_terminals_and_exits_0(self):
        """SIGTERM ends every process of the node's terminals, also one that left the
        terminal's process group, and the node exits with 0."""
        token = self.pair()

        async def open_shell():
            async with websockets.connect(self.uri) as ws:
                await ws.send(json.dumps({"type": "auth", "token": token}))
                await receive_type(ws, "hello")
                await ws.send(json.dumps({"type": "shell.open"}))
                shell = None
                while not shell:
                    shell = ((await receive_type(ws, "state"))["state"].get("shells") or [None])[0]
                # Keystrokes before the shell runs are dropped: its first output says it does.
                await ws.send(json.dumps({"type": "terminal.attach", "session": shell["id"]}))
                while True:
                    message = await asyncio.wait_for(ws.recv(), PATIENCE)
                    if isinstance(message, bytes) and len(message) > 16:
                        break
                await ws.send(uuid.UUID(shell["id"]).bytes +
                              b"setsid sleep 1001 </dev/null >/dev/null 2>&1 & sleep 1002\r")

        asyncio.run(asyncio.wait_for(open_shell(), PATIENCE))
        deadline = time.monotonic() + PATIENCE
        found = {}
        while len(found) < 2:
            self.assertLess(time.monotonic(), deadline, found)
            found = {pid: argv for pid, argv in processes_of(self.box.root).items()
                     if argv in (["sleep", "1001"], ["sleep", "1002"])}
            time.sleep(0.05)
        try:
            self.node.send_signal(signal.SIGTERM)
            self.assertEqual(self.node.wait(PATIENCE), 0, self.box.output(self.node))
            deadline = time.monotonic() + PATIENCE
            while any(running(pid) for pid in found):
                self.assertLess(time.monotonic(), deadline, found)
                time.sleep(0.05)
        finally:
            for pid in found:
                if running(pid):
                    os.kill(pid, signal.SIGKILL)


if __name__ == "__main__":
    unittest.main()
