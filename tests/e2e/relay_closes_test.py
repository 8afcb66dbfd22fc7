#!/usr/bin/env python3
"""The relay's closes as a browser sees them: headless Chromium opens WebSockets to
`varnel-net relay serve` from a page of the relay's own origin (its /health), and each coded
close must reach the page's close event with its code and reason and a clean end (one close
frame, then the closing handshake), as must the 1001 of a relay stopped by SIGTERM.

Chromium is driven over its DevTools pipe; a node's certificate goes in the Authorization
header of the upgrade, which a page cannot set itself (Network.setExtraHTTPHeaders).
Certificates are signed by the hosted service's loopback stand-in (relay_standin issue)."""

import base64
import fcntl
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import x25519

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from node_program_test import BUILD, PATIENCE  # noqa: E402
from screen_node_test import wait_for  # noqa: E402

NET = os.path.join(BUILD, "net", "varnel-net")
STANDIN = os.path.join(BUILD, "tests", "e2e", "relay_standin")


def b64u(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def key_pair():
    """A static X25519 pair: its public text and the pair as WebCrypto's JWK members."""
    private = x25519.X25519PrivateKey.generate()
    public = b64u(private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw))
    secret = private.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                   serialization.NoEncryption())
    return public, {"d": b64u(secret), "x": public}


class Browser:
    """Headless Chromium over --remote-debugging-pipe: it reads commands on its descriptor 3
    and writes answers and events on 4, each a JSON text ended by a NUL byte."""

    def __init__(self, profile):
        def moved(fd):
            # Above the two the child takes, so placing them never overwrites one of these.
            high = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
            os.close(fd)
            return high

        commands_in, self.commands = map(moved, os.pipe())
        self.answers, answers_out = map(moved, os.pipe())

        def place():
            os.dup2(commands_in, 3)
            os.dup2(answers_out, 4)

        self.process = subprocess.Popen(
            [shutil.which("chromium"), "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={profile}", "--remote-debugging-pipe", "about:blank"],
            env={k: v for k, v in os.environ.items() if k != "DISPLAY"}, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=place, close_fds=False,
            start_new_session=True)
        os.close(commands_in)
        os.close(answers_out)
        self.pending = b""
        self.next_id = 0
        self.session = None

    def command(self, method, params=None, session=True, timeout=PATIENCE):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        deadline = time.time() + timeout
        while True:
            while b"\0" in self.pending:
                text, self.pending = self.pending.split(b"\0", 1)
                answer = json.loads(text)
                if answer.get("id") == self.next_id:
                    if "error" in answer:
                        raise AssertionError(f"{method}: {answer['error']}")
                    return answer["result"]
            left = deadline - time.time()
            if left <= 0 or not select.select([self.answers], [], [], left)[0]:
                raise AssertionError(f"{method}: no answer within {timeout} s")
            chunk = os.read(self.answers, 65536)
            if not chunk:
                raise AssertionError(f"{method}: the browser ended")
            self.pending += chunk

    def open_page(self, url):
        target = self.command("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.command("Target.attachToTarget", {"targetId": target, "flatten": True},
                                    session=False)["sessionId"]
        self.command("Network.enable")
        self.command("Page.navigate", {"url": url})
        loaded = wait_for(lambda: self.evaluate("location.href + ' ' + document.readyState") == url + " complete")
        assert loaded, f"{url} did not load"

    def headers(self, headers):
        self.command("Network.setExtraHTTPHeaders", {"headers": headers})

    def evaluate(self, expression, timeout=PATIENCE):
        answer = self.command("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                   "returnByValue": True}, timeout=timeout)
        if "exceptionDetails" in answer:
            raise AssertionError(f"{expression}: {answer['exceptionDetails']}")
        return answer["result"].get("value")

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()
        os.close(self.commands)
        os.close(self.answers)


class RelayClosesTest(unittest.TestCase):
    def setUp(self):
        self.assertIsNotNone(shutil.which("chromium"), "chromium is installed by scripts/install-deps.sh")
        for program in (NET, STANDIN):
            self.assertTrue(os.access(program, os.X_OK), f"{program} is not built")
        folder = tempfile.TemporaryDirectory(prefix="varnel-relay-closes-")
        self.addCleanup(folder.cleanup)
        self.root = folder.name
        self.seed = os.urandom(32).hex()
        self.service_key = self.standin("service-key")

    def standin(self, command, **fields):
        done = subprocess.run([STANDIN, command, f"--seed={self.seed}",
                               *(f"--{name}={value}" for name, value in fields.items())],
                              capture_output=True, text=True, timeout=PATIENCE)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.strip()

    def start_relay(self):
        self.relay_log = os.path.join(self.root, "relay.log")
        log = open(self.relay_log, "w+")
        self.addCleanup(log.close)
        relay = subprocess.Popen([NET, "relay", "serve", "--listen", "127.0.0.1:0",
                                  "--service-key", self.service_key],
                                 stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
        self.addCleanup(relay.wait)
        self.addCleanup(lambda: relay.poll() is None and relay.kill())
        found = wait_for(lambda: re.search(r"중계기를 켰어요: 127\.0\.0\.1:(\d+)", self.read_log()) or
                         relay.poll() is not None)
        self.assertTrue(found and found is not True, self.read_log())
        return relay, int(found.group(1))

    def read_log(self):
        with open(self.relay_log, errors="replace") as f:
            return f.read()

    def node_cert(self, node, key, exp):
        return self.standin("issue", typ="node", sub="acct", node=node, name="relay-pc", os="Linux", key=key,
                            exp=exp)

    def test_each_coded_close_reaches_the_browser_with_its_code_and_reason(self):
        now = int(time.time())
        browser_public, _ = key_pair()
        cert = self.standin("issue", typ="browser", sub="acct", key=browser_public, exp=now + 3600)
        expired_cert = self.standin("issue", typ="browser", sub="acct", key=browser_public, exp=now - 60)
        node_public, node_key = key_pair()
        node_cert = self.node_cert("n1", node_public, now + 3600)

        relay, port = self.start_relay()
        browser = Browser(os.path.join(self.root, "chromium"))
        self.addCleanup(browser.close)
        browser.open_page(f"http://127.0.0.1:{port}/health")
        with open(os.path.join(HERE, "testdata", "relay_closes.js")) as f:
            browser.evaluate(f.read())
        browser.headers({"Authorization": "Bearer " + node_cert})

        def run(name, args, seconds=20):
            return browser.evaluate(f"runCase({json.dumps(name)}, {json.dumps(args)}, {seconds})",
                                    timeout=seconds + PATIENCE)

        def closed(code, reason):
            return {"code": code, "reason": reason, "clean": True}

        # [case, its arguments, the close the page must see]
        table = [
            ["unauthorized", {}, closed(1008, "unauthorized")],
            ["expiredHello", {"expiredCert": expired_cert}, closed(1008, "expired")],
            ["tooBig", {"cert": cert}, closed(1009, "message too big")],
            # The reason is the frame error's Korean text, whole and valid UTF-8.
            ["badFrame", {"cert": cert}, closed(1008, "프레임이 너무 짧아요")],
            ["badProof", {}, closed(1008, "proof")],
            ["replaced", {"nodeKey": node_key}, closed(4000, "replaced")],
        ]
        for name, args, expected in table:
            with self.subTest(name):
                self.assertEqual(run(name, args), expected, self.read_log()[-2000:])

        with self.subTest("a client and a node at their certificates' expiry"):
            # Far enough ahead that both upgrade before it, on a loaded machine too.
            soon = int(time.time()) + 5
            soon_public, soon_key = key_pair()
            browser.headers({"Authorization": "Bearer " + self.node_cert("n2", soon_public, soon)})
            soon_cert = self.standin("issue", typ="browser", sub="acct", key=browser_public, exp=soon)
            self.assertEqual(run("expiry", {"soonCert": soon_cert, "nodeKey": soon_key}),
                             {"client": closed(4001, "expired"), "node": closed(4001, "expired")},
                             self.read_log()[-2000:])

        with self.subTest("SIGTERM closes every connection with 1001, and the relay ends"):
            browser.headers({"Authorization": "Bearer " + node_cert})
            self.assertEqual(browser.evaluate(f"openForGoingAway({json.dumps({'cert': cert, 'nodeKey': node_key})})"),
                             "open")
            relay.send_signal(signal.SIGTERM)
            self.assertEqual(browser.evaluate("goingAway"),
                             {"client": closed(1001, "going away"), "node": closed(1001, "going away")})
            self.assertEqual(relay.wait(timeout=PATIENCE), 0, self.read_log()[-2000:])


if __name__ == "__main__":
    unittest.main()
