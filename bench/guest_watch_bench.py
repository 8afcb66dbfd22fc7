#!/usr/bin/env python3
"""guest_watch_bench: the node's CPU for one session watched by ten share guests through the
browser relay, beside the same session watched by ten of the owner's clients on loopback.

One `varnel-node run` hosts the real agent CLI (scripted model) in a session that resumed a
recorded transcript (as bench/chat_latency_bench.py sets it up); the session is shared, as
a writer, with ten guest accounts in "shares.json". The relay side is that of
tests/e2e/relay_channel_test.py: the real `varnel-net relay serve` behind a TLS front, the
node's own relay agent (the relay stand-in's `join`, the same JoinRelay) attached with a
node certificate and passes signed by the relay test key. A guest here is this script
speaking the channel as the browser's client does (X25519, HKDF-SHA256, AES-256-GCM; one
relay connection per guest, a share pass each); an owner's client is a paired device's
WebSocket on the node's loopback port.

Rounds taken in turn (owners, guests, guests, owners, ...), after one of each not counted:
ten watchers of the round's kind connect, log in and focus the session, and each holds the
chat up to its last line; then two windows with the same watchers:
- stream: LINES assistant lines (a mark and a paragraph each) appended to the session's
  transcript every INTERVAL seconds, the same lines in every round, until all ten chats hold
  the last one;
- turns: TURNS turns of the agent, each asked for by the first watcher (a guest's
  `session.send` goes to the sender book too), the model streaming a reply of about 1.5 kB
  in 20-character pieces, until all ten chats hold the reply as written and show the session
  out of its turn.
The node's CPU over each window: utime + stime of its process (/proc/PID/stat: every thread,
in ticks of 10 ms) and its threads' run time (schedstat, ns, read every 50 ms so a thread
that ends counts up to its last reading); the relay agent's and the relay's threads beside
it (the guests' encryption is theirs, not the node's), and the node's per thread name.
Then the watchers go.

  bench/guest_watch_bench.py [rounds]   # 12 by default (6 of each); build/default's programs
  VARNEL_BENCH_LINES     lines per stream window (200)
  VARNEL_BENCH_INTERVAL  seconds between lines (0.05)
  VARNEL_BENCH_TURNS     turns per turns window (4)

Prints one JSON object: per window and kind the median and spread of the node's CPU, the
ratio of the medians guests/owners (goal <= 1.5) and each pair of rounds' ratio, and the
load before and after; fails when a window's ratio is above the goal."""

import asyncio
import hashlib
import json
import os
import re
import statistics
import struct
import sys
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import relay_channel_test as relay  # noqa: E402
from relay_channel_test import b64u_decode, cert_record, nonce  # noqa: E402
from chat_latency_bench import assistant_line  # noqa: E402
from chat_paging_test import long_transcript  # noqa: E402
from client_socket_test import websockets  # noqa: E402
from node_program_test import NODE, Sandbox, http, scripted_agent  # noqa: E402
from screen_node_test import wait_for  # noqa: E402
from terminal_fanout_test import processes_of  # noqa: E402

from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import x25519  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402
from cryptography.hazmat.primitives.kdf.hkdf import HKDF  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 12
if ROUNDS < 2 or ROUNDS % 2:
    sys.exit("rounds: an even number, at least 2 (each kind takes half of them)")
LINES = int(os.environ.get("VARNEL_BENCH_LINES", "200"))
INTERVAL = float(os.environ.get("VARNEL_BENCH_INTERVAL", "0.05"))
WATCHERS = 10
WARM_UP = 2
TURNS = int(os.environ.get("VARNEL_BENCH_TURNS", "4"))
PHASES = ("stream", "turns")
REPLY = ("Here is the next part. The reader keeps its buffer for the next frame and the writer "
         "gets a copy of its own, so that neither waits for the other; a short read, a long one "
         "and one cut off by the peer each end the frame where it should. ") * 6
WAIT = 120  # seconds: the longest one awaited state may take on a loaded machine
PARAGRAPH = ("The change keeps the reader's buffer for the next frame and hands the writer its own "
             "copy, so neither waits on the other; the tests below cover the short read, the long "
             "one and the one cut off by the peer. ") * 2

OPEN, DATA, CLOSE = 1, 2, 3
TRANSCRIPT_LABEL = b"varnel-relay-v1"
KEY_LABEL = b"varnel-relay-keys-v1"
READY_MARKER = b"varnel-ready"


def raw(public_key):
    return public_key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def frame(kind, channel, payload):
    return struct.pack(">BI", kind, channel) + payload


def cpu_ticks_s(pid):
    """utime + stime of the process in seconds (/proc/PID/stat fields 14 and 15)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def threads_run_ns(pid, names=None):
    """{thread id: its time on a CPU in ns (schedstat)} of the process's live threads; with
    `names`, each new thread's name is noted there."""
    found = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            if names is not None and tid not in names:
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    names[tid] = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                found[tid] = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            continue
    return found


class ThreadsClock:
    """The run time of a process's threads over a window, read from schedstat (ns) every
    SAMPLE seconds meanwhile, so that a thread that ends in the window counts up to its last
    reading (utime + stime counts every thread, but in clock ticks of 10 ms)."""

    SAMPLE = 0.05

    def __init__(self, pid):
        self.pid, self.names = pid, {}
        self.before = threads_run_ns(pid, self.names)
        self.seen = dict(self.before)
        self.by_name = {}
        self.task = asyncio.create_task(self.sample())

    async def sample(self):
        while True:
            await asyncio.sleep(self.SAMPLE)  # the pace of the readings
            self.seen.update(threads_run_ns(self.pid, self.names))

    def stop(self):
        """The window's run time in ms; per thread name in `by_name`."""
        self.task.cancel()
        self.seen.update(threads_run_ns(self.pid, self.names))
        for tid, ns in self.seen.items():
            name = self.names.get(tid, "?")
            self.by_name[name] = self.by_name.get(name, 0) + (ns - self.before.get(tid, 0)) / 1e6
        return sum(self.by_name.values())


class Chat:
    """One watcher's copy of the session's chat, as the node's deltas build it."""

    def __init__(self, session):
        self.session, self.segments, self.display = session, [], None
        self.changed = asyncio.Event()
        self.counts = {}  # messages taken by type

    def take(self, message):
        self.counts[message.get("type")] = self.counts.get(message.get("type"), 0) + 1
        if message.get("type") == "chat" and message.get("session", "").upper() == self.session.upper():
            self.segments = self.segments[:message.get("from", 0)] + message.get("segments", [])
            self.changed.set()
        elif message.get("type") == "state":
            for workspace in message["state"].get("workspaces") or []:
                for shown in workspace.get("sessions") or []:
                    if shown["id"].upper() == self.session.upper():
                        self.display = (shown.get("display") or {}).get("state")
                        self.changed.set()

    def holds(self, mark):
        """Whether one of the last segments, as written (not a live reply), has `mark`."""
        return any(mark in (s.get("text") or "") and not s.get("live") for s in self.segments[-3:])

    def idle(self):
        return self.display not in ("working", None)


class OwnerWatcher:
    """A paired device's client on the node's loopback port."""

    def __init__(self, port, token, session):
        self.port, self.token, self.chat = port, token, Chat(session)
        self.hello = None

    async def open(self):
        self.ws = await websockets.connect(f"ws://127.0.0.1:{self.port}/ws", max_size=None)
        await self.ws.send(json.dumps({"type": "auth", "token": self.token}))
        await self.ws.send(json.dumps({"type": "focus", "session": self.chat.session}))

    async def send_record(self, message):
        await self.ws.send(json.dumps(message))

    async def messages(self):
        async for text in self.ws:
            yield json.loads(text)

    async def close(self):
        await self.ws.close()


class GuestWatcher:
    """A share guest's browser as the channel's client: its own relay connection and pass."""

    def __init__(self, relay_port, guest_pass, guest_key, node_cert, session):
        self.relay_port, self.guest_pass, self.key = relay_port, guest_pass, guest_key
        self.node_cert, self.chat = node_cert, Chat(session)
        self.hello = None

    async def open(self):
        self.ws = await websockets.connect(f"ws://127.0.0.1:{self.relay_port}/client", max_size=None)
        await self.ws.send(json.dumps({"type": "cert", "cert": self.guest_pass}))
        while True:
            record = await self.ws.recv()
            if isinstance(record, str) and json.loads(record).get("type") == "nodes" and json.loads(record)["nodes"]:
                break
        node = cert_record(self.node_cert)
        ephemeral = x25519.X25519PrivateKey.generate()
        ephemeral_public = raw(ephemeral.public_key())
        hello = json.dumps({"v": 1, "cert": self.guest_pass,
                            "e": relay.b64u(ephemeral_public)}).encode()
        node_id = node["node"].encode()
        await self.ws.send(frame(OPEN, 1, struct.pack(">H", len(node_id)) + node_id + hello))
        first = await self.binary()
        if first[0] == CLOSE:
            raise AssertionError("the channel was refused: " + first[1].decode(errors="replace"))
        reply = json.loads(first[1])
        client_static = b64u_decode(cert_record(self.guest_pass)["key"])
        node_static = b64u_decode(node["key"])
        node_ephemeral = b64u_decode(reply["e"])
        peer_static = x25519.X25519PublicKey.from_public_bytes(node_static)
        peer_ephemeral = x25519.X25519PublicKey.from_public_bytes(node_ephemeral)
        secret = ephemeral.exchange(peer_static) + self.key.exchange(peer_ephemeral) + \
            ephemeral.exchange(peer_ephemeral)
        transcript = hashlib.sha256(TRANSCRIPT_LABEL + client_static + node_static + ephemeral_public +
                                    node_ephemeral).digest()
        keys = HKDF(algorithm=hashes.SHA256(), length=64, salt=transcript, info=KEY_LABEL).derive(secret)
        self.send_key, self.receive_key = AESGCM(keys[:32]), AESGCM(keys[32:])
        if self.receive_key.decrypt(nonce(0), b64u_decode(reply["ok"]), transcript) != READY_MARKER:
            raise AssertionError("the node's ready proof opened to something else")
        self.sent, self.received = 0, 1
        await self.send_record({"kind": "ws", "path": "/ws"})
        await self.send_record({"type": "auth", "token": ""})
        await self.send_record({"type": "focus", "session": self.chat.session})

    async def binary(self):
        while True:
            record = await self.ws.recv()
            if isinstance(record, bytes):
                return record[0], record[5:]

    async def send_record(self, message):
        sealed = self.send_key.encrypt(nonce(self.sent), b"\1" + json.dumps(message).encode(), None)
        self.sent += 1
        await self.ws.send(frame(DATA, 1, sealed))

    async def messages(self):
        pieces = []
        while True:
            kind, payload = await self.binary()
            if kind == CLOSE:
                return
            plain = self.receive_key.decrypt(nonce(self.received), payload, None)
            self.received += 1
            pieces.append(plain[1:])
            if plain[0] == 3:
                continue
            whole, pieces = b"".join(pieces), []
            if plain[0] == 1:
                yield json.loads(whole)

    async def close(self):
        try:
            await self.ws.send(frame(CLOSE, 1, b""))
        finally:
            await self.ws.close()


class Bench(unittest.TestCase):
    standin = relay.RelayChannelTest.standin
    start_relay = relay.RelayChannelTest.start_relay
    start_tls_front = relay.RelayChannelTest.start_tls_front
    set_up_relay = relay.RelayChannelTest.set_up_relay
    stop_node = relay.RelayChannelTest.stop_node
    read = staticmethod(relay.RelayChannelTest.read)

    def setUp(self):
        for program in (NODE, relay.NET, relay.STANDIN):
            self.assertTrue(os.access(program, os.X_OK), f"{program} is not built")
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.seed = os.urandom(32).hex()
        self.service_key = self.standin("service-key")

    def start(self):
        node = self.box.start("--port", "0", "--web", self.box.web)
        self.addCleanup(self.stop_node, node)
        return node, self.box.wait_listening(node)

    def pair(self, port):
        paired = self.box.command("pair", "--port", str(port))
        self.assertEqual(paired.returncode, 0, paired.stderr)
        code = re.search(r"짝짓기 코드: (\d{6})", paired.stdout).group(1)
        status, _, body = http(port, "POST", "/api/pair", json.dumps({"code": code, "name": "bench"}).encode())
        self.assertEqual(status, 200, body)
        return json.loads(body)["token"]

    def agent_session(self):
        """The agent session id the node launched its CLI with."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            for argv in processes_of(self.box.root).values():
                for flag in ("--session-id", "--resume"):
                    if flag in argv[:-1]:
                        return argv[argv.index(flag) + 1]
            time.sleep(0.1)  # the pace of looking for the CLI again
        raise AssertionError("no agent CLI launched")

    def runTest(self):
        account, node_id = str(uuid.uuid4()), str(uuid.uuid4())
        guests = [str(uuid.uuid4()) for _ in range(WATCHERS)]
        # One rule per turn, so that each reply ends with its own mark; streamed in small pieces.
        rules = [{"when": f"<turn {n}>", "text": f"{REPLY}end of turn {n}.", "chunk": 20, "chunk_delay": 0.03}
                 for n in range((WARM_UP + ROUNDS) * TURNS)]
        folder, _ = scripted_agent(self, self.box, {"rules": rules, "default": "ok"})
        relay_side = self.set_up_relay(account, node_id, guests[0], "손님 0")
        expiry = int(time.time()) + 3600
        passes = []
        for i, guest in enumerate(guests):
            private = x25519.X25519PrivateKey.generate()
            public = relay.b64u(raw(private.public_key()))
            passes.append((self.standin("issue", typ="share", sub=guest, owner=account, node=node_id,
                                        name=f"손님 {i}", email=f"guest{i}@example.com", key=public, exp=expiry),
                           private))

        # First run: the owner opens the folder; then the session is shared with the ten.
        node, port = self.start()
        token = self.pair(port)

        async def open_folder():
            ws = await websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=None)
            await ws.send(json.dumps({"type": "auth", "token": token}))
            await ws.send(json.dumps({"type": "workspace.add", "path": folder}))
            deadline = time.monotonic() + WAIT
            while True:
                message = json.loads(await asyncio.wait_for(ws.recv(), deadline - time.monotonic()))
                if message["type"] == "state" and message["state"].get("workspaces"):
                    await ws.close()
                    return message["state"]["workspaces"][0]["sessions"][0]["id"]

        session = asyncio.run(asyncio.wait_for(open_folder(), WAIT))
        self.stop_node(node)
        with open(os.path.join(self.box.data, "shares.json"), "w") as f:
            json.dump({"sessions": {session.upper(): [{
                "account": guest, "name": f"손님 {i}", "email": f"guest{i}@example.com", "role": "write",
                "state": "active", "addedAt": "2026-01-01T00:00:00Z"} for i, guest in enumerate(guests)]}}, f)
        os.chmod(os.path.join(self.box.data, "shares.json"), 0o600)

        node, port = self.start()
        self.assertTrue(wait_for(lambda: f"({node_id})" in self.read(self.relay_log), WAIT),
                        self.read(self.relay_log) + self.box.output(node)[-3000:])
        node_cert = open(os.path.join(self.box.data, "relay.cert")).read().strip()
        agent = self.agent_session()
        projects = os.path.join(self.box.root, ".claude", "projects", re.sub(r"[^A-Za-z0-9]", "-", folder))
        os.makedirs(projects, exist_ok=True)
        transcript = os.path.join(projects, agent + ".jsonl")
        with open(transcript, "w") as f:
            f.write(long_transcript(agent, folder, 2, "start mark"))
        helpers = {}

        def helper_pids():
            for pid, argv in processes_of(self.box.root).items():
                if argv and argv[0] == relay.STANDIN and "join" in argv:
                    helpers["relay agent"] = pid
            for name in os.listdir("/proc"):
                if name.isdigit():
                    try:
                        with open(f"/proc/{name}/cmdline", "rb") as f:
                            argv = f.read().split(b"\0")
                    except OSError:
                        continue
                    if argv[:3] == [relay.NET.encode(), b"relay", b"serve"] and self.service_key.encode() in argv:
                        helpers["relay"] = int(name)

        async def measure():
            owner = OwnerWatcher(port, token, session)
            await owner.open()
            await owner.ws.send(json.dumps({"type": "session.restart", "session": session}))
            await owner.close()
            last = "start mark"
            turn = 0
            results = {phase: {"owners": [], "guests": []} for phase in PHASES}
            for round_ in range(WARM_UP + ROUNDS):
                # One round of each kind first, not counted: the resumed CLI's start and the
                # node's first chat of the session are in it.
                kind = "owners" if (round_ - WARM_UP) % 4 in (0, 3) else "guests"
                if kind == "owners":
                    watchers = [OwnerWatcher(port, token, session) for _ in range(WATCHERS)]
                else:
                    watchers = [GuestWatcher(relay_side["relay"], p, k, node_cert, session) for p, k in passes]
                readers = []
                try:
                    for watcher in watchers:
                        await watcher.open()

                    async def read(watcher):
                        async for message in watcher.messages():
                            if message.get("type") == "unauthorized":
                                raise AssertionError(f"a watcher was refused: {message}")
                            if message.get("type") == "hello":
                                watcher.hello = message["hello"]
                            watcher.chat.take(message)

                    readers = [asyncio.create_task(read(w)) for w in watchers]

                    async def holding(mark, idle=False):
                        """Until every watcher's chat holds `mark` (and, with `idle`, shows the
                        session out of its turn)."""
                        deadline = time.monotonic() + WAIT
                        for watcher in watchers:
                            while not (watcher.chat.holds(mark) and (not idle or watcher.chat.idle())):
                                for reader in readers:
                                    if reader.done():
                                        reader.result()
                                        raise AssertionError("a watcher's connection ended")
                                watcher.chat.changed.clear()
                                left = deadline - time.monotonic()
                                if left <= 0:
                                    raise AssertionError(
                                        f"{kind}: {mark} not shown in time ({watcher.chat.display}): "
                                        f"{[(s.get('text') or '')[:40] for s in watcher.chat.segments[-3:]]}")
                                try:
                                    await asyncio.wait_for(watcher.chat.changed.wait(), min(left, 1))
                                except asyncio.TimeoutError:
                                    pass

                    await holding(last, idle=True)
                    for watcher in watchers:
                        # A guest is admitted as one; an owner's client is none.
                        self.assertIsNotNone(watcher.hello, "no hello before the chat")
                        self.assertEqual("guest" in watcher.hello, kind == "guests", watcher.hello)
                    helper_pids()

                    def taken():
                        return (cpu_ticks_s(node.pid), ThreadsClock(node.pid),
                                {n: ThreadsClock(p) for n, p in helpers.items()}, time.monotonic(),
                                [dict(w.chat.counts) for w in watchers])

                    def per_watcher(before, kind):
                        return statistics.median(w.chat.counts.get(kind, 0) - had.get(kind, 0)
                                                 for w, had in zip(watchers, before[4]))

                    def figures(before):
                        return {"node_cpu_ms": (cpu_ticks_s(node.pid) - before[0]) * 1000,
                                "node_threads_ms": before[1].stop(), "by_thread": before[1].by_name,
                                "window_s": time.monotonic() - before[3],
                                "states_per_watcher": per_watcher(before, "state"),
                                "chats_per_watcher": per_watcher(before, "chat"),
                                "details_per_watcher": per_watcher(before, "session"),
                                **{f"{n}_threads_ms".replace(" ", "_"): clock.stop() for n, clock in before[2].items()}}

                    # The transcript's steady stream.
                    before = taken()
                    with open(transcript, "a") as f:
                        for i in range(LINES):
                            last = f"watch-mark-{round_}-{i}"
                            f.write(assistant_line(agent, folder, last + " " + PARAGRAPH))
                            f.flush()
                            await asyncio.sleep(INTERVAL)  # the stream's pace
                    await holding(last)
                    stream = figures(before)
                    # The agent's turns, asked for by the first watcher (a writer guest or an
                    # owner's client), each reply streamed slowly by the model.
                    before = taken()
                    for _ in range(TURNS):
                        await watchers[0].send_record({"type": "session.send", "session": session,
                                                       "text": f"tell me more <turn {turn}>"})
                        last = f"end of turn {turn}."
                        turn += 1
                        await holding(last, idle=True)
                    turns = figures(before)
                    if round_ >= WARM_UP:
                        results["stream"][kind].append(stream)
                        results["turns"][kind].append(turns)
                finally:
                    for reader in readers:
                        reader.cancel()
                    for watcher in watchers:
                        if getattr(watcher, "ws", None) is not None:
                            await watcher.close()
            return results

        load_before = os.getloadavg()
        results = asyncio.run(asyncio.wait_for(measure(), (WARM_UP + ROUNDS) * 4 * WAIT))

        def spread(rounds, key):
            values = [r[key] for r in rounds]
            return {"p50": round(statistics.median(values), 2), "min": round(min(values), 2),
                    "max": round(max(values), 2)}

        def ratio(rounds, key):
            return round(statistics.median(r[key] for r in rounds["guests"]) /
                         statistics.median(r[key] for r in rounds["owners"]), 3)

        report = {"cores": os.cpu_count(), "watchers": WATCHERS, "rounds_of_each": ROUNDS // 2,
                  "stream": {"lines": LINES, "interval_s": INTERVAL}, "turns": {"turns": TURNS}}
        for phase in PHASES:
            rounds = results[phase]
            keys = sorted(k for k in rounds["owners"][0] if k != "by_thread")
            threads = {}
            for kind in ("owners", "guests"):
                every = sorted({n for r in rounds[kind] for n in r["by_thread"]})
                threads[kind] = {n: round(statistics.median(r["by_thread"].get(n, 0) for r in rounds[kind]), 2)
                                 for n in every}
            report[phase]["node_ms_by_thread_median"] = threads
            report[phase].update({
                "owners": {key: spread(rounds["owners"], key) for key in keys},
                "guests": {key: spread(rounds["guests"], key) for key in keys},
                "node_cpu_ratio_guests_over_owners": ratio(rounds, "node_cpu_ms"),
                "node_threads_ratio_guests_over_owners": ratio(rounds, "node_threads_ms"),
                "pairs_ratios": [round(g["node_cpu_ms"] / o["node_cpu_ms"], 3)
                                 for o, g in zip(rounds["owners"], rounds["guests"]) if o["node_cpu_ms"]]})
        report["load_before"] = [round(x, 2) for x in load_before]
        report["load_after"] = [round(x, 2) for x in os.getloadavg()]
        print(json.dumps(report, indent=2))
        for phase in PHASES:
            self.assertLessEqual(report[phase]["node_cpu_ratio_guests_over_owners"], 1.5,
                                 f"goal: guests' node CPU at most 1.5x the owners' ({phase})")


if __name__ == "__main__":
    result = unittest.TextTestRunner(stream=sys.stderr).run(Bench())
    sys.exit(0 if result.wasSuccessful() else 1)
