#!/usr/bin/env python3
"""The real checks of what the node's web app asks of the app: the built varnel-desktop with
the built varnel-node (serving this test's page, `--web`) under the private X server and
session bus of ctest, a notification daemon of the test (notification_daemon.py) and a
"browser" that only writes down the addresses it is given (the home's default handler of
https). The test's page takes its next address from the test (GET /next) and reports what
the app hands it (its notice call, its sign-in call, the start-at-login state).

1. Start at login: the first run writes the app's XDG autostart entry with --background and
   the page gets the state; Hidden=true reads as disabled by the user; the page's off request
   removes the entry and leaves the first-run marker.
2. Notifications: a tagged notice is shown (its body escaped for the daemon's markup, its
   title as it is, the body clipped), shown again with the same tag it replaces the first, a
   dismissal closes it; a click on an untagged one (the daemon's default action) reaches the
   page's notice call with its session.
3. Sign-in hand-over, driven with curl: the connect link goes to the browser with a relay
   address as `return`; the relay's page is served; a second attempt ends the first (its
   address no longer answers); the accepted result reaches the page's sign-in call once, and
   a reload delivers nothing again; a result accepted while the page has no sign-in call
   waits in the app through further loads until a page with the call takes it.
4. Frames: a sandboxed frame of the page and one of its own origin navigate to a notice
   request; neither is shown, and the main frame's next one is.
"""
import json
import os
import subprocess
import threading
import time
import unittest
import urllib.parse

import desktop_app_test
from desktop_app_test import NODE, free_port, wait_for, windows_named

WEB_INDEX = """<!doctype html><html lang="ko"><head><meta charset="utf-8"><title>노드 화면</title>
<script src="app.js" defer></script></head>
<body style="margin:0;background:#10243a;color:#fff;font:20px sans-serif">
<a id="connect" href="https://account.varnel.dev/connect?from=app"
   style="display:block;position:fixed;inset:0;color:#fff;padding:40px">계정 연결 (시험)</a></body></html>
"""

WEB_APP = """'use strict';
const base = 'http://127.0.0.1:%(port)d';
const report = (fields) => fetch(base + '/report?' + new URLSearchParams(fields), {mode: 'no-cors'});
window.varnelOpenNotice = (payload) => report({opened: JSON.stringify(payload)});
if (!location.search.includes('late=1')) window.varnelAccountReturn = (result) => report({account: result});
window.alert = (text) => report({alert: text});
window.addEventListener('varnel-autostart',
  () => report({autostart: JSON.stringify(window.varnelNative.autostartState)}));
report({loaded: String(Date.now())});
// "frames:<address>": two frames of the page, a sandboxed one and one of the page's own
// origin, navigate to the address, then report that they did.
const framed = (address) => {
  for (const [name, sandbox] of [['sandboxed', 'allow-scripts'], ['same-origin', '']]) {
    const frame = document.createElement('iframe');
    if (sandbox) frame.sandbox = sandbox;
    frame.srcdoc = '<script>location.href = ' + JSON.stringify(address) + '; setTimeout(() => fetch(' +
      JSON.stringify(base + '/report?framed=' + name) + ', {mode: "no-cors"}), 0)</' + 'script>';
    document.body.appendChild(frame);
  }
};
setInterval(async () => {
  try {
    const next = await (await fetch(base + '/next')).text();
    if (next.startsWith('frames:')) framed(next.slice('frames:'.length));
    else if (next) location.href = next;
  } catch (e) {}
}, 200);
"""


class Requests(desktop_app_test.DesktopApp):
    def setUp(self):
        super().setUp()
        self.commands = []
        reports = self.reports
        handler = reports.RequestHandlerClass
        commands = self.commands

        class WithNext(handler):
            def do_GET(self):
                if not self.path.startswith("/next"):
                    return handler.do_GET(self)
                with reports.lock:
                    body = commands.pop(0).encode() if commands else b""
                self.send_response(200)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)
        reports.RequestHandlerClass = WithNext

    def go(self, address):
        with self.reports.lock:
            self.commands.append(address)

    def all(self, key):
        with self.reports.lock:
            return [line[key] for line in self.reports.lines if key in line]

    def start_daemon(self):
        daemon = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(__file__),
                                                                    "notification_daemon.py")],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.processes.append(daemon)
        self.calls = []

        def read():
            for line in daemon.stdout:
                self.calls.append(json.loads(line))
        threading.Thread(target=read, daemon=True).start()
        wait_for("the notification daemon", lambda: {"call": "ready"} in self.calls)
        return daemon

    def notifies(self):
        return [c for c in self.calls if c["call"] == "Notify"]

    def browser(self, env):
        """The home's https handler: a script that appends each address to browser.txt."""
        script = os.path.join(env["HOME"], "bin", "browser")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{env["HOME"]}/browser.txt"\n')
        os.chmod(script, 0o755)
        applications = os.path.join(env["HOME"], ".local/share/applications")
        os.makedirs(applications)
        with open(os.path.join(applications, "test-browser.desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Test browser\nExec={script} %u\n"
                    "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n")
        with open(os.path.join(env["HOME"], ".config/mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n"
                    "x-scheme-handler/http=test-browser.desktop\n")

    def opened_links(self, env):
        path = os.path.join(env["HOME"], "browser.txt")
        return open(path).read().split() if os.path.exists(path) else []

    def curl(self, *arguments):
        return subprocess.run(["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--max-time", "10", *arguments],
                              capture_output=True, text=True)

    def test_autostart_notices_and_sign_in(self):
        env = self.environment("requests", "ko_KR.UTF-8")
        port = free_port()
        web = desktop_app_test.write_web(env, WEB_INDEX, WEB_APP,
                                         self.reports.server_address[1])
        desktop_app_test.write_node_entry(env, port, web)
        autostart = os.path.join(env["HOME"], ".config/autostart")
        os.makedirs(os.path.dirname(env["VARNEL_NODE_PROGRAM"]))
        os.symlink(NODE, env["VARNEL_NODE_PROGRAM"])
        self.browser(env)
        daemon = self.start_daemon()
        app = self.start(env)
        main = wait_for("the main window", lambda: windows_named("Varnel Code"))[0]
        wait_for("the node's page", lambda: self.all("loaded"))

        # 1. The first run's login entry, and the state the page got at its load.
        entry = os.path.join(autostart, "varnel-desktop.desktop")
        text = open(entry).read()
        self.assertIn(f'Exec="{os.path.realpath(desktop_app_test.DESKTOP)}" --background\n'
                      if " " in os.path.realpath(desktop_app_test.DESKTOP) else
                      f"Exec={os.path.realpath(desktop_app_test.DESKTOP)} --background\n", text)
        self.assertIn("로그인할 때 Varnel Code를 켜도록 해 뒀어요", self.app_log(env))
        enabled = '{"enabled":true,"changeable":true,"kind":"run"}'
        wait_for("the state at the load", lambda: enabled in [json.dumps(json.loads(s), separators=(",", ":"))
                                                             for s in self.all("autostart")])
        with open(entry, "a") as f:
            f.write("Hidden=true\n")
        self.go("https://varnel-app.invalid/autostart")
        wait_for("disabled by the user", lambda: any(json.loads(s).get("blockedBy") == "user"
                                                     for s in self.all("autostart")))
        self.go("https://varnel-app.invalid/autostart?on=0")
        wait_for("turned off", lambda: not os.path.exists(entry))
        wait_for("the state after", lambda: json.loads(self.all("autostart")[-1]) ==
                 {"enabled": False, "changeable": True, "kind": "run"})
        self.assertIn("로그인할 때 Varnel Code 실행: 끔", self.app_log(env))
        settings = json.load(open(os.path.join(env["HOME"], ".local/share/varnel-node/app-settings.json")))
        self.assertEqual(settings, {"autostartDefaulted": True})

        # 2. Notices.
        def show(notices, tags=None):
            query = {"n": json.dumps(notices)}
            if tags is not None:
                query["d"] = json.dumps(tags)
            self.go("https://varnel-notify.invalid/show?" + urllib.parse.urlencode(query))

        long_body = "  " + "가" * 300 + " "
        show([{"machine": "m", "session": "s1", "title": "<b>A & B</b>", "body": long_body, "tag": "t1"}])
        first = wait_for("the first notification", lambda: self.notifies())[-1]
        # The summary is plain text to the daemon: escaped, it would show the entities.
        self.assertEqual(first["summary"], "<b>A & B</b>")
        self.assertEqual(first["body"], "가" * 240 + "…")
        self.assertEqual(first["replaces"], 0)
        self.assertIn("default", first["actions"])
        self.assertEqual(first["hints"].get("suppress-sound"), True)
        show([{"machine": "m", "session": "s1", "title": "다시", "body": "두 번째", "tag": "t1", "sound": True}])
        second = wait_for("the replacing notification", lambda: len(self.notifies()) >= 2 and self.notifies()[1])
        self.assertEqual((second["replaces"], second["summary"], second["hints"].get("suppress-sound")),
                         (first["id"], "다시", False))
        self.go("https://varnel-notify.invalid/dismiss?" + urllib.parse.urlencode({"d": json.dumps(["t1", ""])}))
        wait_for("the withdrawal", lambda: {"call": "CloseNotification", "id": first["id"]} in self.calls)
        show([{"machine": "m", "session": "s2", "title": "세션", "body": "끝났어요", "id": "n9"}])
        untagged = wait_for("the untagged notification", lambda: len(self.notifies()) >= 3 and self.notifies()[2])
        self.assertEqual(untagged["replaces"], 0)
        self.screenshot("node-page-with-notices.png")
        daemon.stdin.write(f"invoke {untagged['id']}\n")
        daemon.stdin.flush()
        opened = wait_for("the page's notice call", lambda: self.all("opened"))
        self.assertEqual(json.loads(opened[0]), {"external": False, "id": "n9", "machine": "m", "session": "s2"})
        self.assertEqual(len(self.notifies()), 3)

        # 3. Sign-in: two clicks on the connect link, so two attempts; the first ends.
        for count in (1, 2):
            subprocess.run(["xdotool", "mousemove", "--window", str(main), "300", "300", "click", "1"], check=True)
            wait_for("the link in the browser", lambda: len(self.opened_links(env)) >= count)
        links = self.opened_links(env)
        returns = []
        for link in links:
            parts = urllib.parse.urlparse(link)
            self.assertEqual((parts.scheme, parts.netloc, parts.path), ("https", "account.varnel.dev", "/connect"))
            query = urllib.parse.parse_qs(parts.query)
            self.assertEqual(query["from"], ["app"])
            returns.append(query["return"][0])
        self.assertRegex(returns[1], r"^http://127\.0\.0\.1:[0-9]+/signin/[0-9a-f]{32}/$")
        self.assertNotIn(returns[1].split("/")[-2], self.app_log(env))
        wait_for("the first relay's end", lambda: self.curl(returns[0]).stdout.endswith("\n000"), 10)
        page = self.curl(returns[1])
        self.assertTrue(page.stdout.endswith("\n200"), page.stdout[-200:])
        self.assertIn("로그인을 마치는 중이에요…", page.stdout)
        refused = self.curl("-X", "POST", "--data-binary", "local=1", returns[1] + "done")
        self.assertEqual(refused.stdout, "로그인 정보가 맞지 않아요\n400")
        self.assertEqual(self.all("account"), [])
        accepted = self.curl("-X", "POST", "--data-binary", "#account=abc&local=1", returns[1] + "done")
        self.assertEqual(accepted.stdout, "ok\n200")
        wait_for("the page's sign-in call", lambda: self.all("account"))
        self.assertIn("브라우저 로그인 결과를 받았어요", self.app_log(env))
        self.assertTrue(self.curl(returns[1]).stdout.endswith("\n000"))  # the relay has ended
        loads = len(self.all("loaded"))
        self.go(f"http://127.0.0.1:{port}/")
        wait_for("the page's reload", lambda: len(self.all("loaded")) > loads)
        wait_for("the state pushed after the reload", lambda: len(self.all("autostart")) >= 4)
        self.assertEqual(self.all("account"), ["account=abc&local=1"])

        # A page without its sign-in call: the result waits in the app (the page's address
        # never carries it) until a page that has the call is loaded.
        loads = len(self.all("loaded"))
        self.go(f"http://127.0.0.1:{port}/?late=1")
        wait_for("the page without the call", lambda: len(self.all("loaded")) > loads)
        subprocess.run(["xdotool", "mousemove", "--window", str(main), "300", "300", "click", "1"], check=True)
        wait_for("the third link", lambda: len(self.opened_links(env)) >= 3)
        late = urllib.parse.parse_qs(urllib.parse.urlparse(self.opened_links(env)[2]).query)["return"][0]
        self.assertEqual(self.curl("-X", "POST", "--data-binary", "web=1", late + "done").stdout, "ok\n200")
        wait_for("the second accepted result", lambda: self.app_log(env).count("브라우저 로그인 결과를 받았어요") == 2)
        loads = len(self.all("loaded"))
        self.go(f"http://127.0.0.1:{port}/?late=1&again=1")
        wait_for("another page without the call", lambda: len(self.all("loaded")) > loads)
        self.assertEqual(self.all("account"), ["account=abc&local=1"])
        self.go(f"http://127.0.0.1:{port}/")
        wait_for("the waiting result", lambda: len(self.all("account")) == 2)
        self.assertEqual(self.all("account"), ["account=abc&local=1", "web=1"])

        # 4. Only the page's main frame reaches the reserved hosts: its frames' notice asks
        # come before the main frame's next one, which alone is shown.
        self.go("frames:https://varnel-notify.invalid/show?" + urllib.parse.urlencode(
            {"n": json.dumps([{"machine": "m", "session": "s3", "title": "액자", "body": "틀 안"}])}))
        wait_for("the frames' navigations", lambda: sorted(self.all("framed")) == ["same-origin", "sandboxed"])
        show([{"machine": "m", "session": "s4", "title": "본문", "body": "창의 문서"}])
        wait_for("the main frame's notification", lambda: "본문" in [n["summary"] for n in self.notifies()])
        self.assertEqual([n["summary"] for n in self.notifies()[3:]], ["본문"])
        self.quit_app(env, app)


if __name__ == "__main__":
    unittest.main(verbosity=2, defaultTest=["Requests.test_autostart_notices_and_sign_in"])
