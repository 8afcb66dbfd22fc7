#!/usr/bin/env python3
"""Three real `varnel-node run`s in network namespaces (../shared/net-lab/topo.sh, root only;
skipped otherwise): PCs A and B, each behind its own masquerading NAT, and the control PC on
the "internet" host between them. Each node has folders of its own and runs the real
`varnel-net` it finds through VARNEL_NET_PATH. The clients are paired devices on each node's
own /ws, reached on that namespace's loopback.

What is checked, in the order a person would meet it: `varnel-node control start` and
`invite` on the control PC; A joins from a client of its node (`net.join`), B with `varnel-node
join`, and each client's network record goes through starting to joined; A's machines list B
within a polling round, by name and as relayed, and a `varnel-node rename` on B shows on A; a
client of A on `/ws?machine=B` gets B's hello and sessions, starts the real agent CLI on B
(scripted model in B's namespace), allows its Write card, and reads the written file through
A's file route; B's node stopped ends that socket, and once back a new one reaches it; leave
on B ends its join and removes its `net` folder; A's join killed with -9 is relaunched after
its back-off and joined again; every node's SIGTERM ends all of its helper children. A check
that waits for a piece not built yet is reported as skipped, naming it (see SKIPPED)."""

import asyncio
import ctypes
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from client_socket_test import websockets  # noqa: E402  (re-runs under Debian's python if needed)
from node_program_test import BUILD, NODE, Sandbox, scripted_agent  # noqa: E402

NET = os.path.join(BUILD, "net", "varnel-net")
TOPO = os.path.join(os.environ.get("VARNEL_SHARED_DIR", os.path.join(HERE, "..", "..", "..", "shared")),
                    "net-lab", "topo.sh")
PORT = 7780  # every node has a namespace, so a loopback, of its own
CONTROL_URL = "http://198.51.100.1:8443"
# The longest any one awaited state may take on a loaded CI machine: only reached when it
# never comes (a first join through two NATs and the relay takes seconds).
PATIENCE = 90

# The steps that need a piece this build does not have, with that piece. Each still runs
# as a skipped subtest, so the report names it.
SKIPPED = {}

# The reason a client's relayed socket closes with when the other PC's node went away.
CLIENT_RELAY_ENDED = "다른 PC와 연결이 끊겼어요"

# --- sockets in another network namespace ---------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000
_namespace_lock = threading.Lock()


def socket_in(namespace, port, timeout=PATIENCE):
    """A TCP socket connected to 127.0.0.1:port inside `namespace`. A socket belongs to the
    namespace it was made in, so only its creation switches this thread over (and back)."""
    with _namespace_lock:
        home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        there = os.open(f"/run/netns/{namespace}", os.O_RDONLY)
        try:
            if _libc.setns(there, _CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), f"setns into {namespace}")
            try:
                made = socket.socket()
            finally:
                if _libc.setns(home, _CLONE_NEWNET) != 0:
                    os.abort()  # this thread would go on in the lab's namespace
        finally:
            os.close(home)
            os.close(there)
    made.settimeout(timeout)
    try:
        made.connect(("127.0.0.1", port))
    except OSError:
        made.close()
        raise
    return made


def http_in(namespace, method, path, body=None, headers=None):
    """(status, body) of one request to the node in `namespace`."""
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=PATIENCE)
    connection.sock = socket_in(namespace, PORT)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, answer.read()
    finally:
        connection.close()


class Client:
    """A paired device on a node's /ws, read on a thread of its own: every message is kept, in
    order, and the test waits for the one it needs with a deadline."""

    def __init__(self, namespace, token, path="/ws"):
        self.messages = []
        self.ended = None
        self.changed = threading.Condition()
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        try:
            connected = socket_in(namespace, PORT)
            connected.setblocking(False)

            async def opening():
                return await websockets.connect(f"ws://127.0.0.1:{PORT}{path}", sock=connected,
                                                max_size=None)

            try:
                self.ws = self._run(opening())
            except BaseException:
                connected.close()
                raise
            self.reading = asyncio.run_coroutine_threadsafe(self._read(), self.loop)
            self.send({"type": "auth", "token": token})
        except BaseException:
            self._stop_loop()
            raise

    def _run(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(PATIENCE)

    async def _read(self):
        try:
            async for text in self.ws:
                if isinstance(text, str):
                    with self.changed:
                        self.messages.append(json.loads(text))
                        self.changed.notify_all()
            # A normal close ends the loop without an exception: its code and reason are kept.
            reason = f"closed: {self.ws.close_code} {self.ws.close_reason}"
        except websockets.ConnectionClosed as closed:
            reason = f"closed: {closed}"
        with self.changed:
            self.ended = reason
            self.changed.notify_all()

    def send(self, message):
        self._run(self.ws.send(json.dumps(message)))

    def wait_for(self, wanted, seconds=PATIENCE, after=0):
        """(index, message) of the first message from `after` on for which `wanted` holds."""
        deadline = time.monotonic() + seconds
        with self.changed:
            while True:
                for index in range(after, len(self.messages)):
                    if wanted(self.messages[index]):
                        return index, self.messages[index]
                left = deadline - time.monotonic()
                if left <= 0 or self.ended:
                    kinds = [m.get("type") for m in self.messages[-30:]]
                    nets = [m["net"] for m in self.messages if m.get("type") == "net"][-5:]
                    raise AssertionError(f"not seen in {seconds} s ({self.ended or 'open'}); "
                                         f"last messages {kinds}; last network records {nets}")
                self.changed.wait(left)

    def next(self, after, deadline):
        """(index, message) of the message at `after` once it came, by the monotonic `deadline`."""
        return self.wait_for(lambda m: True, max(0.0, deadline - time.monotonic()), after)

    def wait_ended(self, seconds=PATIENCE):
        """How the socket ended, once it has, by the deadline."""
        deadline = time.monotonic() + seconds
        with self.changed:
            while not self.ended:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"the socket is still open after {seconds} s")
                self.changed.wait(left)
            return self.ended

    def network(self, wanted, seconds=PATIENCE, after=0):
        """(index, record) of the first network record from `after` on for which `wanted` holds."""
        index, message = self.wait_for(lambda m: m.get("type") == "net" and wanted(m["net"]),
                                       seconds, after)
        return index, message["net"]

    def close(self):
        if self.loop.is_closed():
            return
        try:
            self._run(self.ws.close())
        except Exception:  # already closed by the node
            pass
        self._stop_loop()

    def _stop_loop(self):
        if self.loop.is_closed():
            return
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(PATIENCE)
        if not self.thread.is_alive():
            self.loop.close()


# --- processes ---------------------------------------------------------------------------

def helpers_of(data):
    """{pid: arguments} of every varnel-net working in the node data folder `data` (its `net`
    and `control` folders), wherever its parent is."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                arguments = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
            with open(f"/proc/{name}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
        except OSError:
            continue
        if arguments and os.path.basename(arguments[0]) == "varnel-net" and any(
                a in (f"--dir={data}/net", f"--dir={data}/control") for a in arguments):
            found[int(name)] = arguments
    return found


def started_at(pid):
    """When the process started, in seconds of CLOCK_BOOTTIME."""
    with open(f"/proc/{pid}/stat") as f:
        ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    return ticks / os.sysconf("SC_CLK_TCK")


def until(check, seconds, what):
    """check()'s first true value, asked again until `seconds` pass."""
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {seconds} s")
        time.sleep(0.05)


class PC:
    """One PC of the lab: a node in its namespace with folders of its own (a Sandbox)."""

    def __init__(self, test, host):
        self.test, self.host = test, host
        self.namespace = test.prefix + host
        self.box = Sandbox()
        test.addCleanup(self.box.close)
        self.box.env["VARNEL_NET_PATH"] = NET
        self.node = None
        self.token = None

    def inside(self, command):
        return ["ip", "netns", "exec", self.namespace, *command]

    def command(self, *arguments, stdin=""):
        return subprocess.run(self.inside([NODE, *arguments]), env=self.box.env, input=stdin, capture_output=True,
                              text=True, timeout=PATIENCE)

    def join(self, invite):
        """`varnel-node join` with the invite on its standard input, as the node takes it (never
        in its arguments, which every account of the PC can read)."""
        return self.command("join", stdin=invite + "\n")

    def start(self, *arguments):
        """The node, with `arguments` after its port."""
        log = open(os.path.join(self.box.root, f"node-{len(self.box.processes)}.log"), "w+")
        # `ip netns exec` runs the node in place of itself: the pid is the node's.
        process = subprocess.Popen(self.inside([NODE, "run", "--port", str(PORT), *arguments]), env=self.box.env,
                                   stdout=log, stderr=log)
        process.log = log
        self.box.processes.append(process)  # killed by the box's close if the test ends early
        self.node = process
        self.test.assertEqual(self.box.wait_listening(process, PATIENCE), PORT)

    def log(self):
        return self.box.output(self.node) if self.node else ""

    def client(self, path="/ws"):
        """A device paired with this node (through `varnel-node pair`, once), logged in on `path`."""
        if self.token is None:
            paired = self.command("pair", "--port", str(PORT))
            self.test.assertEqual(paired.returncode, 0, paired.stderr)
            code = re.search(r"짝짓기 코드: (\d{6})", paired.stdout).group(1)
            status, body = http_in(self.namespace, "POST", "/api/pair",
                                   json.dumps({"code": code, "name": "lab-" + self.host}).encode())
            self.test.assertEqual(status, 200, body)
            self.token = json.loads(body)["token"]
        client = Client(self.namespace, self.token, path)
        self.test.addCleanup(client.close)
        client.wait_for(lambda m: m.get("type") == "hello")
        return client

    def stop(self):
        """SIGTERM: the node ends (code 0) and leaves none of its helpers running."""
        self.node.send_signal(signal.SIGTERM)
        try:
            code = self.node.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            code = "still running"
        self.test.assertEqual(code, 0, self.log()[-3000:])
        left = helpers_of(self.box.data)
        self.test.assertEqual(left, {}, "helpers left running after the node's stop")


def build_lab(test, letters):
    """The lab's namespaces for `test`, named after `letters` and this process, taken down
    after everything else the test started; the test is skipped where none can be made."""
    if os.geteuid() != 0:
        test.skipTest("needs root for network namespaces and TUN devices")
    for program in (NODE, NET):
        if not os.access(program, os.X_OK):
            test.fail(f"{program} is not built")
    test.prefix = f"{letters}{os.getpid() % 100000}"
    up = subprocess.run(["bash", TOPO, "up", test.prefix], capture_output=True, text=True)
    # Registered first, so it runs last: after every node and client of the test.
    test.addCleanup(subprocess.run, ["bash", TOPO, "down", test.prefix], capture_output=True)
    if up.returncode != 0:
        test.skipTest("network namespaces cannot be made here: " + up.stderr)
    # The middle host answers from its public address, as a host of one address would:
    # a server there on 0.0.0.0 (the control PC's lighthouse) otherwise answers B's NAT
    # from the address of the link toward it, which B's NAT does not take as the answer.
    for link, net in (("lh1", "192.0.2.0/30"), ("lh2", "192.0.2.4/30")):
        routed = subprocess.run(["ip", "-n", test.prefix + "lh", "route", "replace", net, "dev",
                                 test.prefix + link, "src", "198.51.100.1"],
                                capture_output=True, text=True)
        test.assertEqual(routed.returncode, 0, routed.stderr)


class NetworkLabTest(unittest.TestCase):
    def setUp(self):
        build_lab(self, "vw")

    def step(self, name):
        """A subtest for one step; a step whose piece is missing is reported as skipped."""
        return self.subTest(step=name)

    def skipped(self, name):
        if name not in SKIPPED:
            return False
        with self.step(name):
            self.skipTest(SKIPPED[name])
        return True

    def relayed_hello(self, pc, machine, node_id):
        """A client of `pc` on /ws?machine=`machine` once the other node's hello (its node id
        `node_id`) comes through; a socket refused while the path comes up is opened again."""
        deadline = time.monotonic() + 2 * PATIENCE
        while True:
            relayed = Client(pc.namespace, pc.token, f"/ws?machine={machine}")
            self.addCleanup(relayed.close)
            try:
                # The relay's own connect gives up after 40 s.
                _, first = relayed.wait_for(lambda m: m.get("type") in ("hello", "unreachable"), 45)
            except AssertionError as failed:
                first = {"type": "nothing", "how": str(failed), "seen": relayed.messages[-5:]}
            if first["type"] == "hello":
                self.assertEqual(first["hello"]["nodeID"], node_id, first)
                return relayed
            relayed.close()
            if time.monotonic() > deadline:
                self.fail(f"no hello through the relay: {first}")
            time.sleep(0.5)  # the pace of asking again, not a wait for a state

    def agent_on(self, pc):
        """The scripted model in `pc`'s namespace and an agent home whose settings ask before
        every tool call. The project folder."""
        folder, _ = scripted_agent(self, pc.box, {"rules": [
            {"when": "write the note", "tool": "Write",
             "input": {"file_path": os.path.join(os.path.realpath(pc.box.root), "project", "note.txt"),
                       "content": "B의 메모"},
             "final": "the note is written"}], "default": "received"}, inside=pc.inside)
        os.makedirs(os.path.join(pc.box.root, ".claude"), exist_ok=True)
        with open(os.path.join(pc.box.root, ".claude", "settings.json"), "w") as f:
            json.dump({"permissions": {"defaultMode": "default"}}, f)
        return folder

    def write_through(self, client, folder):
        """Through `client`: adds `folder` as a workspace, waits for its agent session to be
        ready, asks it to write a note and allows the Write card. The session's id."""
        client.send({"type": "workspace.add", "path": folder, "title": "project"})

        def hosted(message):
            for workspace in message["state"].get("workspaces") or []:
                for session in workspace.get("sessions") or []:
                    return session
            return None

        _, state = client.wait_for(lambda m: m.get("type") == "state" and hosted(m))
        session = hosted(state)["id"]
        client.send({"type": "focus", "session": session})
        deadline = time.monotonic() + 3 * PATIENCE
        after, ready, sent_at, answered, allowed, chat, listed, lost = 0, False, None, set(), False, [], False, False
        note = os.path.join(folder, "note.txt")
        while not (allowed and os.path.exists(note)):
            try:
                index, message = client.next(after, deadline)
            except AssertionError as failed:
                cards = [(c.get("toolName"), c.get("title")) for m in client.messages if m.get("type") == "session"
                         for c in m["detail"].get("permissions") or []]
                said = [(seg.get("kind"), seg.get("pending"), (seg.get("text") or "")[:80]) for m in client.messages
                        if m.get("type") == "chat" for seg in m.get("segments") or []][-12:]
                errors = [m.get("message") for m in client.messages if m.get("type") == "error"][-3:]
                raise AssertionError(f"{failed}\ncards {cards}\nchat {said}\nerrors {errors}") from None
            after = index + 1
            kind = message.get("type")
            if kind == "state":
                shown = hosted(message) or {}
                ready = shown.get("id") == session and not shown.get("starting") and \
                    (shown.get("display") or {}).get("state") == "idle"
            elif kind == "error":
                sent_at = None  # refused while the agent was not ready: sent again
            elif kind == "chat" and message.get("session", "").upper() == session.upper():
                # A text sent while the offer is up is held and typed once it closes: never
                # sent twice. One typed as the offer came up goes to the offer: the node shows
                # it failed while the input box keeps it and drops it once the box does not,
                # so a text that left the chat without reaching the agent is sent again.
                chat = chat[:max(0, message.get("from") or 0)] + (message.get("segments") or [])
                mine = [seg for seg in chat if seg.get("kind") == "user" and seg.get("text") == "write the note"]
                if sent_at is not None and not allowed:
                    listed = listed or bool(mine)
                    if any(seg.get("pending") == "failed" for seg in mine) or (listed and not mine):
                        sent_at, listed, lost = None, False, True
            elif kind == "session" and message["detail"].get("id") == session:
                for card in message["detail"].get("permissions") or []:
                    if card["id"] in answered:
                        continue
                    answered.add(card["id"])
                    if "auto mode" in (card.get("detail") or ""):
                        # The agent offers once to make auto mode the default (kept manual).
                        decision = {"decision": "answers", "answers": {card["title"]: "No, keep manual mode"}}
                    elif card["toolName"] == "Write":
                        decision, allowed = {"decision": "allow"}, True
                    else:
                        continue
                    client.send({"type": "permission.answer", "session": session, "request": card["id"],
                                 **decision})
            if not allowed and sent_at is None and (ready or lost):
                client.send({"type": "session.send", "session": session, "text": "write the note"})
                sent_at, lost = time.monotonic(), False
        with open(note) as f:
            self.assertEqual(f.read(), "B의 메모")
        return session

    def test_three_pcs_join_work_across_and_stop_their_helpers(self):
        control, a, b = (PC(self, host) for host in ("lh", "a", "b"))

        # a. The control PC, started through its node's command line, makes the invites.
        control.start()
        watching_control = control.client()
        started = control.command("control", "start", "--url", CONTROL_URL)
        self.assertEqual(started.returncode, 0, started.stderr)
        self.assertTrue(started.stdout.startswith("이 기기를 제어 PC로 켰어요: " + CONTROL_URL), started.stdout)
        _, served = watching_control.network(lambda net: (net.get("control") or {}).get("running"))
        self.assertEqual(served["control"]["url"], CONTROL_URL)

        def invite():
            made = control.command("invite")
            self.assertEqual(made.returncode, 0, made.stderr)
            return re.match(r"초대 코드: (varnel1\.\S+)\n", made.stdout).group(1)

        # b. A joins through a client of its own node, B through its command line; each
        # client's network record goes to joined.
        agent_folder = self.agent_on(b)
        a.start()
        b.start()
        watching = {pc.host: pc.client() for pc in (a, b)}
        seen = len(watching["a"].messages)
        watching["a"].send({"type": "net.join", "invite": invite()})
        watching["a"].network(lambda net: net.get("phase") == "starting", after=seen)
        joined_b = b.join(invite())
        self.assertEqual(joined_b.returncode, 0, joined_b.stderr)
        self.assertTrue(joined_b.stdout.startswith("기기 네트워크에 들어왔어요. 이 기기의 네트워크 안 이름: "),
                        joined_b.stdout)
        b_joined_at = time.monotonic()
        ids, names = {}, {}
        for pc in (a, b):
            _, joined = watching[pc.host].network(lambda net: net.get("phase") == "joined")
            self.assertTrue(joined.get("name") and joined.get("id"), joined)
            ids[pc.host], names[pc.host] = joined["id"], joined["name"]
        _, info = http_in(b.namespace, "GET", "/api/info")
        b_node_id = json.loads(info)["nodeID"]

        def machine(record, host):
            return next((m for m in record["machines"] if m["id"] == ids[host]), None)

        # c. A's machines list B, by its name and how A reaches it; a rename on B shows on A.
        with self.step("machines and rename"):
            listed_at, _ = watching["a"].network(lambda net: machine(net, "b") is not None)
            # Polled every 3 s: one round and the query itself.
            self.assertLess(time.monotonic() - b_joined_at, 4.5)
            # Online once A's side of the mesh has a tunnel to B.
            _, listed = watching["a"].network(lambda net: (machine(net, "b") or {}).get("online"),
                                              after=listed_at)
            seen_b = machine(listed, "b")
            # Named by its mesh host name until B's own display name has been asked for.
            self.assertEqual(seen_b.get("hostname"), names["b"], listed)
            self.assertTrue(seen_b["name"], listed)
            # Both NATs masquerade: A reaches B only through the relay.
            self.assertFalse(seen_b["direct"], seen_b)
            renamed = b.command("rename", "연구실", "PC")
            self.assertEqual(renamed.returncode, 0, renamed.stderr)
            # A asks each peer's name at most once a minute.
            watching["a"].network(lambda net: (machine(net, "b") or {}).get("name") == "연구실 PC",
                                  seconds=75)

        # d. A client of A works on B through A's node: B's hello and sessions, an agent
        # session on B whose permission card is answered from A, a file of B's read through A.
        with self.step("another PC through the gateway"):
            relayed = self.relayed_hello(a, ids["b"], b_node_id)
            relayed.wait_for(lambda m: m.get("type") == "state")
            self.write_through(relayed, agent_folder)
            note = urllib.parse.quote(os.path.join(agent_folder, "note.txt"))
            status, body = http_in(a.namespace, "GET", f"/api/files/content?machine={ids['b']}&path={note}",
                                   headers={"Authorization": f"Bearer {a.token}"})
            self.assertEqual((status, body.decode()), (200, "B의 메모"))

        # e. B's node stops: the socket relayed to it ends and A shows B offline; B's node
        # back: a new relayed socket reaches it.
        with self.step("a stopped PC goes offline and comes back"):
            relayed = self.relayed_hello(a, ids["b"], b_node_id)
            seen = len(watching["a"].messages)
            stopped_at = time.monotonic()
            b.stop()
            # Its node's end reaches the client as a reason it can show.
            self.assertIn(CLIENT_RELAY_ENDED, relayed.wait_ended())
            # B's join tells the control server it stops, and members' long polls carry it:
            # offline on A within 6 s of B's SIGTERM.
            watching["a"].network(lambda net: (machine(net, "b") or {}).get("online") is False,
                                  seconds=max(0.0, stopped_at + 6 - time.monotonic()), after=seen)
            b.start()
            watching["b"] = b.client()
            watching["b"].network(lambda net: net.get("phase") == "joined")
            self.relayed_hello(a, ids["b"], b_node_id)

        # f. Leave on B ends its join and takes its membership away.
        with self.step("leave"):
            seen = len(watching["b"].messages)
            watching["b"].send({"type": "net.leave"})
            _, off = watching["b"].network(lambda net: net.get("phase") == "off", after=seen)
            self.assertEqual((off["machines"], off.get("id")), ([], None), off)
            until(lambda: not helpers_of(b.box.data), PATIENCE, "B's join ends on leave")
            self.assertFalse(os.path.exists(os.path.join(b.box.data, "net")))

        with self.step("a join killed with -9 is relaunched after its back-off and joined again"):
            helpers = helpers_of(a.box.data)
            joins = [pid for pid, arguments in helpers.items() if arguments[1:2] == ["join"]]
            self.assertEqual(len(joins), 1, helpers)
            seen = len(watching["a"].messages)
            killed_at = time.clock_gettime(time.CLOCK_BOOTTIME)
            os.kill(joins[0], signal.SIGKILL)
            failed_at, failed = watching["a"].network(lambda net: net.get("phase") == "failed", after=seen)
            self.assertTrue(failed.get("message"), failed)
            _, again = watching["a"].network(lambda net: net.get("phase") == "joined", after=failed_at)
            self.assertEqual(again.get("id"), ids["a"], again)
            relaunched = [pid for pid, arguments in helpers_of(a.box.data).items()
                          if arguments[1:2] == ["join"]]
            self.assertEqual(len(relaunched), 1)
            self.assertNotEqual(relaunched, joins)
            # The first relaunch waits 2 s (the clock ticks of /proc are 10 ms).
            self.assertGreaterEqual(started_at(relaunched[0]) - killed_at, 1.95)

        with self.step("SIGTERM ends every helper child of each node"):
            for pc in (a, control):
                self.assertTrue(helpers_of(pc.box.data), f"{pc.host} runs no helper")
            for pc in (a, b, control):
                pc.stop()

if __name__ == "__main__":
    unittest.main(verbosity=2)
