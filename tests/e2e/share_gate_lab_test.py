#!/usr/bin/env python3
"""Share gates between real nodes in network namespaces (the device-network lab of
network_lab_test.py, root only; skipped otherwise): the control PC, A and B join; A's session
is shared with a writer guest in A's `shares.json` (as guest_share_lab_test.py does), A is at
the relay on the internet host (`varnel-net relay serve`, A's certificate and the guest's pass
signed by the relay stand-in), and the real agent CLI on A (scripted model, every request
recorded) calls mcp__varnel__varnel_run on B. The call's "shareGate" card (owner only, naming
B) reaches A's owner client; allowed, `uname -a` runs on B and its result reaches the model
and the session's transcript. The guest, on the relay's client side, types the next prompt:
its card names the guest, and the guest's own answer to it is refused; left unanswered for one
call slice (45 s), the agent gets "waitingApproval" and its varnel_wait {"approval"} ends with
the run's result once the owner allows. The CLI killed during an approved run stops that run's
command on B (a `setsid` sleeper included); restarted and killed again while a gate waits, it
logs the refusal ("claude가 그만둬") and nothing runs on B. Each step prints a line on
stderr, so a lab that hangs shows where; about a minute of wall time."""

import asyncio
import hashlib
import json
import os
import signal
import struct
import subprocess
import sys
import threading
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from account_lab_test import Forwarder  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import x25519  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402
from cryptography.hazmat.primitives.kdf.hkdf import HKDF  # noqa: E402
from network_lab_test import NET, PATIENCE, PC, Client, build_lab, socket_in, until  # noqa: E402
from node_program_test import BUILD  # noqa: E402
from client_socket_test import websockets  # noqa: E402
from node_program_test import scripted_agent  # noqa: E402
from remote_run_lab_test import bring_up, start_control, tool_results  # noqa: E402
from relay_channel_test import b64u, b64u_decode, cert_record, nonce  # noqa: E402
from remote_tools_lab_test import requests_of  # noqa: E402

RUN = "mcp__varnel__varnel_run"
WAIT = "mcp__varnel__varnel_wait"
B_NAME = "Bee"
GUEST = "c0ffee00-1111-2222-3333-444455556666"
SLICE = 45
GUEST_NAME = "손님"
GUEST_REFUSED = "공유받은 세션에서는 할 수 없어요"
RELAY_STANDIN = os.path.join(BUILD, "tests", "e2e", "relay_standin")
RELAY_PORT = 8490  # the relay, on the internet host's loopback and, forwarded, on A's
OPEN, DATA, CLOSE = 1, 2, 3
# Distinct lengths, so that only this test's sleepers are looked for.
SLEEPER = "setsid sleep 6031 >/dev/null 2>&1 & sleep 6032"


def sleepers():
    """The pids of this test's sleepers still running (the lab's namespaces share one pid space)."""
    listed = subprocess.run(["pgrep", "-f", "^sleep 603[12]$"], capture_output=True, text=True)
    return [int(pid) for pid in listed.stdout.split()]


def kill_agent(box):
    """SIGKILL to the agent CLIs of `box`; their pids."""
    pids = claude_pids(box)
    progress(f"killing the agent CLI {pids}")
    for pid in pids:
        os.kill(pid, signal.SIGKILL)
    return pids


class GuestChannel(Client):
    """A share guest's browser on the relay's client side, spoken here in Python from the
    channel's handshake and record format (as testdata/relay_client.html speaks it in a
    browser): the guest's pass first, then one channel to the owner's node carrying its /ws.
    Its messages are kept and waited for as a node client's are."""

    def __init__(self, namespace, guest_pass, guest_key):
        self.messages, self.ended = [], None
        self.changed = threading.Condition()
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        try:
            connected = socket_in(namespace, RELAY_PORT)
            connected.setblocking(False)

            async def opening():
                return await websockets.connect(f"ws://127.0.0.1:{RELAY_PORT}/client", sock=connected, max_size=None)
            try:
                self.ws = self._run(opening())
            except BaseException:
                connected.close()
                raise
            self._run(self._open(guest_pass, guest_key))
            self.reading = asyncio.run_coroutine_threadsafe(self._read(), self.loop)
            self.send({"type": "auth", "token": ""})
        except BaseException:
            self._stop_loop()
            raise

    async def _open(self, guest_pass, guest_key):
        await self.ws.send(json.dumps({"type": "cert", "cert": guest_pass}))
        while True:
            record = await self.ws.recv()
            if isinstance(record, str) and json.loads(record).get("type") == "nodes" and json.loads(record)["nodes"]:
                node = cert_record(json.loads(record)["nodes"][0]["cert"])
                break
        ephemeral = x25519.X25519PrivateKey.generate()
        ephemeral_public = ephemeral.public_key().public_bytes(serialization.Encoding.Raw,
                                                               serialization.PublicFormat.Raw)
        node_id = node["node"].encode()
        hello = json.dumps({"v": 1, "cert": guest_pass, "e": b64u(ephemeral_public)}).encode()
        await self.ws.send(bytes([OPEN]) + struct.pack(">IH", 1, len(node_id)) + node_id + hello)
        first = await self.ws.recv()
        while isinstance(first, str):  # the relay's own records (a new list of nodes)
            first = await self.ws.recv()
        if first[0] == CLOSE:
            raise AssertionError(f"the node refused the channel: {first[5:]!r}")
        reply = json.loads(first[5:])
        client_static = b64u_decode(cert_record(guest_pass)["key"])
        node_static = b64u_decode(node["key"])
        node_ephemeral = b64u_decode(reply["e"])

        def dh(private, public):
            return private.exchange(x25519.X25519PublicKey.from_public_bytes(public))
        transcript = hashlib.sha256(b"varnel-relay-v1" + client_static + node_static + ephemeral_public +
                                    node_ephemeral).digest()
        keys = HKDF(algorithm=hashes.SHA256(), length=64, salt=transcript, info=b"varnel-relay-keys-v1").derive(
            dh(ephemeral, node_static) + dh(guest_key, node_ephemeral) + dh(ephemeral, node_ephemeral))
        self.seal, self.unseal = AESGCM(keys[:32]), AESGCM(keys[32:])
        if self.unseal.decrypt(nonce(0), b64u_decode(reply["ok"]), transcript) != b"varnel-ready":
            raise AssertionError("the node's ready proof opened to something else")
        self.sent, self.received = 0, 1
        await self._send_text(json.dumps({"kind": "ws", "path": "/ws"}))

    async def _send_text(self, text):
        sealed = self.seal.encrypt(nonce(self.sent), b"\x01" + text.encode(), None)
        self.sent += 1
        await self.ws.send(bytes([DATA]) + struct.pack(">I", 1) + sealed)

    async def _read(self):
        pieces = []
        try:
            async for frame in self.ws:
                if isinstance(frame, str) or struct.unpack(">I", frame[1:5])[0] != 1:
                    continue
                if frame[0] == CLOSE:
                    reason = f"closed: {frame[5:].decode(errors='replace')}"
                    break
                plain = self.unseal.decrypt(nonce(self.received), frame[5:], None)
                self.received += 1
                pieces.append(plain[1:])
                if plain[0] == 3:
                    continue
                whole, pieces = b"".join(pieces), []
                if plain[0] == 1:
                    with self.changed:
                        self.messages.append(json.loads(whole))
                        self.changed.notify_all()
            else:
                reason = f"closed: {self.ws.close_code} {self.ws.close_reason}"
        except websockets.ConnectionClosed as closed:
            reason = f"closed: {closed}"
        with self.changed:
            self.ended = reason
            self.changed.notify_all()

    def send(self, message):
        self._run(self._send_text(json.dumps(message)))


def progress(what):
    """A line on stderr as each step goes, so that a lab that hangs shows where."""
    print(f"{time.strftime('%H:%M:%S')} share gate lab: {what}", file=sys.stderr, flush=True)


def idle(messages, session):
    """Whether the newest state among `messages` shows `session` started and idle."""
    for message in reversed(messages):
        if message.get("type") == "state":
            shown = next((s for w in message["state"].get("workspaces") or [] for s in w.get("sessions") or []
                          if s["id"] == session), {})
            return not shown.get("starting") and (shown.get("display") or {}).get("state") == "idle"
    return False


def transcripts(box):
    """The text of every transcript the agent CLI wrote in this box's agent home."""
    found = []
    for folder, _, names in os.walk(os.path.join(box.root, ".claude", "projects")):
        for name in names:
            if name.endswith(".jsonl"):
                with open(os.path.join(folder, name), errors="replace") as f:
                    found.append(f.read())
    return "\n".join(found)


def claude_pids(box):
    """The pids of the agent CLIs whose environment names this box's agent home."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read().split(b"\0")
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().split(b"\0")[0]
        except OSError:
            continue
        if f"HOME={box.root}".encode() in environ and os.path.basename(command).startswith(b"claude"):
            found.append(int(entry))
    return found


class ShareGateLabTest(unittest.TestCase):
    def setUp(self):
        build_lab(self, "vg")
        self.addCleanup(self.end_sleepers)

    def end_sleepers(self):
        for pid in sleepers():
            subprocess.run(["kill", "-9", str(pid)], capture_output=True)

    def relay_for(self, pc):
        """The relay on the internet host (its service key from the relay stand-in's seed),
        `pc`'s relay key and a certificate for it in its data folder, and the relay's address
        in its environment. Returns a share pass for the guest and the pass's private key."""
        self.seed = os.urandom(32).hex()

        def standin(command, **fields):
            done = subprocess.run([RELAY_STANDIN, command, f"--seed={self.seed}",
                                   *(f"--{name}={value}" for name, value in fields.items())],
                                  capture_output=True, text=True, timeout=PATIENCE)
            self.assertEqual(done.returncode, 0, done.stderr)
            return done.stdout.strip()
        service_key = standin("service-key")
        self.relay_log = os.path.join(pc.box.root, "relay.log")
        with open(self.relay_log, "w") as log:
            relay = subprocess.Popen(["ip", "netns", "exec", self.prefix + "lh", NET, "relay", "serve", "--listen",
                                      f"127.0.0.1:{RELAY_PORT}", "--service-key", service_key],
                                     stdout=subprocess.DEVNULL, stderr=log)
        self.addCleanup(relay.wait, PATIENCE)
        self.addCleanup(lambda: relay.poll() is None and relay.terminate())
        until(lambda: "중계기를 켰어요" in self.relay_said(), PATIENCE, "the relay's start")
        made = subprocess.run([NET, "relay", "key", "--file", os.path.join(pc.box.data, "relay.key"), "--json"],
                              capture_output=True, text=True, timeout=PATIENCE)
        self.assertEqual(made.returncode, 0, made.stderr)
        with open(os.path.join(pc.box.data, "node.json")) as f:
            self.a_id = json.load(f)["id"]
        account = str(uuid.uuid4())
        with open(os.path.join(pc.box.data, "relay.cert"), "w") as f:
            f.write(standin("issue", typ="node", sub=account, node=self.a_id, name="owner-pc", os="Linux",
                            key=json.loads(made.stdout)["public"]) + "\n")
        # The node takes a plain ws:// relay only on its own loopback: a forwarder carries it
        # to the internet host's.
        forwarder = Forwarder(pc.namespace, self.prefix + "lh", RELAY_PORT)
        self.addCleanup(forwarder.close)
        pc.box.env.update({"VARNEL_RELAY_URL": f"ws://127.0.0.1:{RELAY_PORT}/node",
                           "VARNEL_RELAY_SERVICE_KEY": service_key})
        key = x25519.X25519PrivateKey.generate()
        public = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        guest_pass = standin("issue", typ="share", sub=GUEST, owner=account, node=self.a_id, name=GUEST_NAME,
                             email="guest@example.com", key=b64u(public), exp=int(time.time()) + 3600)
        return guest_pass, key

    def relay_said(self):
        with open(self.relay_log, errors="replace") as f:
            return f.read()

    def drive(self, client, session, text, log, until, answer, sender=None):
        """Sends `text` once the session is idle, allows the CLI's own prompts for the node's
        tools, hands every share-gate card that comes up from now on to `answer` (True: allow
        it, False: deny it, None: ask again on the next look, every half second at most), and
        returns until()'s value once it is true. Cards of earlier steps are not this step's.
        `sender` types the text when given (a guest), else `client` does."""
        deadline = time.monotonic() + 4 * PATIENCE + SLICE
        after = len(client.messages)
        sent, answered, waiting = False, set(), {}
        for message in client.messages:
            if message.get("type") == "session" and message["detail"].get("id") == session:
                answered.update(card["id"] for card in message["detail"].get("permissions") or [])
        while True:
            done = until()
            if done:
                return done
            if time.monotonic() > deadline:
                bodies = requests_of(log)
                raise AssertionError(f"{text!r}: not done in {len(bodies)} requests; "
                                     f"last {json.dumps(bodies[-1:])[:3000]}\nA's log: {self.a.log()[-3000:]}")
            if not sent and idle(client.messages, session):
                progress(f"sending {text!r}")
                (sender or client).send({"type": "session.send", "session": session, "text": text})
                sent = True
            for card in list(waiting.values()):
                decision = answer(card)
                if decision is not None:
                    del waiting[card["id"]]
                    progress(f"answering the share gate card: {'allow' if decision else 'deny'}")
                    client.send({"type": "permission.answer", "session": session, "request": card["id"],
                                 "decision": "allow" if decision else "deny"})
            try:
                index, message = client.next(after, min(deadline, time.monotonic() + 0.5))
            except AssertionError:
                continue  # nothing new for half a second: look at the model's log again
            after = index + 1
            if message.get("type") != "session" or message["detail"].get("id") != session:
                continue
            for card in message["detail"].get("permissions") or []:
                if card["id"] in answered:
                    continue
                answered.add(card["id"])
                if card.get("kind") == "shareGate":
                    progress(f"share gate card: {card.get('title')}")
                    waiting[card["id"]] = card
                elif "auto mode" in (card.get("detail") or ""):
                    client.send({"type": "permission.answer", "session": session, "request": card["id"],
                                 "decision": "answers", "answers": {card["title"]: "No, keep manual mode"}})
                elif card.get("toolName", "").startswith("mcp__varnel__"):
                    client.send({"type": "permission.answer", "session": session, "request": card["id"],
                                 "decision": "allow"})

    def test_a_writer_shared_sessions_run_on_b_waits_for_the_owner(self):
        control, a, b = (PC(self, host) for host in ("lh", "a", "b"))
        invite = start_control(self, control)
        marker = os.path.join(b.box.root, "gate-should-not-run")
        machine = {"machine": B_NAME}
        log = os.path.join(a.box.root, "model-requests.jsonl")
        folder, _ = scripted_agent(self, a.box, {
            "captures": {"APPROVAL": r'\\"approval\\":\\"([0-9A-F-]{36})\\"'},
            "rules": [
                {"when": "run uname there", "tool": RUN, "input": dict(machine, command="uname -a"),
                 "final": "uname-ran"},
                {"when": "run hostname later", "steps": [
                    {"tool": RUN, "input": dict(machine, command="uname -s")},
                    {"tool": WAIT, "input": {"approval": "{{APPROVAL}}"}}], "final": "waited"},
                {"when": "run the sleeper", "tool": RUN, "input": dict(machine, command=SLEEPER),
                 "final": "sleeper-ran"},
                {"when": "touch the marker", "tool": RUN, "input": dict(machine, command="touch " + marker),
                 "final": "touched"}],
            "default": "received"}, inside=a.inside, log=log)
        progress("bringing up the control PC, A and B")
        watching, _, session = bring_up(self, a, b, invite, [(b, B_NAME)], folder)
        self.a = a

        # The session is shared with a writer: written into A's book while A is stopped, and A
        # gets a relay certificate for its relay key, so that the guest reaches it through the
        # relay on the internet host.
        progress("sharing the session with a writer in A's book; A at the relay")
        a.stop()
        with open(os.path.join(a.box.data, "shares.json"), "w") as f:
            json.dump({"sessions": {session.upper(): [{
                "account": GUEST, "name": GUEST_NAME, "email": "guest@example.com", "role": "write",
                "state": "active", "addedAt": "2026-01-01T00:00:00Z"}]}}, f)
        guest_pass, guest_key = self.relay_for(a)
        a.start()
        watching = a.client()
        watching.network(lambda net: any(m.get("name") == B_NAME and m.get("online")
                                         for m in net.get("machines") or []), seconds=3 * PATIENCE)
        watching.send({"type": "focus", "session": session})
        until(lambda: f"({self.a_id})" in self.relay_said(), PATIENCE, "A at the relay")
        progress("the guest opens A's /ws through the relay")
        guest = GuestChannel(self.prefix + "lh", guest_pass, guest_key)
        self.addCleanup(guest.close)
        _, hello = guest.wait_for(lambda m: m.get("type") in ("hello", "unauthorized"))
        self.assertEqual((hello.get("hello") or {}).get("guest", {}).get("account"), GUEST, hello)
        guest.send({"type": "focus", "session": session})
        runs_on_b = lambda: a.log().count(f"{B_NAME}에서 명령을 실행해요")  # noqa: E731

        with self.subTest(step="the card reaches the owner; allowed, uname runs on B into the transcript"):
            cards = []

            def allow(card):
                cards.append(card)
                return True
            self.drive(watching, session, "run uname there", log, lambda: tool_results(log, RUN), allow)
            self.assertEqual(len(cards), 1, cards)
            self.assertEqual((cards[0]["kind"], cards[0]["toolName"], cards[0]["ownerOnly"]),
                             ("shareGate", RUN, True), cards[0])
            self.assertEqual((cards[0]["shareGate"]["tool"], cards[0]["shareGate"]["machine"]),
                             ("varnel_run", B_NAME), cards[0])
            text, is_error = tool_results(log, RUN)[0]
            result = json.loads(text)
            self.assertFalse(is_error, text)
            self.assertEqual((result["state"], result["exitCode"], result["machine"]), ("done", 0, B_NAME), result)
            self.assertTrue(result["output"].startswith("Linux "), result)
            self.assertTrue(until(lambda: result["run"] in transcripts(a.box), PATIENCE,
                                  "the run's result in the session's transcript"))

        with self.subTest(step="typed by the guest, answered by the guest: refused; unanswered for a slice: "
                                "waitingApproval, then varnel_wait ends with the result once the owner allows"):
            seen = {}

            def later(card):
                # The guest's answer is refused; the card is left until the agent holds the
                # waiting text, then the owner allows it.
                if "card" not in seen:
                    seen["card"], seen["shown"] = time.monotonic(), card
                    after = len(guest.messages)
                    guest.send({"type": "permission.answer", "session": session, "request": card["id"],
                                "decision": "allow"})
                    _, seen["refusal"] = guest.wait_for(lambda m: m.get("type") == "error", after=after)
                if len(tool_results(log, RUN)) < 2:
                    return None
                seen.setdefault("waiting", time.monotonic())
                return True
            self.drive(watching, session, "run hostname later", log, lambda: tool_results(log, WAIT), later,
                       sender=guest)
            self.assertEqual(seen["refusal"], {"type": "error", "message": GUEST_REFUSED})
            # The guest typed the prompt: the card names the guest.
            self.assertEqual(seen["shown"]["shareGate"].get("requestedBy"), GUEST_NAME, seen["shown"])
            self.assertTrue(seen["shown"]["title"].startswith(GUEST_NAME + " 님이 함께 쓰는 세션 · "), seen["shown"])
            text, is_error = tool_results(log, RUN)[1]
            waiting = json.loads(text)
            self.assertEqual(waiting["state"], "waitingApproval", text)
            self.assertFalse(is_error)
            self.assertIn('Call varnel_wait with {"approval": "' + waiting["approval"] + '"}', waiting["next"])
            # The call held for its whole slice before it answered (the card is seen a little after it came).
            self.assertGreater(seen["waiting"] - seen["card"], SLICE - 5, seen)
            text, is_error = tool_results(log, WAIT)[0]
            result = json.loads(text)
            self.assertFalse(is_error, text)
            self.assertEqual((result["state"], result["output"].strip(), result["machine"]), ("done", "Linux", B_NAME),
                             result)
            self.assertTrue(until(lambda: result["run"] in transcripts(a.box), PATIENCE,
                                  "the collected result in the session's transcript"))

        with self.subTest(step="the CLI killed during an approved run: the run is stopped on B"):
            ended = a.log().count(f"claude가 끝났어요 ({session.upper()}")
            self.drive(watching, session, "run the sleeper", log, sleepers, lambda card: True)
            self.assertTrue(kill_agent(a.box))
            until(lambda: not sleepers(), PATIENCE, "the approved run's command stopped on B")
            # The session's agent is started again for the next step.
            until(lambda: a.log().count(f"claude가 끝났어요 ({session.upper()}") > ended, PATIENCE, "the CLI's end")
            restarted = len(watching.messages)
            progress("restarting the session's agent")
            watching.send({"type": "session.restart", "session": session})
            watching.wait_for(lambda m: m.get("type") == "state" and not idle([m], session), after=restarted)

        with self.subTest(step="the CLI killed while the gate waits: refused, logged, nothing runs on B"):
            before = runs_on_b()
            killed = []

            def kill(card):
                if not killed:
                    killed.extend(kill_agent(a.box))
                return None
            refusal = f"다른 PC 도구 부름을 거절했어요 (claude가 그만둬): varnel_run (세션 {session.upper()[:8]})"
            self.drive(watching, session, "touch the marker", log, lambda: refusal in a.log(), kill)
            self.assertTrue(killed)
            self.assertFalse(os.path.exists(marker))
            self.assertEqual(runs_on_b(), before, a.log()[-3000:])
            self.assertNotIn("다른 PC 도구 부름을 허락했어요", a.log().split(refusal, 1)[1])

        progress("stopping the nodes")
        for pc in (a, b, control):
            pc.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
