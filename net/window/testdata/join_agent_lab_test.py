#!/usr/bin/env python3
"""The real agent CLI on PC B, steered from PC A over the device network.

net-lab's two PCs behind their own masquerading NATs and the control PC between them, as
network namespaces (root only; skipped otherwise). The control PC runs `varnel-net control
serve`; A and B each run `varnel-net join`; B runs a real `varnel-node` hosting the real
agent CLI (agent-lab's pinned one) against the scripted model on B's loopback. From A, a
client of A's local window only:
  - pairs with B's node (POST /peer/<B>/api/pair with the code B's node printed),
  - opens B's /ws through /peer/<B>/ws, authenticates, adds a workspace (the node starts
    the CLI in a pseudo terminal), sends a prompt with "session.send",
  - and sees the model's answer come back in the session's chat.

Environment (set by CTest): VARNEL_NET_PROGRAM, VARNEL_NODE_PROGRAM, VARNEL_NET_LAB (topo.sh),
VARNEL_AGENT_LAB_DIR, VARNEL_INSTALL_CLAUDE."""

import base64
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

NET = os.environ.get("VARNEL_NET_PROGRAM", "")
NODE = os.environ.get("VARNEL_NODE_PROGRAM", "")
LAB = os.environ.get("VARNEL_NET_LAB", "")
AGENT_LAB = os.environ.get("VARNEL_AGENT_LAB_DIR", "")
INSTALL = os.environ.get("VARNEL_INSTALL_CLAUDE", "")
API_KEY = "sk-ant-api03-fakefakefakefakefakefakefakefake"
SECRET_A = "secret-of-a-agent-lab"
WAIT = 120  # seconds: the longest any one awaited state may take on a loaded machine


# --- the client on A: a WebSocket through A's local window, standard library only ---------

def http_exchange(window, method, path, body=b""):
    host, port = window.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=30) as s:
        head = (f"{method} {path} HTTP/1.1\r\nHost: {window}\r\nX-Varnel-Mesh: {SECRET_A}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
                "Connection: close\r\n\r\n")
        s.sendall(head.encode() + body)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), rest


class Socket:
    """A WebSocket client: masked text frames out, text frames in (pings answered)."""

    def __init__(self, window, path):
        host, port = window.rsplit(":", 1)
        self.s = socket.create_connection((host, int(port)), timeout=WAIT)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall((f"GET {path} HTTP/1.1\r\nHost: {window}\r\nX-Varnel-Mesh: {SECRET_A}\r\n"
                        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                        f"Sec-WebSocket-Key: {key}\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self.s.recv(65536)
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            raise AssertionError("no upgrade: " + head.decode(errors="replace"))

    def send(self, message, opcode=1):
        payload = json.dumps(message).encode() if opcode == 1 else message
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
        else:
            head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
        self.s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _take(self, n):
        while len(self.buffer) < n:
            chunk = self.s.recv(65536)
            if not chunk:
                raise AssertionError("the WebSocket closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def receive(self):
        message = b""
        kind = None
        while True:
            first, second = self._take(2)
            n = second & 0x7F
            if n == 126:
                n = int.from_bytes(self._take(2), "big")
            elif n == 127:
                n = int.from_bytes(self._take(8), "big")
            payload = self._take(n)
            opcode = first & 0x0F
            if opcode == 9:
                self.send(payload, opcode=10)
                continue
            if opcode == 8:
                raise AssertionError("the WebSocket closed")
            message += payload
            kind = kind or opcode
            if first & 0x80:
                if kind == 2:  # a terminal's output
                    return {"type": "terminal.bytes", "data": base64.b64encode(message).decode()}
                return json.loads(message)


def steer(window, peer, code):
    """Runs inside A's namespace; prints one JSON line with what it saw."""
    status, body = http_exchange(window, "POST", f"/peer/{peer}/api/pair",
                                 json.dumps({"code": code, "name": "pc-a"}).encode())
    if status != 200:
        print(json.dumps({"failed": f"pairing answered {status}: {body[:200]!r}"}))
        return
    token = json.loads(body)["token"]
    ws = Socket(window, f"/peer/{peer}/ws")
    ws.send({"type": "auth", "token": token})
    folder = os.environ["AGENT_FOLDER"]
    ws.send({"type": "workspace.add", "path": folder, "title": "project"})
    deadline = time.monotonic() + WAIT
    session = None
    seen = []
    sent = False
    ws.s.settimeout(2)
    last_state = None
    ready = False
    errors = []
    sent_at = 0.0
    screen = ""
    while time.monotonic() < deadline:
        try:
            message = ws.receive()
        except TimeoutError:
            continue
        kind = message.get("type")
        seen.append(kind)
        if kind == "state":
            last_state = message.get("state")
            for workspace in (last_state or {}).get("workspaces") or []:
                for hosted in workspace.get("sessions") or []:
                    if session is None:
                        session = hosted["id"]
                        ws.send({"type": "focus", "session": session})
                        ws.send({"type": "terminal.attach", "session": session})
                    if hosted["id"] == session:
                        ready = not hosted.get("starting") and \
                            (hosted.get("display") or {}).get("state") == "idle"
        if kind and kind.startswith("terminal") and isinstance(message.get("data"), str):
            try:
                screen += base64.b64decode(message["data"]).decode(errors="replace")
            except ValueError:
                pass
        if kind == "error":
            errors.append(json.dumps(message, ensure_ascii=False)[:300])
            sent = False  # refused (the CLI not ready yet): sent again below
        # Sent once the CLI is up; again after a refusal, at most every 3 s.
        if session is not None and ready and not sent and time.monotonic() - sent_at > 3:
            ws.send({"type": "session.send", "session": session, "text": "ping from pc-a"})
            sent, sent_at = True, time.monotonic()
        if "pong from the model on pc-b" in json.dumps(message, ensure_ascii=False):
            print(json.dumps({"answered": True, "session": session}))
            return
    print(json.dumps({"failed": "no answer in the chat", "session": session,
                      "seen": sorted(set(k for k in seen if k)), "errors": errors[-3:],
                      "state": json.dumps(last_state, ensure_ascii=False)[:600],
                      "screen": re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07", "",
                                       screen)[-2500:]}))


# --- the lab ------------------------------------------------------------------------------

class Line:
    """A child whose standard output lines are read as they come."""

    def __init__(self, command, env=None, log=None):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=log or subprocess.DEVNULL, env=env)
        self.seen = []

    def event(self, name, seconds):
        deadline = time.monotonic() + seconds
        os.set_blocking(self.process.stdout.fileno(), False)
        pending = b""
        while time.monotonic() < deadline:
            chunk = self.process.stdout.read()
            if chunk:
                pending += chunk
            while b"\n" in pending:
                line, _, pending = pending.partition(b"\n")
                self.seen.append(line.decode(errors="replace"))
                try:
                    record = json.loads(line)
                except ValueError:
                    continue
                if record.get("event") == name:
                    return record
            if self.process.poll() is not None and not chunk:
                return None
            time.sleep(0.05)
        return None

    def end(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                return self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
        return self.process.wait()


class JoinAgentLab(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root for network namespaces and TUN devices")
        for program in (NET, NODE):
            if not os.access(program, os.X_OK):
                self.skipTest(f"{program or 'a program'} is not built in this preset")
        installed = subprocess.run([INSTALL], capture_output=True, text=True, timeout=900)
        if installed.returncode != 0:
            self.skipTest("the agent CLI cannot be installed here: " + installed.stderr[-300:])
        self.claude = installed.stdout.strip().splitlines()[-1]
        self.prefix = f"vg{os.getpid() % 100000}"
        up = subprocess.run(["bash", LAB, "up", self.prefix], capture_output=True, text=True)
        self.addCleanup(subprocess.run, ["bash", LAB, "down", self.prefix], capture_output=True)
        if up.returncode != 0:
            self.skipTest("network namespaces cannot be made here: " + up.stderr)
        self.root = tempfile.mkdtemp(prefix="varnel-join-agent-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def inside(self, host, command):
        return ["ip", "netns", "exec", self.prefix + host, *command]

    def start(self, host, command, env=None, log=None):
        child = Line(self.inside(host, command), env, log)
        self.addCleanup(child.end)
        return child

    def test_agent_on_b_is_steered_from_a_through_its_window(self):
        control = os.path.join(self.root, "control")
        server = self.start("lh", [NET, "control", "serve", "--dir=" + control,
                                   "--url=http://198.51.100.1:8443", "--listen=:8443",
                                   "--stun=198.51.100.1:4242", "--json", "--parent-stdin"])
        self.assertIsNotNone(server.event("ready", 40), server.seen)

        def invite():
            ran = subprocess.run(self.inside("lh", [NET, "control", "invite", "--dir=" + control,
                                                    "--json"]), capture_output=True, text=True)
            return json.loads(ran.stdout)["code"]

        # B: the scripted model and the node on B's loopback, in a home of their own.
        home = os.path.join(self.root, "home-b")
        folder = os.path.join(home, "project")
        os.makedirs(folder)
        with open(os.path.join(home, "rules.json"), "w") as f:
            json.dump({"rules": [{"when": "ping from pc-a", "text": "pong from the model on pc-b"}],
                       "default": "received"}, f)
        model_log = os.path.join(self.root, "model.log")
        model = self.start("b", ["python3", os.path.join(AGENT_LAB, "fake-model.py"), "--port", "0",
                                 "--rules", os.path.join(home, "rules.json"), "--log", model_log])
        port = int(model.process.stdout.readline())
        with open(os.path.join(home, ".claude.json"), "w") as f:
            json.dump({"hasCompletedOnboarding": True, "theme": "dark", "numStartups": 5,
                       "customApiKeyResponses": {"approved": [API_KEY[-20:]], "rejected": []},
                       "projects": {folder: {"hasTrustDialogAccepted": True}}}, f)
        env = dict(os.environ, HOME=home, VARNEL_NODE_DIR=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_STATE_HOME=os.path.join(home, "state"), XDG_RUNTIME_DIR=home,
                   VARNEL_CLAUDE_PATH=self.claude, ANTHROPIC_API_KEY=API_KEY,
                   ANTHROPIC_BASE_URL=f"http://127.0.0.1:{port}",
                   CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC="1")
        env.pop("CLAUDE_CODE_OAUTH_TOKEN", None)
        node_log = open(os.path.join(self.root, "node-b.log"), "w+")
        self.addCleanup(node_log.close)
        self.start("b", [NODE, "run", "--port", "7780"], env=env, log=node_log)
        code = None
        deadline = time.monotonic() + 60
        while code is None and time.monotonic() < deadline:
            node_log.flush()
            with open(node_log.name) as f:
                found = re.search(r"이 코드를 입력하세요: (\d{6})", f.read())
            code = found.group(1) if found else None
            time.sleep(0.1)
        self.assertIsNotNone(code, "B's node printed no pairing code")

        pcs = {}
        for host, secret in (("a", SECRET_A), ("b", "secret-of-b-agent-lab")):
            pcs[host] = self.start(host, ["env", "VARNEL_MESH_SECRET=" + secret, NET, "join",
                                          "--dir=" + os.path.join(self.root, "pc-" + host),
                                          "--name=pc-" + host, "--invite=" + invite(), "--json",
                                          "--parent-stdin"])
        ready = {host: pc.event("ready", 90) for host, pc in pcs.items()}
        for host, pc in pcs.items():
            self.assertIsNotNone(ready[host], pc.seen)

        # A's side: a client of A's local window only.
        steered = None
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            ran = subprocess.run(
                self.inside("a", ["python3", os.path.abspath(__file__), "--steer",
                                  ready["a"]["local"], ready["b"]["id"], code]),
                capture_output=True, text=True, timeout=WAIT + 30,
                env=dict(os.environ, AGENT_FOLDER=folder))
            lines = [line for line in ran.stdout.splitlines() if line.startswith("{")]
            steered = json.loads(lines[-1]) if lines else {"failed": ran.stderr[-500:]}
            # The mesh path may take a few seconds to come up through the relay.
            if steered.get("answered") or "pairing answered" not in steered.get("failed", ""):
                break
            time.sleep(1)
        node_log.flush()
        with open(node_log.name) as f:
            tail = f.read()[-3000:]
        asked = open(model_log).read()[-1500:] if os.path.exists(model_log) else "(no request)"
        self.assertTrue(steered and steered.get("answered"), f"{steered}\n{tail}\nmodel: {asked}")
        for pc in pcs.values():
            self.assertEqual(pc.end(), 0)


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--steer":
        steer(*sys.argv[2:])
    else:
        unittest.main()
