#!/usr/bin/env python3
"""The hosted account on two real `varnel-node run`s in network namespaces (../shared/net-lab/
topo.sh, root only; skipped otherwise): PCs A and B behind their NATs, and on the "internet"
host between them a real `varnel-net control serve` with its management API and the hosted
service's stand-in (tests/hosted), which mints each connect answer's invite through that API.
Each node reaches the stand-in at its own loopback (the sign-in's addresses must be https or
loopback http): a forwarder in the node's namespace carries the connection to the stand-in.

What is checked: A signs in with `varnel-node login` and a connect code on its standard input
(its one-time sign-in code verified, the invite in it joining the account's network), B with
POST /api/admin/net/login and a sign-in of its own; each network record shows the account,
remembered, neither node's log holds a secret, A's machines list B; B, deleted on the control
server through its management API and restarted, has its join refused twice and then rejoins on
its remembered sign-in by itself, as a new member that A lists online; B's logout from a client
leaves the network, ends its session at the sign-in service and removes both account files."""

import base64
import http.client
import json
import os
import socket
import subprocess
import sys
import threading
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from network_lab_test import NET, NODE, PC, PATIENCE, build_lab, http_in, socket_in, until  # noqa: E402
from network_lab_test import _libc, _CLONE_NEWNET, _namespace_lock  # noqa: E402

STANDIN = os.path.join(HERE, "..", "hosted", "hosted_standin.py")
CONTROL_URL = "http://198.51.100.1:8443"
MANAGE_PORT = 9443  # the management API, on the internet host's loopback
EMAIL = "kim@example.com"
NETWORK = "kim-net"
KEY = "standin-publishable-key"


def made_in(namespace, make):
    """make()'s result with this thread in `namespace` meanwhile: the sockets it opens (and the
    threads it starts) belong there."""
    with _namespace_lock:
        home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        there = os.open(f"/run/netns/{namespace}", os.O_RDONLY)
        try:
            if _libc.setns(there, _CLONE_NEWNET) != 0:
                raise OSError("setns into " + namespace)
            try:
                return make()
            finally:
                if _libc.setns(home, _CLONE_NEWNET) != 0:
                    os.abort()
        finally:
            os.close(home)
            os.close(there)


def listener_in(namespace, port):
    """A TCP socket listening on 127.0.0.1:port inside `namespace`."""
    made = made_in(namespace, socket.socket)
    made.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    made.bind(("127.0.0.1", port))
    made.listen(16)
    return made


def lab_folder(test, name):
    """A new folder for the lab's own files (/tmp/varnel-NAME-lab-PID), removed at the test's end."""
    folder = os.path.join("/tmp", f"varnel-{name}-lab-{os.getpid()}")
    subprocess.run(["rm", "-rf", folder])
    os.makedirs(folder)
    test.addCleanup(subprocess.run, ["rm", "-rf", folder])
    return folder


def process_in(test, namespace, command, **how):
    """`command` started in `namespace` (its stdout a pipe unless `how` says otherwise), ended at
    the test's end: its stdin closed, then terminated, waited for."""
    how.setdefault("stdout", subprocess.PIPE)
    made = subprocess.Popen(["ip", "netns", "exec", namespace, *command], text=True, **how)

    def end():
        if made.poll() is None:
            if made.stdin:
                made.stdin.close()
            made.terminate()
        made.wait(PATIENCE)
        if made.stdout:
            made.stdout.close()
    test.addCleanup(end)
    return made


def serve_control(test, namespace, folder, token_file, stun):
    """The control server of the device network in `namespace` (its files in `folder`), with its
    management API on that namespace's loopback (MANAGE_PORT, the token in `token_file`),
    once it says it is ready."""
    server = process_in(test, namespace, [
        NET, "control", "serve", "--dir=" + os.path.join(folder, "control"), "--url=" + CONTROL_URL,
        "--listen=:8443", "--stun=" + stun, f"--manage-listen=127.0.0.1:{MANAGE_PORT}",
        "--manage-token-file=" + token_file, "--json", "--parent-stdin"], stdin=subprocess.PIPE)
    said = []
    while True:
        line = server.stdout.readline()
        test.assertTrue(line, f"the control server ended: {said}")
        said.append(line)
        try:
            if json.loads(line).get("event") == "ready":
                return server
        except ValueError:
            pass


class Forwarder:
    """Connections to 127.0.0.1:port in `namespace` carried to 127.0.0.1:port in `target`."""

    def __init__(self, namespace, target, port):
        self.target, self.port = target, port
        self.listening = listener_in(namespace, port)
        self.open = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                near, _ = self.listening.accept()
            except OSError:
                return
            try:
                far = socket_in(self.target, self.port, timeout=PATIENCE)
            except OSError:
                near.close()
                continue
            self.open += [near, far]
            for a, b in ((near, far), (far, near)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        # A close alone does not wake the accept that waits on it.
        try:
            self.listening.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listening.close()
        for s in self.open:
            try:
                s.close()
            except OSError:
                pass
        self.thread.join(PATIENCE)


def exchange(namespace, port, method, path, body=None, headers=None):
    """(status, parsed JSON or text) of one request to 127.0.0.1:port in `namespace`."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
    connection.sock = socket_in(namespace, port)
    try:
        data = json.dumps(body).encode() if body is not None else None
        connection.request(method, path, body=data, headers={"Content-Type": "application/json", **(headers or {})})
        answer = connection.getresponse()
        text = answer.read()
        try:
            return answer.status, json.loads(text or b"null")
        except ValueError:
            return answer.status, text.decode(errors="replace")
    finally:
        connection.close()


def connect_code(**pairs):
    query = "&".join(f"{k}={urllib.parse.quote(v, safe='')}" for k, v in pairs.items())
    return "VC1." + base64.urlsafe_b64encode(query.encode()).rstrip(b"=").decode()


class AccountLabTest(unittest.TestCase):
    def setUp(self):
        build_lab(self, "ac")
        self.lh = self.prefix + "lh"
        folder = lab_folder(self, "account")
        token_file = os.path.join(folder, "manage.token")
        with open(token_file, "w") as f:
            f.write("0123456789abcdef0123456789abcdef-lab\n")
        self.manage_token = "0123456789abcdef0123456789abcdef-lab"

        # The control server, with its management API on the internet host's loopback.
        self.server = serve_control(self, self.lh, folder, token_file, "198.51.100.1:4242")

        # The hosted service's stand-in beside it, minting invites through that API.
        self.standin = process_in(self, self.lh, [sys.executable, STANDIN, "--manage", f"http://127.0.0.1:{MANAGE_PORT}",
                                                  "--manage-secret-file", token_file])
        self.service_port = int(self.standin.stdout.readline())
        self.origin = f"http://127.0.0.1:{self.service_port}"

    def control(self, name, body):
        status, answer = exchange(self.lh, self.service_port, "POST", "/_standin/" + name, body)
        self.assertEqual(status, 200, answer)
        return answer

    def stats(self):
        return exchange(self.lh, self.service_port, "GET", "/_standin/stats")[1]

    def reach_service(self, pc):
        forwarder = Forwarder(pc.namespace, self.lh, self.service_port)
        self.addCleanup(forwarder.close)

    def deleted_pc_rejoins(self, a, b, old_id, watching):
        """B deleted through the control server's management API while it runs: after a restart
        its join on the saved state is refused twice, and then, with no client asking, the node
        signs in again with the remembered sign-in and joins as a new member that A lists online.
        Returns B's new id."""
        status, answer = exchange(self.lh, MANAGE_PORT, "DELETE", f"/users/{NETWORK}/nodes/{old_id}",
                                  headers={"Authorization": "Bearer " + self.manage_token})
        self.assertEqual(status, 200, answer)
        connects = self.stats().get("connects", 0)
        b.stop()
        b.start()
        watching["b"] = b.client()

        def refused(lines):
            """Where B's log says a join exited on the server's refusal of this PC."""
            return [i for i, line in enumerate(lines)
                    if "기기 네트워크 도우미(join)가 끝났어요" in line and "등록되지 않은 기기예요" in line]

        until(lambda: len(refused(b.log().splitlines())) >= 2, PATIENCE, "two refused joins of the deleted B")
        # Right after the second refusal, not 600 s later: a node restart forgets when it
        # last rejoined.
        rejoining = "저장된 상태로 기기 네트워크에 붙지 못해 기억한 로그인으로 다시 합류해요"
        until(lambda: rejoining in b.log(), PATIENCE, "B's rejoin")
        until(lambda: self.stats().get("connects", 0) == connects + 1, PATIENCE, "B's connect at the service")
        _, joined = watching["b"].network(
            lambda net: net.get("phase") == "joined" and net.get("id") not in (None, old_id)
            and net.get("account") == {"email": EMAIL, "remembered": True})
        until(lambda: "기억한 로그인으로 기기 네트워크에 다시 들어갔어요" in b.log(), PATIENCE, "B's rejoin done")
        # B's status as its own admin route (what its command line reads) gives it.
        with open(os.path.join(b.box.data, "admin.secret")) as f:
            secret = f.read().strip()
        status, answer = http_in(b.namespace, "GET", "/api/admin/net", None, {"X-Varnel-Admin": secret})
        self.assertEqual(status, 200, answer)
        record = json.loads(answer)
        self.assertEqual((record["phase"], record["id"], record["account"]),
                         ("joined", joined["id"], {"email": EMAIL, "remembered": True}), record)
        lines = b.log().splitlines()
        at = [i for i, line in enumerate(lines) if rejoining in line]
        gone = refused(lines)
        # One rejoin, started by the second refusal itself: the first one only relaunches.
        self.assertEqual(len(at), 1, lines[-40:])
        self.assertLess(gone[1], at[0], lines[-40:])
        self.assertTrue(len(gone) == 2 or gone[2] > at[0], lines[-40:])
        with open(os.path.join(b.box.data, "account.json")) as f:
            self.assertEqual(json.load(f), {"email": EMAIL, "network": NETWORK})
        watching["a"].network(lambda net: any(m["id"] == joined["id"] and m.get("online") for m in net["machines"])
                              and all(m["id"] != old_id for m in net["machines"]))
        self.assertEqual(self.stats().get("connects", 0), connects + 1)
        return joined["id"]

    def test_logins_join_the_accounts_network_and_a_logout_leaves_nothing(self):
        a, b = PC(self, "a"), PC(self, "b")
        for pc in (a, b):
            self.reach_service(pc)
            pc.box.env.update({"VARNEL_SERVICE_URL": self.origin, "VARNEL_SUPABASE_URL": self.origin,
                               "VARNEL_SUPABASE_PUBLISHABLE_KEY": KEY})
        self.control("account", {"email": EMAIL, "network": NETWORK})

        def connected():
            """What the service's connect page puts in a connect code: its invite, minted by the
            control server for the account's network."""
            access = self.control("session", {"email": EMAIL})["access_token"]
            status, answer = exchange(self.lh, self.service_port, "POST", "/api/app/connect", {"device": "web"},
                                      {"Authorization": "Bearer " + access})
            self.assertEqual(status, 200, answer)
            self.assertTrue(answer["invite"].startswith("varnel1."), answer)
            return answer

        a.start()
        b.start()
        watching = {pc.host: pc.client() for pc in (a, b)}

        # A: varnel-node login with a connect code whose one-time code the node verifies.
        code = self.control("magiclink", {"email": EMAIL})["token_hash"]
        login = connect_code(account=EMAIL, invite=connected()["invite"], network=NETWORK, session=code)
        verifies = self.stats().get("verifies", 0)
        # The code goes on standard input: an argv is readable by every account on the PC.
        said = subprocess.run(a.inside([NODE, "login"]), env=a.box.env, input=login + "\n", capture_output=True,
                              text=True, timeout=PATIENCE)
        self.assertEqual(said.returncode, 0, said.stderr + a.log()[-3000:])
        self.assertEqual(said.stdout, f"Varnel Code 계정({EMAIL})으로 로그인해 기기 네트워크에 들어왔어요\n")
        self.assertEqual(self.stats().get("verifies", 0), verifies + 1)

        # B: the admin login route, with a sign-in that carries a refresh token.
        with open(os.path.join(b.box.data, "admin.secret")) as f:
            secret = f.read().strip()
        refresh = self.control("session", {"email": EMAIL})["refresh_token"]
        body = {"account": EMAIL, "invite": connected()["invite"], "network": NETWORK,
                "session": {"service": self.origin, "supabase": self.origin, "key": KEY, "refresh": refresh}}
        status, answer = http_in(b.namespace, "POST", "/api/admin/net/login", json.dumps(body).encode(),
                                 {"X-Varnel-Admin": secret, "Content-Type": "application/json"})
        self.assertEqual(status, 200, answer)
        self.assertEqual(json.loads(answer)["account"], {"email": EMAIL, "remembered": True})
        # The body's secrets stay out of the log: only the command's type is there.
        self.assertIn("관리 API로 계정 로그인을 받았어요: net.login", b.log())
        for secret_text in (refresh, body["invite"], code):
            self.assertNotIn(secret_text, a.log() + b.log())

        ids = {}
        for pc in (a, b):
            _, joined = watching[pc.host].network(
                lambda net: net.get("phase") == "joined" and net.get("account") == {"email": EMAIL,
                                                                                     "remembered": True})
            ids[pc.host] = joined["id"]
            with open(os.path.join(pc.box.data, "account.json")) as f:
                self.assertEqual(json.load(f), {"email": EMAIL, "network": NETWORK})
            self.assertEqual(os.stat(os.path.join(pc.box.data, "account-session.json")).st_mode & 0o777, 0o600)
        watching["a"].network(lambda net: any(m["id"] == ids["b"] for m in net["machines"]))

        ids["b"] = self.deleted_pc_rejoins(a, b, ids["b"], watching)

        # B signs out from a client of its own: it leaves the network, the sign-in service ends
        # its session, and neither account file stays.
        logouts = self.stats().get("logouts", 0)
        seen = len(watching["b"].messages)
        watching["b"].send({"type": "net.logout"})
        _, off = watching["b"].network(lambda net: net.get("phase") == "off" and "account" not in net, after=seen)
        until(lambda: self.stats().get("logouts", 0) == logouts + 1, PATIENCE, "B's session ended at the service")
        for name in ("account.json", "account-session.json"):
            self.assertFalse(os.path.exists(os.path.join(b.box.data, name)), name)
        until(lambda: "Varnel Code 계정에서 로그아웃했어요" in b.log(), PATIENCE, "B's logout line")
        for pc in (a, b):
            pc.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
