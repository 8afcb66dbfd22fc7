"""The hosted service's loopback stand-in for Python tests: starts tests/hosted/hosted_standin.py
for one test and speaks its control API (see that file for the paths and controls).

    from hosted import HostedStandin          # with tests/hosted on sys.path
    with HostedStandin() as service:
        session = service.control("session", {"email": "me@example.com"})
        service.script("/api/app/connect", status=503)
        service.log()

The stand-in ends with the `with` block (or `close()`): SIGTERM, then waited for.
"""
import json
import os
import ssl
import subprocess
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "hosted_standin.py")
KEY = "standin-publishable-key"


class HostedStandin:
    def __init__(self, *arguments, tls=None, ca=None):
        """`tls`: (certificate, key) files to serve HTTPS; `ca`: the file the control calls trust."""
        command = [sys.executable, SCRIPT, *arguments]
        if tls:
            command += ["--tls-cert", tls[0], "--tls-key", tls[1]]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, start_new_session=True)
        line = self.process.stdout.readline()
        if not line.strip().isdigit():
            self.close()
            raise RuntimeError("the hosted stand-in did not start")
        self.port = int(line)
        self.secure = bool(tls)
        self.origin = ("https" if tls else "http") + f"://127.0.0.1:{self.port}"
        self.context = ssl.create_default_context(cafile=ca) if tls else None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=60)
        self.process.stdout.close()

    def _exchange(self, method, name, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(f"{self.origin}/_standin/{name}", data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=60, context=self.context) as answer:
            return json.loads(answer.read() or b"null")

    def control(self, name, body=None):
        return self._exchange("POST", name, body or {})

    def script(self, path, status=200, body="", times=1, headers=None, **how):
        """The next answers of `path`; how: delay=seconds, noAnswer=True, drop=True."""
        self.control("script", {"path": path, "status": status, "body": body, "times": times,
                                "headers": headers or {}, **how})

    def log(self):
        return self._exchange("GET", "log")

    def read(self, name):
        """A control API read: "pushes", "feedback", "stats", "log"."""
        return self._exchange("GET", name)

    def count(self, name):
        return self._exchange("GET", "stats").get(name, 0)
