#!/usr/bin/env python3
"""The update's real checks: the built varnel-desktop (English UI) with the built varnel-node,
a manifest and signed bundles served over HTTPS on the loopback with a test CA
(VARNEL_DESKTOP_UPDATE_URL, _KEY, _CA; a check every second by VARNEL_DESKTOP_UPDATE_SECONDS),
signatures in the minisign format from an Ed25519 key of the test, the tray host and the
notification daemon of the tests. An install starts only after the yes in the app's own
dialog, which the test presses (Alt+I).

1. A manifest that offers 1.32.0 with a signature whose trusted comment names 1.29.0 (an old
   signed build offered as newer) is refused; nothing is announced.
2. 1.31.0 whose bundle does not match its signature: announced (tray line, notification,
   banner); the install is refused with the Part's alert and log line.
3. 1.31.1 whose signed bundle holds "../evil": refused, nothing written outside.
4. 1.31.3 whose program cannot be run, and 1.31.4 whose program ends at once with a failure:
   refused, nothing installed, the app runs on and the node was not stopped.
5. 1.31.5, good: installed into ~/.local/lib/varnel-code/1.31.5, `current` names it, and
   the installed program runs in place of the app with its arguments; the node runs on.
"""
import base64
import hashlib
import http.server
import io
import json
import os
import ssl
import subprocess
import tarfile
import threading
import unittest

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization

import desktop_app_test
import desktop_requests_test
from desktop_app_test import NODE, free_port, wait_for, windows_named

KEY_ID = bytes(range(1, 9))


class Minisign:
    def __init__(self):
        self.key = Ed25519PrivateKey.generate()

    def public(self):
        raw = self.key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        return base64.b64encode(b"Ed" + KEY_ID + raw).decode()

    def sign(self, data, trusted):
        signature = self.key.sign(hashlib.blake2b(data, digest_size=64).digest())
        return ("untrusted comment: signature from minisign secret key\n"
                + base64.b64encode(b"ED" + KEY_ID + signature).decode() + "\n"
                + "trusted comment: " + trusted + "\n"
                + base64.b64encode(self.key.sign(signature + trusted.encode())).decode() + "\n")


def bundle(members):
    """A .tar.gz of (name, text, mode) files."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        for name, text, mode in members:
            data = text.encode()
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), mode
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


class Files(http.server.ThreadingHTTPServer):
    def __init__(self):
        self.files = {}
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), FilesHandler)


class FilesHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with self.server.lock:
            body = self.server.files.get(self.path)
        self.send_response(200 if body is not None else 404)
        body = body or b""
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def process_ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


class Update(desktop_requests_test.Requests):
    def tls(self):
        """A test CA and a certificate of 127.0.0.1 signed by it."""
        folder = os.path.join(self.folder, "tls")
        os.makedirs(folder)
        run = lambda *a: subprocess.run(["openssl", *a], cwd=folder, check=True, capture_output=True)
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=Varnel test CA", "-keyout", "ca.key", "-out", "ca.pem")
        run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", "server.key", "-out", "server.csr")
        with open(os.path.join(folder, "san.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "san.ext", "-out", "server.pem")
        return folder

    def serve(self, version, data, signature):
        base = f"https://127.0.0.1:{self.files.server_address[1]}"
        manifest = {"version": version, "notes": "", "pub_date": "2026-12-01T00:00:00Z",
                    "platforms": {"linux-x86_64": {"url": f"{base}/bundle-{version}.tar.gz",
                                                   "signature": signature}}}
        with self.files.lock:
            self.files.files[f"/bundle-{version}.tar.gz"] = data
            self.files.files["/manifest.json"] = json.dumps(manifest).encode()

    def install_with_yes(self):
        self.go("https://varnel-update.invalid/install")
        dialog = wait_for("the update dialog", lambda: windows_named("Varnel Code update"))[0]
        self.screenshot(f"dialog-{len(self.all('alert'))}.png")
        subprocess.run(["xdotool", "windowfocus", "--sync", str(dialog), "key", "alt+i"], check=True)

    def test_refused_updates_then_a_good_one(self):
        env = self.environment("update", "en_US.UTF-8")
        folder = self.tls()
        self.files = Files()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
        self.files.socket = context.wrap_socket(self.files.socket, server_side=True)
        threading.Thread(target=self.files.serve_forever, daemon=True).start()
        self.addCleanup(self.files.shutdown)
        signer = Minisign()

        def program(text):
            return bundle([("bin/varnel-desktop", text, 0o755)])
        good = program(f'#!/bin/sh\nprintf "%s\\n" "$0" "$@" > "{env["HOME"]}/reexec.txt"\n')
        # 1. An old signed build offered as newer.
        self.serve("1.32.0", good, signer.sign(good, "timestamp:1\tfile:old.tar.gz\tversion:1.29.0"))

        port = free_port()
        web = desktop_app_test.write_web(env, desktop_requests_test.WEB_INDEX, desktop_requests_test.WEB_APP,
                                         self.reports.server_address[1])
        desktop_app_test.write_node_entry(env, port, web)
        os.makedirs(os.path.dirname(env["VARNEL_NODE_PROGRAM"]))
        os.symlink(NODE, env["VARNEL_NODE_PROGRAM"])
        env.update(VARNEL_DESKTOP_UPDATE_URL=f"https://127.0.0.1:{self.files.server_address[1]}/manifest.json",
                   VARNEL_DESKTOP_UPDATE_KEY=signer.public(), VARNEL_DESKTOP_UPDATE_CA=os.path.join(folder, "ca.pem"),
                   VARNEL_DESKTOP_UPDATE_SECONDS="1")
        self.start_watcher()
        self.start_daemon()
        app = self.start(env, "--from-test")
        wait_for("the node's page", lambda: self.all("loaded"))
        wait_for("the refused manifest", lambda: "업데이트를 확인하지 못했어요: 서명된 버전(1.29.0)이 목록의 버전(1.32.0)과 달라요"
                 in self.app_log(env))
        self.assertNotIn("새 버전", self.app_log(env))

        # 2. A bundle that its signature does not sign.
        self.serve("1.31.0", good, signer.sign(good + b"x", "timestamp:1\tfile:bundle-1.31.0.tar.gz\tplatform:linux-x86_64\tversion:1.31.0"))
        wait_for("the announcement", lambda: "새 버전 1.31.0을(를) 찾았어요" in self.app_log(env))
        wait_for("the tray's update line", lambda: "Version 1.31.0 is available (open to update)" in self.tray_labels())
        notice = wait_for("the notification", lambda: [c for c in self.notifies() if c["summary"] == "Varnel Code update"])
        self.assertEqual(notice[0]["body"], "Version 1.31.0 is available. Click [Update now] in the Varnel Code window.")
        # The banner across the top of the page (#121216), with its button.
        self.screenshot_when("banner.png", "the update banner", lambda path: desktop_app_test.pixels(
            path, "-fill", "#000000", "+opaque", "#121216", "-fill", "#ffffff", "-opaque", "#121216") > 20000)
        self.install_with_yes()
        wait_for("the refusal", lambda: "업데이트를 설치하지 못했어요: 받은 파일의 서명이 맞지 않아요" in self.app_log(env))
        self.assertEqual(wait_for("the alert", lambda: self.all("alert")),
                         ["Couldn't install the update: The downloaded file's signature doesn't match"])

        # 3. A signed bundle that reaches out of its folder.
        evil = bundle([("bin/varnel-desktop", "#!/bin/sh\n", 0o755), ("../evil", "x", 0o644)])
        self.serve("1.31.1", evil, signer.sign(evil, "timestamp:1\tfile:bundle-1.31.1.tar.gz\tplatform:linux-x86_64\tversion:1.31.1"))
        wait_for("the second announcement", lambda: "새 버전 1.31.1을(를) 찾았어요" in self.app_log(env))
        self.install_with_yes()
        refusal = "업데이트를 설치하지 못했어요: 업데이트 묶음에 폴더 밖을 가리키는 항목이 있어요: ../evil"
        wait_for("the second refusal", lambda: refusal in self.app_log(env))
        wait_for("the second alert", lambda: len(self.all("alert")) == 2)
        self.assertEqual(self.all("alert")[1], "Couldn't install the update: "
                         "The update bundle has an entry that points outside its folder: ../evil")
        prefix = os.path.join(env["HOME"], ".local/lib/varnel-code")
        self.assertEqual(os.listdir(prefix), [])
        self.assertFalse(os.path.exists(os.path.join(env["HOME"], ".local/lib/evil")))

        # 4. Signed bundles whose program does not start.
        node = json.load(open(os.path.join(env["HOME"], ".local/share/varnel-node/run.json")))["pid"]
        for version, text, why in [("1.31.3", "#!/nonexistent/varnel-sh\n", "No such file or directory"),
                                   ("1.31.4", "#!/bin/sh\nexit 1\n", "exit code 1")]:
            with self.subTest(version=version):
                broken = program(text)
                self.serve(version, broken, signer.sign(broken, f"timestamp:1\tfile:bundle-{version}.tar.gz"
                                                        f"\tplatform:linux-x86_64\tversion:{version}"))
                wait_for(f"the announcement of {version}", lambda: f"새 버전 {version}을(를) 찾았어요" in self.app_log(env))
                alerts = len(self.all("alert"))
                self.install_with_yes()
                wait_for(f"the refusal of {version}", lambda: len(self.all("alert")) == alerts + 1)
                self.assertEqual(self.all("alert")[-1], "Couldn't install the update: "
                                 f"The new version doesn't start, so it wasn't installed: {why}")
                self.assertEqual(os.listdir(prefix), [])
                self.assertIsNone(app.poll())
                self.assertFalse(process_ended(node))

        # 5. A good one: installed, the new program started in place of the app, the node untouched.
        self.serve("1.31.5", good, signer.sign(good, "timestamp:1\tfile:bundle-1.31.5.tar.gz\tplatform:linux-x86_64\tversion:1.31.5"))
        wait_for("the last announcement", lambda: "새 버전 1.31.5을(를) 찾았어요" in self.app_log(env))
        self.install_with_yes()
        self.assertEqual(app.wait(timeout=60), 0)
        installed = os.path.join(prefix, "1.31.5")
        self.assertEqual(os.readlink(os.path.join(prefix, "current")), "1.31.5")
        with open(os.path.join(env["HOME"], "reexec.txt")) as f:
            self.assertEqual(f.read().split("\n")[:2], [os.path.join(prefix, "current/bin/varnel-desktop"), "--from-test"])
        self.assertFalse(process_ended(node))
        self.assertIn(f"새 버전 1.31.5을(를) 설치했어요: {installed}", self.app_log(env))
        self.assertEqual(sorted(os.listdir(os.path.join(env["HOME"], ".cache/varnel-desktop/updates"))), [])


if __name__ == "__main__":
    unittest.main(verbosity=2, defaultTest=["Update.test_refused_updates_then_a_good_one"])
