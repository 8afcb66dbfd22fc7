#!/usr/bin/python3
"""python3-websockets as a peer of our WebSocket code (loopback only).

  ws_python_peer.py client PORT   checks our server: echo of text, binary and fragments,
                                  ping, close handshake, an oversize message, a flood to a
                                  client that never reads; exits 0 when all hold
  ws_python_peer.py server        an echo server for our client; prints its port and stops
                                  after 60 s or when asked ("stop")
Commands the server understands: "fragment-me" (answers "abc" in three fragments),
"big-me" (answers 17 MiB), "close-me" (closes with 1000 "bye"), "stop".
"""
import asyncio
import http.client
import socket
import sys
import time

import websockets


def check(condition, what):
    if not condition:
        print("FAILED:", what, flush=True)
        sys.exit(1)


def flood_dropped(port):
    """Asks the server (plain HTTP) until it says it dropped the flooded client; False after
    the deadline, which only a server that never drops reaches."""
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        connection.request("GET", "/flood-dropped")
        answer = connection.getresponse().read()
        connection.close()
        if answer == b"yes":
            return True
        time.sleep(0.05)
    return False


async def client(port):
    url = f"ws://127.0.0.1:{port}/echo"
    async with websockets.connect(url, max_size=None, ping_interval=None) as ws:
        await ws.send("héllo")
        check(await ws.recv() == "héllo", "text echo")
        await ws.send(b"\x00\x01\xff")
        check(await ws.recv() == b"\x00\x01\xff", "binary echo")
        await ws.send(["frag", "men", "ts"])
        check(await ws.recv() == "fragments", "fragmented text")
        pong = await ws.ping(b"p")
        await asyncio.wait_for(pong, 5)
        big = b"x" * (1 << 20)
        await ws.send(big)
        check(await ws.recv() == big, "1 MiB echo")
        await ws.close(1000, "done")
        check(ws.close_code == 1000, f"close code echoed, got {ws.close_code}")
    async with websockets.connect(url, max_size=None, ping_interval=None) as ws:
        try:
            # The server cuts the connection while the frame is still being sent.
            await ws.send(b"y" * (17 << 20))
            await asyncio.wait_for(ws.recv(), 10)
            check(False, "oversize message answered")
        except websockets.ConnectionClosed as closed:
            check(closed.code == 1009, f"oversize closes with 1009, got {closed.code}")
    # A client that never reads: the server's queue passes its limit and it drops us. A small
    # receive buffer keeps what the kernel takes for us small; we read nothing until the
    # server says it has dropped us, however long its burst takes on a slow machine.
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
    raw.connect(("127.0.0.1", port))
    async with websockets.connect(f"ws://127.0.0.1:{port}/flood", sock=raw, max_size=None,
                                  ping_interval=None, max_queue=1, read_limit=2 ** 16) as ws:
        check(await asyncio.to_thread(flood_dropped, port), "flooded client dropped in time")
        try:
            while True:
                await asyncio.wait_for(ws.recv(), 10)
        except websockets.ConnectionClosed as closed:
            # The close frame waits behind the frame being written; a peer that reads too late
            # for the server's grace sees the bare drop.
            check(closed.code in (1008, 1006), f"flooded client dropped, got {closed.code}")
    print("ok", flush=True)


async def server():
    stop = asyncio.get_running_loop().create_future()

    async def handler(ws, path=None):
        async for message in ws:
            if message == "fragment-me":
                await ws.send(["a", "b", "c"])
            elif message == "big-me":
                await ws.send(b"z" * (17 << 20))
            elif message == "close-me":
                await ws.close(1000, "bye")
                return
            elif message == "stop":
                if not stop.done():
                    stop.set_result(None)
                return
            else:
                await ws.send(message)

    async with websockets.serve(handler, "127.0.0.1", 0, ping_interval=0.2, max_size=None,
                                close_timeout=1) as running:
        print(running.sockets[0].getsockname()[1], flush=True)
        try:
            await asyncio.wait_for(stop, 60)
        except asyncio.TimeoutError:
            pass


if __name__ == "__main__":
    if sys.argv[1] == "client":
        asyncio.run(client(int(sys.argv[2])))
    else:
        asyncio.run(server())
