#!/usr/bin/env python3
"""The hosted service's stand-in (tests/hosted) wired to the real pieces it stands beside: its
device connection mints the invite through a real `varnel-net control serve`'s management API
and signs the relay certificate ("web") with the relay test key (`relay_standin issue`), as the
later account tests rely on. Runs through the Python launcher (tests/hosted/hosted.py)."""

import base64
import json
import os
import select
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import uuid

from cryptography.hazmat.primitives.asymmetric import ed25519

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "hosted"))
from hosted import HostedStandin  # noqa: E402

BUILD = os.environ.get("VARNEL_BUILD_DIR", os.path.join(HERE, "../../build/default"))
NET = os.path.join(BUILD, "net", "varnel-net")
STANDIN = os.path.join(BUILD, "tests", "e2e", "relay_standin")
PATIENCE = 60


def b64u_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def post(url, body, token):
    request = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                     headers={"Authorization": "Bearer " + token,
                                              "Content-Type": "application/json", "Accept-Language": "ko"})
    try:
        with urllib.request.urlopen(request, timeout=PATIENCE) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read() or b"null")


class HostedConnectTest(unittest.TestCase):
    def setUp(self):
        for program in (NET, STANDIN):
            self.assertTrue(os.access(program, os.X_OK), f"{program} is not built")
        self.folder = tempfile.TemporaryDirectory(prefix="varnel-hosted-")
        self.addCleanup(self.folder.cleanup)
        root = self.folder.name
        self.token_file = os.path.join(root, "manage.token")
        with open(self.token_file, "w") as f:
            f.write(os.urandom(24).hex() + "\n")
        listen, manage, stun = free_port(), free_port(), free_port(socket.SOCK_DGRAM)
        self.control_url = f"http://127.0.0.1:{listen}"
        self.manage_url = f"http://127.0.0.1:{manage}"
        self.control = subprocess.Popen(
            [NET, "control", "serve", "--dir", os.path.join(root, "control"), "--url", self.control_url,
             "--listen", f"127.0.0.1:{listen}", "--stun", f"127.0.0.1:{stun}", "--manage-listen",
             f"127.0.0.1:{manage}", "--manage-token-file", self.token_file, "--json"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        self.addCleanup(self.stop_control)
        self.assertEqual(self.control_event(), "ready")
        self.seed = os.urandom(32).hex()
        done = subprocess.run([STANDIN, "service-key", f"--seed={self.seed}"], capture_output=True, text=True,
                              timeout=PATIENCE)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.service_key = ed25519.Ed25519PublicKey.from_public_bytes(b64u_decode(done.stdout.strip()))

    def stop_control(self):
        if self.control.poll() is None:
            self.control.terminate()
        self.control.wait(timeout=PATIENCE)
        self.control.stdout.close()

    def control_event(self):
        deadline = time.time() + PATIENCE
        while time.time() < deadline:
            ready, _, _ = select.select([self.control.stdout], [], [], deadline - time.time())
            if not ready:
                break
            line = self.control.stdout.readline()
            if not line:
                break
            try:
                return json.loads(line).get("event")
            except ValueError:
                continue
        return None

    def test_connect_mints_a_real_invite_and_signs_web(self):
        with HostedStandin("--manage", self.manage_url, "--manage-secret-file", self.token_file,
                           "--relay-standin", STANDIN, "--relay-seed", self.seed) as service:
            access = service.control("session", {"email": "owner@example.com"})["access_token"]
            node = str(uuid.uuid4()).upper()
            relay_key = base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode()
            status, answer = post(service.origin + "/api/app/connect",
                                  {"device": "작업실 PC", "key": relay_key, "node": node, "os": "Linux"}, access)
            self.assertEqual(status, 200, answer)
            self.assertEqual(answer["account"], "owner@example.com")
            # The invite is the control server's own: its payload names that server.
            invite = answer["invite"]
            self.assertTrue(invite.startswith("varnel1."), invite)
            self.assertEqual(json.loads(b64u_decode(invite[len("varnel1."):]))["u"], self.control_url)
            # "web" is signed with the relay test key over the payload's characters.
            payload, signature = answer["web"].split(".")
            self.service_key.verify(b64u_decode(signature), payload.encode())
            record = json.loads(b64u_decode(payload))
            self.assertEqual((record["typ"], record["key"], record["node"], record["os"]),
                             ("node", relay_key, node, "Linux"))
            # Without the web request there is no certificate.
            status, answer = post(service.origin + "/api/app/connect", {"device": "pc"}, access)
            self.assertEqual(status, 200, answer)
            self.assertNotIn("web", answer)

            # A local account, and the states the service refuses with their codes.
            service.control("account", {"email": "solo@example.com", "local": True})
            solo = service.control("session", {"email": "solo@example.com"})["access_token"]
            self.assertEqual(post(service.origin + "/api/app/connect", {"device": "pc"}, solo),
                             (200, {"account": "solo@example.com", "local": True}))
            service.control("account", {"email": "owner@example.com", "state": "suspended"})
            self.assertEqual(post(service.origin + "/api/app/connect", {"device": "pc"}, access),
                             (403, {"error": {"code": "suspended"}}))
            self.assertEqual(service.count("connects"), 3)
            self.assertEqual([entry["bodyKeys"] for entry in service.log()],
                             [["device", "key", "node", "os"], ["device"], ["device"], ["device"]])


if __name__ == "__main__":
    unittest.main()
