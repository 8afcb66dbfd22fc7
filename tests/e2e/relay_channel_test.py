#!/usr/bin/env python3
"""End-to-end check of the browser relay: headless Chromium runs a WebCrypto client of the
channel (testdata/relay_client.html) through `varnel-net relay serve` and the node's relay
agent (which dials the relay as wss://localhost through a TLS front) to a real `varnel-node`, as the owner's browser (a file through the node's file route,
small and in pieces, and the node's /ws logged in by the mark: hello and state) and as a share
guest (the node's /ws as that guest, and nothing else).

The node launches its `join` itself, with its relay certificate and key files and its mesh
secret on standard input; a real join also needs the whole device network (a control server,
nebula, a TUN device), so VARNEL_NET_PATH points at a wrapper that hands `join` to the relay
side of join alone (relay_standin join, the same JoinRelay) with the relay's address and the
service key, and every other command to the real varnel-net. Certificates and passes are
signed by the hosted service's loopback stand-in (relay_standin issue)."""

import base64
import hashlib
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest
import urllib.parse
import uuid

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import x25519

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from node_program_test import BUILD, NODE, PATIENCE, Sandbox  # noqa: E402
from screen_node_test import Reports, wait_for  # noqa: E402

NET = os.path.join(BUILD, "net", "varnel-net")
STANDIN = os.path.join(BUILD, "tests", "e2e", "relay_standin")


def b64u(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64u_decode(text):
    text = text.rstrip("=")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def cert_record(text):
    """The record part of a relay certificate or pass ("record.signature")."""
    return json.loads(b64u_decode(text.split(".")[0]))


def serve_relay_page(web):
    """Puts the browser's channel page in a node's web folder, as relay.html, beside the
    channel script it loads."""
    shutil.copy(os.path.join(HERE, "testdata", "relay_client.html"), os.path.join(web, "relay.html"))
    shutil.copy(os.path.join(HERE, "testdata", "relay_channel.js"), web)


def nonce(counter):
    """A channel record's AES-GCM nonce: four zero bytes, then the record's count."""
    return b"\0\0\0\0" + struct.pack(">Q", counter)


def key_pair():
    """A static X25519 pair: its public text and the private half as WebCrypto's JWK members."""
    private = x25519.X25519PrivateKey.generate()
    public = b64u(private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw))
    secret = private.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                   serialization.NoEncryption())
    return public, {"d": b64u(secret), "x": public}


class RelayChannelTest(unittest.TestCase):
    def setUp(self):
        self.assertIsNotNone(shutil.which("chromium"), "chromium is installed by scripts/install-deps.sh")
        for program in (NODE, NET, STANDIN):
            self.assertTrue(os.access(program, os.X_OK), f"{program} is not built")
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.seed = os.urandom(32).hex()
        self.service_key = self.standin("service-key")

    def standin(self, command, **fields):
        done = subprocess.run([STANDIN, command, f"--seed={self.seed}",
                               *(f"--{name}={value}" for name, value in fields.items())],
                              capture_output=True, text=True, timeout=PATIENCE)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.strip()

    def start_relay(self):
        log = open(os.path.join(self.box.root, "relay.log"), "w+")
        self.addCleanup(log.close)
        relay = subprocess.Popen([NET, "relay", "serve", "--listen", "127.0.0.1:0",
                                  "--service-key", self.service_key],
                                 stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
        self.addCleanup(relay.wait)
        self.addCleanup(lambda: relay.poll() is None and relay.kill())
        self.relay_log = log.name
        found = wait_for(lambda: re.search(r"중계기를 켰어요: 127\.0\.0\.1:(\d+)", self.read(log.name)) or
                         relay.poll() is not None)
        self.assertTrue(found and found is not True, self.read(log.name))
        return int(found.group(1))

    def start_tls_front(self, relay_port):
        """A TLS front before the relay (net/relay/testdata/tls_front.py) with a certificate for
        "localhost" from a CA made here: its port and the CA's file."""
        folder = os.path.join(self.box.root, "tls")
        os.makedirs(folder)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1"]
        for arguments in (["-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=varnel-e2e-ca"],
                          ["-CA", "ca.pem", "-CAkey", "ca.key", "-keyout", "front.key", "-out", "front.pem",
                           "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"]):
            made = subprocess.run(["openssl", "req", "-x509", *ec, *arguments], cwd=folder, capture_output=True,
                                  text=True, timeout=PATIENCE)
            self.assertEqual(made.returncode, 0, made.stderr)
        front = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "..", "net", "relay", "testdata",
                                                               "tls_front.py"),
                                  str(relay_port), os.path.join(folder, "front.pem"), os.path.join(folder, "front.key")],
                                 stdout=subprocess.PIPE, text=True, start_new_session=True)
        self.addCleanup(front.wait)
        self.addCleanup(lambda: front.poll() is None and front.kill())
        self.addCleanup(front.stdout.close)
        line = front.stdout.readline()
        self.assertTrue(line.strip().isdigit(), line)
        return int(line), os.path.join(folder, "ca.pem")

    def set_up_relay(self, account, node_id, guest_account, guest_name):
        """The relay side of the node in self.box: its relay key and certificate, the owner's
        browser certificate and a guest's share pass (an hour each), the relay with its TLS front,
        and the `join` wrapper the node launches as a member PC. Returns what the relay page
        needs besides its steps (open_relay_page): the relay's port, the owner's certificate and
        key, the guest's pass and key."""
        os.makedirs(self.box.data)
        made = subprocess.run([NET, "relay", "key", "--file", os.path.join(self.box.data, "relay.key"), "--json"],
                              capture_output=True, text=True, timeout=PATIENCE)
        self.assertEqual(made.returncode, 0, made.stderr)
        node_key = json.loads(made.stdout)["public"]
        with open(os.path.join(self.box.data, "relay.cert"), "w") as f:
            f.write(self.standin("issue", typ="node", sub=account, node=node_id, name="relay-pc", os="Linux",
                                 key=node_key) + "\n")
        expiry = int(time.time()) + 3600
        owner_public, owner_key = key_pair()
        owner_cert = self.standin("issue", typ="browser", sub=account, email="owner@example.com",
                                  key=owner_public, exp=expiry)
        guest_public, guest_key = key_pair()
        guest_pass = self.standin("issue", typ="share", sub=guest_account, owner=account, node=node_id,
                                  name=guest_name, email="guest@example.com", key=guest_public, exp=expiry)

        relay_port = self.start_relay()
        front_port, ca_file = self.start_tls_front(relay_port)
        wrapper = os.path.join(self.box.root, "varnel-net")
        with open(wrapper, "w") as f:
            # The agent reaches the relay as deployed: wss by name, through the TLS front,
            # trusting the test's CA in place of the system's store.
            f.write("#!/bin/sh\n"
                    f'if [ "$1" = join ]; then shift; SSL_CERT_FILE="{ca_file}" exec "{STANDIN}" join "$@" '
                    f'--relay-url=wss://localhost:{front_port}/node --relay-service-key={self.service_key}; fi\n'
                    f'exec "{NET}" "$@"\n')
        os.chmod(wrapper, 0o755)
        self.box.env["VARNEL_NET_PATH"] = wrapper
        # A member PC: the node launches its join at start.
        os.makedirs(os.path.join(self.box.data, "net"))
        with open(os.path.join(self.box.data, "net", "control.json"), "w") as f:
            json.dump({"controlURL": "http://127.0.0.1:9"}, f)
        return {"relay": relay_port, "ownerCert": owner_cert, "ownerKey": json.dumps(owner_key),
                "guestCert": guest_pass, "guestKey": json.dumps(guest_key)}

    def open_relay_page(self, port, reports, steps, relay):
        """Headless Chromium on the node's relay.html: the channel's client runs `steps` as the
        owner and the guest (`relay` from set_up_relay) and reports each to `reports`."""
        address = f"http://127.0.0.1:{port}/relay.html#" + urllib.parse.urlencode({
            "report": reports.port, "steps": json.dumps(steps), **relay})
        browser = subprocess.Popen(
            [shutil.which("chromium"), "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={self.box.root}/chromium", "--remote-debugging-port=0", address],
            env={k: v for k, v in os.environ.items() if k != "DISPLAY"}, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(browser.wait)
        self.addCleanup(os.killpg, browser.pid, signal.SIGKILL)

    def stop_node(self, node):
        # The node's stop closes its join's input, which ends the stand-in and its agent.
        if node.poll() is None:
            node.send_signal(signal.SIGTERM)
            node.wait(timeout=PATIENCE)

    @staticmethod
    def read(path):
        with open(path, errors="replace") as f:
            return f.read()

    def test_owner_and_guest_reach_the_node_through_the_relay(self):
        account, guest_account, node_id = str(uuid.uuid4()), str(uuid.uuid4()), str(uuid.uuid4())
        relay = self.set_up_relay(account, node_id, guest_account, "손님 한 명")
        node = self.box.start("--port", "0", "--web", self.box.web)
        self.addCleanup(self.stop_node, node)
        port = self.box.wait_listening(node)
        self.assertTrue(wait_for(lambda: f"({node_id})" in self.read(self.relay_log)),
                        self.read(self.relay_log) + self.box.output(node)[-3000:])

        serve_relay_page(self.box.web)
        listed = os.path.join(self.box.root, "listed.txt")
        with open(listed, "w") as f:
            f.write("목록\n")
        files = "/api/files/content?" + urllib.parse.urlencode({"path": listed})
        # Too long to travel inside the answer record: it follows in binary pieces.
        large = os.urandom(2 * 1047552 + 4321)
        with open(os.path.join(self.box.root, "large.bin"), "wb") as f:
            f.write(large)
        large_path = "/api/files/content?" + urllib.parse.urlencode({"path": os.path.join(self.box.root, "large.bin")})
        # [name, who, request record, messages sent after it, messages awaited (99: until the CLOSE)]
        auth = [{"type": "auth", "token": ""}]
        steps = [
            ["owner info", "owner", {"kind": "http", "path": "/api/info"}, [], 99],
            ["owner files", "owner", {"kind": "http", "method": "get", "path": files}, [], 99],
            ["owner large file", "owner", {"kind": "http", "path": large_path}, [], 99],
            ["owner ws", "owner", {"kind": "ws", "path": "/ws"}, auth, 2],
            ["guest ws", "guest", {"kind": "ws", "path": "/ws"}, auth + [{"type": "workspace.add", "path": "/"}], 99],
            ["guest files", "guest", {"kind": "http", "path": files}, [], 99],
            ["guest ws query", "guest", {"kind": "ws", "path": "/ws?machine=other"}, auth, 99],
        ]
        reports = Reports()
        self.addCleanup(reports.close)
        self.open_relay_page(port, reports, steps, relay)
        done = wait_for(lambda: reports.find(lambda r: r.get("step") == "done"), PATIENCE)
        results = {line["step"]: json.loads(line["value"]) for line in reports.lines}
        self.assertIsNotNone(done, f"the page did not finish: {results}")
        for name in [step[0] for step in steps] + ["done"]:
            self.assertNotIn("error", results.get(name, {"error": "no report"}), f"{name}: {results}")

        def answer(name):
            record = json.loads(results[name]["messages"][0]["text"])
            return record["status"], base64.b64decode(record["body"]).decode()

        def kinds(name):
            return [json.loads(m["text"]).get("type") for m in results[name]["messages"]]

        refused = (403, "허용하지 않는 경로예요")
        with self.subTest("the owner's HTTP reaches the node's file route, as a PC of the owner's"):
            self.assertEqual(answer("owner files"), (200, "목록\n"), results["owner files"])
            self.assertEqual(results["owner files"]["closed"], "")
        with self.subTest("a large answer follows its record in pieces"):
            got = results["owner large file"]
            record = json.loads(got["messages"][0]["text"])
            self.assertEqual((record["status"], record["body"], record["headers"].get("content-length")),
                             (200, "", str(len(large))), record)
            pieces = got["messages"][1:]
            self.assertEqual([p["bytes"] for p in pieces], [1047552, 1047552, 4321], got)
            offsets = [0, 1047552, 2 * 1047552, len(large)]
            self.assertEqual([p["sha256"] for p in pieces],
                             [hashlib.sha256(large[a:b]).hexdigest() for a, b in zip(offsets, offsets[1:])])
            self.assertEqual(got["closed"], "")
        with self.subTest("a path outside the owner's few is refused before the node"):
            self.assertEqual(answer("owner info"), refused)
            self.assertEqual(results["owner info"]["closed"], "forbidden")
        with self.subTest("the owner's /ws logs in by the mark alone: hello and state"):
            self.assertEqual(kinds("owner ws"), ["hello", "state"], results["owner ws"])
            hello = json.loads(results["owner ws"]["messages"][0]["text"])["hello"]
            self.assertTrue(hello.get("viaPeer"), hello)
            self.assertNotIn("onThisPC", hello)
        with self.subTest("the guest reaches /ws as a guest, whom a node sharing nothing turns away"):
            # What it sent after its "auth" is refused too until the connection ends.
            self.assertEqual(set(kinds("guest ws")), {"unauthorized"}, results["guest ws"])
            self.assertEqual(json.loads(results["guest ws"]["messages"][0]["text"])["reason"], "공유받은 세션이 없어요")
            self.assertEqual(results["guest ws"]["closed"], "")
        with self.subTest("the guest reaches nothing but /ws"):
            self.assertEqual(answer("guest files"), refused)
            self.assertEqual(results["guest files"]["closed"], "forbidden")
            self.assertEqual(results["guest ws query"], {"messages": [], "closed": "forbidden"})


if __name__ == "__main__":
    unittest.main()
