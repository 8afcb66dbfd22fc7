#!/usr/bin/env python3
"""Sharing between two accounts' PCs through the real relay, in network namespaces
(../shared/net-lab/topo.sh, root only; skipped otherwise). On the "internet" host: the real
`varnel-net control serve` (with its management API), `varnel-net relay serve` with the hosted
service's stand-in's key as its service key, and the stand-in itself (tests/hosted), which
mints invites through that API and signs node certificates and share passes with its key. A is
the owner's PC (account Kim), B the guest's (account Lee); each is a real `varnel-node run`
whose own `join` runs the mesh node, the relay agent and the share client, told where the relay
is by VARNEL_RELAY_URL / VARNEL_RELAY_SERVICE_KEY. Each namespace reaches the stand-in and the
relay on its own loopback (a forwarder), as a PC reaches the hosted service.

What is checked: the owner adds Lee to two sessions from a client of A's node (the stand-in's
guest rows follow from A's lists; a third session stays Kim's alone); B's node lists both online through its real share client and
opens the first through `/peer/<A>/ws`: a guest hello naming Lee and Kim, a state with the two
shared sessions only; the guest's `session.send` reaches A's real agent CLI (scripted model) and
A's chat names the guest; Lee leaves the second session from B (gone from B's list and from A's
list at the service); after A's restart its chat still names the guest and its start has
dropped the left share; Lee's browser on B (headless Chromium, the test's own page speaking the
channel with a pass the service issued for the page's key) gets a guest hello and the shared
session alone, and its text too reaches A's agent under Lee's name; the owner removes Lee from
the last session and both of Lee's sockets get "shareEnded" and "unauthorized" "공유받은 세션이
없어요" and end within a second."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest
import urllib.parse
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from account_lab_test import MANAGE_PORT, Forwarder, exchange, lab_folder, made_in, process_in  # noqa: E402
from account_lab_test import serve_control  # noqa: E402
from guest_share_lab_test import ChatView  # noqa: E402
from network_lab_test import NET, PATIENCE, PC, Client, build_lab, http_in, until  # noqa: E402
from node_program_test import BUILD, scripted_agent  # noqa: E402
from relay_channel_test import key_pair, serve_relay_page  # noqa: E402
from screen_node_test import Reports  # noqa: E402

STANDIN = os.path.join(HERE, "..", "hosted", "hosted_standin.py")
RELAY_STANDIN = os.path.join(BUILD, "tests", "e2e", "relay_standin")
CONTROL_URL = "http://198.51.100.1:8443"
RELAY_PORT = 8490  # the relay, on the internet host's loopback and, forwarded, on each PC's
KEY = "standin-publishable-key"
OWNER, GUEST = "kim@example.com", "lee@example.com"
GUEST_NAME = "이 손님"
NO_SHARES = "공유받은 세션이 없어요"


def heard(view, text):
    return any(text in s.get("text", "") for s in view.segments)


class ShareRelayLabTest(unittest.TestCase):
    def setUp(self):
        build_lab(self, "sr")
        self.assertTrue(os.access(RELAY_STANDIN, os.X_OK), f"{RELAY_STANDIN} is not built")
        self.lh = self.prefix + "lh"
        folder = lab_folder(self, "share")
        token_file = os.path.join(folder, "manage.token")
        self.manage_token = "0123456789abcdef0123456789abcdef-share"
        with open(token_file, "w") as f:
            f.write(self.manage_token + "\n")
        self.seed = seed = os.urandom(32).hex()
        made = subprocess.run([RELAY_STANDIN, "service-key", "--seed=" + seed], capture_output=True, text=True,
                              timeout=PATIENCE)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.service_key = made.stdout.strip()

        self.server = serve_control(self, self.lh, folder, token_file, "198.51.100.1:4243")
        self.relay_log = os.path.join(folder, "relay.log")
        with open(self.relay_log, "w") as log:
            self.process([NET, "relay", "serve", "--listen", f"127.0.0.1:{RELAY_PORT}", "--service-key",
                          self.service_key], stdout=subprocess.DEVNULL, stderr=log)
        until(lambda: "중계기를 켰어요" in self.relay_said(), PATIENCE, "the relay's start")
        self.standin = self.process(
            [sys.executable, STANDIN, "--manage", f"http://127.0.0.1:{MANAGE_PORT}", "--manage-secret-file",
             token_file, "--relay-standin", RELAY_STANDIN, "--relay-seed", seed])
        self.service_port = int(self.standin.stdout.readline())
        self.origin = f"http://127.0.0.1:{self.service_port}"

    def process(self, command, **how):
        return process_in(self, self.lh, command, **how)

    def relay_said(self):
        with open(self.relay_log, errors="replace") as f:
            return f.read()

    def control(self, name, body):
        status, answer = exchange(self.lh, self.service_port, "POST", "/_standin/" + name, body)
        self.assertEqual(status, 200, answer)
        return answer

    def app(self, email, method, path, body=None):
        access = self.control("session", {"email": email})["access_token"]
        return exchange(self.lh, self.service_port, method, path, body, {"Authorization": "Bearer " + access})

    def pc(self, host, name):
        """A PC whose node reaches the stand-in and the relay on its own loopback."""
        pc = PC(self, host)
        for port in (self.service_port, RELAY_PORT):
            forwarder = Forwarder(pc.namespace, self.lh, port)
            self.addCleanup(forwarder.close)
        pc.box.env.update({"VARNEL_SERVICE_URL": self.origin, "VARNEL_SUPABASE_URL": self.origin,
                           "VARNEL_SUPABASE_PUBLISHABLE_KEY": KEY,
                           "VARNEL_RELAY_URL": f"ws://127.0.0.1:{RELAY_PORT}/node",
                           "VARNEL_RELAY_SERVICE_KEY": self.service_key})
        pc.id = str(uuid.uuid4()).upper()
        os.makedirs(pc.box.data, exist_ok=True)
        with open(os.path.join(pc.box.data, "node.json"), "w") as f:
            json.dump({"id": pc.id, "name": name}, f)
        return pc

    def sign_in(self, pc, email, network, web):
        """The account's sign-in through the node's admin login route, as the desktop app gives
        it: the service's connect answer (with a node certificate for this PC's relay key when
        `web`) and a sign-in to remember."""
        body = {"device": pc.host}
        if web:
            key_file = os.path.join(pc.box.data, "relay.key")
            until(lambda: os.path.exists(key_file), PATIENCE, "the node's relay key")
            made = subprocess.run([NET, "relay", "key", "--file", key_file, "--json"], capture_output=True,
                                  text=True, timeout=PATIENCE)
            self.assertEqual(made.returncode, 0, made.stderr)
            body.update(key=json.loads(made.stdout)["public"], node=pc.id, os="Linux")
        status, connected = self.app(email, "POST", "/api/app/connect", body)
        self.assertEqual(status, 200, connected)
        self.assertEqual("web" in connected, web, connected)
        refresh = self.control("session", {"email": email})["refresh_token"]
        login = {"account": email, "invite": connected["invite"], "network": network,
                 "session": {"service": self.origin, "supabase": self.origin, "key": KEY, "refresh": refresh}}
        if web:
            login["web"] = connected["web"]
        with open(os.path.join(pc.box.data, "admin.secret")) as f:
            secret = f.read().strip()
        status, answer = http_in(pc.namespace, "POST", "/api/admin/net/login", json.dumps(login).encode(),
                                 {"X-Varnel-Admin": secret, "Content-Type": "application/json"})
        self.assertEqual(status, 200, answer)

    def open_shared(self, b, node, lee):
        """A client of B's node on the owner's node through B's share client, once A is back at
        the relay: the socket and the first state it got, after a guest hello naming Lee."""
        deadline = time.monotonic() + PATIENCE
        while True:
            relayed = Client(b.namespace, b.token, "/ws?machine=" + node)
            self.addCleanup(relayed.close)
            _, first = relayed.wait_for(lambda m: m.get("type") in ("hello", "unreachable"))
            if first["type"] == "hello":
                break
            relayed.close()
            self.assertLess(time.monotonic(), deadline, first)
            time.sleep(0.5)  # the pace of asking again while A's relay agent comes back
        hello = first["hello"]
        self.assertEqual(hello.get("guest"), {"account": lee["id"].lower(), "name": GUEST_NAME,
                                              "owner": hello["guest"]["owner"]}, hello)
        self.assertTrue(hello["guest"]["owner"], hello)
        self.assertEqual((hello.get("home", ""), hello.get("roots", [])), ("", []), hello)
        _, state = relayed.wait_for(lambda m: m.get("type") == "state")
        return relayed, state["state"]

    def browser_guest(self, b, owner_id, session, text):
        """Headless Chromium on B as Lee's browser: the test's page (testdata/relay_client.html)
        speaks the channel itself with a pass the service issued for the page's own key, logs
        in on A's /ws with nothing but that pass, focuses `session` and types `text`, then
        reads until the channel ends. The reports' port on B."""
        self.assertIsNotNone(shutil.which("chromium"), "chromium is installed by scripts/install-deps.sh")
        owner_public, owner_key = key_pair()
        made = subprocess.run([RELAY_STANDIN, "issue", "--seed=" + self.seed, "--typ=browser", "--sub=" + owner_id,
                               "--email=" + OWNER, "--key=" + owner_public, f"--exp={int(time.time()) + 3600}"],
                              capture_output=True, text=True, timeout=PATIENCE)
        self.assertEqual(made.returncode, 0, made.stderr)
        guest_public, guest_key = key_pair()
        status, passes = self.app(GUEST, "POST", "/api/app/shares/pass", {"key": guest_public})
        self.assertEqual((status, len(passes["passes"])), (200, 1), passes)
        reports = made_in(b.namespace, Reports)
        self.addCleanup(reports.close)
        serve_relay_page(b.box.web)
        steps = [["guest", "guest", {"kind": "ws", "path": "/ws"},
                  [{"type": "auth", "token": ""}, {"type": "focus", "session": session},
                   {"type": "session.send", "session": session, "text": text}], 99]]
        address = "http://127.0.0.1:7780/relay.html#" + urllib.parse.urlencode({
            "report": reports.port, "relay": RELAY_PORT, "steps": json.dumps(steps),
            "ownerCert": made.stdout.strip(), "ownerKey": json.dumps(owner_key),
            "guestCert": passes["passes"][0]["cert"], "guestKey": json.dumps(guest_key)})
        browser = subprocess.Popen(
            b.inside([shutil.which("chromium"), "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                      "--disable-background-networking", "--disable-component-update", "--disable-sync",
                      f"--user-data-dir={b.box.root}/chromium", address]),
            env={k: v for k, v in os.environ.items() if k != "DISPLAY"}, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(browser.wait)
        self.addCleanup(os.killpg, browser.pid, signal.SIGKILL)
        return reports

    @staticmethod
    def sessions(state):
        return [s["id"] for w in state.get("workspaces") or [] for s in w.get("sessions") or []]

    def test_a_guest_on_its_own_pc_reaches_the_shared_sessions_through_the_relay(self):
        started = time.monotonic()
        kim = self.control("account", {"email": OWNER, "network": "kim-net", "name": "Kim"})
        lee = self.control("account", {"email": GUEST, "network": "lee-net", "name": GUEST_NAME})
        a, b = self.pc("a", "kim-desk"), self.pc("b", "lee-laptop")
        folder, _ = scripted_agent(self, a.box, {"rules": [{"when": "guest says", "text": "Guest heard."}],
                                                 "default": "ok"}, folder_name="shared", inside=a.inside)
        second, private = (os.path.realpath(os.path.join(a.box.root, name)) for name in ("second", "private"))
        with open(os.path.join(a.box.root, ".claude.json")) as f:
            home = json.load(f)
        for path in (second, private):
            os.makedirs(path)
            home["projects"][path] = {"hasTrustDialogAccepted": True}
        with open(os.path.join(a.box.root, ".claude.json"), "w") as f:
            json.dump(home, f)
        a.start()
        b.start("--web", b.box.web)
        owner = a.client()
        self.sign_in(a, OWNER, "kim-net", web=True)
        self.sign_in(b, GUEST, "lee-net", web=False)
        for pc in (a, b):
            pc.client().network(lambda net: net.get("phase") == "joined", seconds=2 * PATIENCE)
        # A's relay agent is attached with the certificate the service signed for it.
        until(lambda: f"({a.id})" in self.relay_said(), PATIENCE, "A at the relay")

        owner.send({"type": "workspace.add", "path": folder, "title": "shared"})
        owner.send({"type": "workspace.add", "path": second, "title": "second"})
        owner.send({"type": "workspace.add", "path": private, "title": "private"})
        _, state = owner.wait_for(lambda m: m.get("type") == "state" and len(self.sessions(m["state"])) == 3)
        by_folder = {w["folderPath"]: w["sessions"][0]["id"] for w in state["state"]["workspaces"]}
        shared, other = by_folder[folder], by_folder[second]
        for session in (shared, other):
            seen = len(owner.messages)
            owner.send({"type": "share.add", "session": session, "email": GUEST, "role": "write"})
            _, result = owner.wait_for(lambda m: m.get("type") == "shareResult", after=seen)
            self.assertTrue(result["ok"], result)
        rows = exchange(self.lh, self.service_port, "GET", "/_standin/received")[1]
        self.assertEqual(sorted((r["guest"], r["session"]) for r in rows),
                         sorted((GUEST, s.lower()) for s in (shared, other)))

        # B's node lists both online through its own share client.
        guest_side = b.client()

        def listed(message, count):
            received = (message.get("state") or {}).get("received") if message.get("type") == "state" else None
            return received is not None and len(received) == count and all(r.get("online") for r in received)

        _, state = guest_side.wait_for(lambda m: listed(m, 2), seconds=2 * PATIENCE)
        rows = state["state"]["received"]
        self.assertEqual({(r["owner"], r["node"].lower(), r["role"]) for r in rows}, {("Kim", a.id.lower(), "write")})
        node = rows[0]["node"]
        self.assertNotIn("이 빌드에는 중계기가 없어요", b.log())

        # Opened through B's node: /peer/<A>/ws, the relay and A's relay agent to A's /ws.
        relayed, state = self.open_shared(b, node, lee)
        self.assertEqual(sorted(self.sessions(state)), sorted([shared, other]))
        self.assertNotIn(private, json.dumps(state))

        view = ChatView(shared)
        owner.send({"type": "focus", "session": shared})
        relayed.send({"type": "focus", "session": shared})
        relayed.send({"type": "session.send", "session": shared, "text": "guest says hello"})
        owner.wait_for(lambda m: view.take(m).user("guest says hello") and heard(view, "Guest heard."),
                       seconds=2 * PATIENCE)
        self.assertEqual(view.user("guest says hello").get("sender"), GUEST_NAME)
        relayed.close()

        # Lee leaves the second session from B: gone from B's list and from Kim's at the service.
        seen = len(guest_side.messages)
        guest_side.send({"type": "share.leave", "session": other})
        guest_side.wait_for(lambda m: m.get("type") == "state" and len(m["state"].get("received") or []) == 1,
                            after=seen)
        lists = exchange(self.lh, self.service_port, "GET", "/_standin/shares")[1]
        self.assertEqual([held["shares"] for key, held in lists.items() if key.endswith(other.lower())], [[]])

        # A's restart: its chat still names the guest, and its start learns of the leave.
        a.stop()
        a.start()
        owner = a.client()
        view = ChatView(shared)
        owner.send({"type": "focus", "session": shared})
        owner.wait_for(lambda m: view.take(m).user("guest says hello"))
        self.assertEqual(view.user("guest says hello").get("sender"), GUEST_NAME)

        def book():
            try:
                with open(os.path.join(a.box.data, "shares.json")) as f:
                    return sorted(json.load(f).get("sessions") or {})
            except (OSError, ValueError):
                return None
        until(lambda: book() == [shared.upper()], PATIENCE, "A's book without the left share")

        # Lee's browser on B, with a pass of its own: its text reaches A's agent under Lee's name.
        relayed, state = self.open_shared(b, node, lee)
        self.assertEqual(self.sessions(state), [shared])
        reports = self.browser_guest(b, kim["id"], shared, "guest says from the browser")
        owner.wait_for(lambda m: view.take(m).user("guest says from the browser") and sum(
            "Guest heard." in s.get("text", "") for s in view.segments) >= 2, seconds=2 * PATIENCE)
        self.assertEqual(view.user("guest says from the browser").get("sender"), GUEST_NAME)

        # Kim removes Lee from the last session: both of Lee's sockets are told and end within a second.
        seen = len(relayed.messages)
        owner.send({"type": "share.remove", "session": shared, "account": lee["id"]})
        removed = time.monotonic()
        ended = relayed.wait_ended()
        self.assertLess(time.monotonic() - removed, 1.0, ended)
        told = [m for m in relayed.messages[seen:] if m.get("type") in ("shareEnded", "unauthorized")]
        self.assertEqual(told, [{"type": "shareEnded", "session": shared, "reason": "removed"},
                                {"type": "unauthorized", "reason": NO_SHARES}])
        until(lambda: reports.find(lambda r: r.get("step") == "guest"), 10, "the browser's channel end")
        self.assertLess(time.monotonic() - removed, 1.5)  # the report itself travels after the end
        result = json.loads(reports.find(lambda r: r.get("step") == "guest")["value"])
        self.assertNotIn("error", result, result)
        messages = [json.loads(m["text"]) for m in result["messages"]]
        kinds = [m["type"] for m in messages]
        self.assertEqual(kinds[:2], ["hello", "state"], kinds)
        self.assertEqual(messages[0]["hello"]["guest"]["account"], lee["id"].lower())
        for message in messages:
            if message["type"] == "state":
                self.assertEqual(self.sessions(message["state"]), [shared])
        self.assertEqual(messages[-2:], [{"type": "shareEnded", "session": shared, "reason": "removed"},
                                         {"type": "unauthorized", "reason": NO_SHARES}], kinds)
        until(lambda: book() == [], PATIENCE, "A's book empty")
        for pc in (a, b):
            pc.stop()
        print(f"share relay lab: {time.monotonic() - started:.0f} s", file=sys.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
