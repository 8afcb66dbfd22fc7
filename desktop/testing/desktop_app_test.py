#!/usr/bin/env python3
"""The desktop app's real checks: the built varnel-desktop with the built varnel-node, under
the private X server and session bus that ctest starts it in (xvfb-run, dbus-run-session), in
temporary homes. Screenshots (ImageMagick `import -window root`) go to the run's temporary
folder; with VARNEL_DESKTOP_KEEP=1 it is kept and named at the end.

1. The node program is missing: the waiting page shows the failed stage (screenshot). The
   program appears and the user presses [다시 시도]: the app starts the real node through the
   node's login entry (which serves this test's own web page, `--web`), the page sees its
   `#pair=` code and the test pairs with it (`POST /api/pair`) (screenshot of the node's
   page). The page opens an agent window (its title comes from the page), and a second one
   by a link (without an opener); neither page has `window.varnelNative`; its call of a page
   command is refused; its navigation to another loopback port is cancelled. With a tray
   host (the test's StatusNotifierWatcher) closing the main window hides it and keeps the
   app running; a second start shows it again; a start with --quit
   ends the first with exit code 0, and the node keeps running until the test stops it.
2. English: a node that is starting (node.pid names a live `varnel-node` of the app's data folder that does not
   answer) keeps the waiting page on its waiting message (screenshot), which is English.
   With no tray host, closing the main window does not hide it (it is iconified: nothing
   could bring a hidden window back).
3. Without a session bus a lock file keeps one instance, and --quit still ends it; without
   XDG_RUNTIME_DIR either, a lock folder in the temporary folder that is not the user's own
   (another account's, open to others, or with a link as the lock) is refused.
4. --quit with no app running ends at once with 0.
"""
import ctypes
import http.server
import json
import re
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

DESKTOP = os.environ["VARNEL_DESKTOP_PROGRAM"]
NODE = os.environ["VARNEL_NODE_PROGRAM_BUILT"]
DEADLINE = 60


def wait_for(what, check, seconds=DEADLINE):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Reports(http.server.ThreadingHTTPServer):
    """What the test's web pages tell the test (GET /report?...)."""

    def __init__(self):
        self.lines = []
        self.probes = 0
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), ReportHandler)

    def find(self, key):
        with self.lock:
            for line in self.lines:
                if key in line:
                    return line
        return None

    def find_where(self, key, value):
        with self.lock:
            for line in self.lines:
                if line.get(key) == value:
                    return line
        return None


class ReportHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        query = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
        with self.server.lock:
            if self.path.startswith("/api/info"):
                self.server.probes += 1
            else:
                self.server.lines.append({k: v[0] for k, v in query.items()})
        self.send_response(404 if self.path.startswith("/api/") else 204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Connection", "close")
        self.end_headers()

    def log_message(self, *args):
        pass


WEB_INDEX = """<!doctype html><html lang="ko"><head><meta charset="utf-8"><title>노드 화면</title>
<script src="app.js" defer></script></head>
<body style="background:#10243a;color:#fff;font:20px sans-serif">
<h1>노드의 웹 앱 (시험)</h1><p id="state">짝짓기 코드를 기다려요…</p></body></html>
"""

WEB_APP = """'use strict';
const report = (fields) => fetch('http://127.0.0.1:%(port)d/report?' + new URLSearchParams(fields), {mode: 'no-cors'});
const params = new URLSearchParams(location.hash.slice(1));
if (params.has('agent')) {
  document.title = '에이전트 시험 ' + params.get('agent');
  document.querySelector('h1').textContent = '에이전트 창 ' + params.get('agent');
  document.getElementById('state').textContent = 'varnelNative: ' + typeof window.varnelNative;
  report({agentPage: params.get('agent'), native: typeof window.varnelNative});
} else {
  document.getElementById('state').textContent = '짝짓기 코드를 받았어요 (' + (params.get('pair') || '').length + '자리)';
  report({pair: params.get('pair') || '', native: JSON.stringify(window.varnelNative || null)});
  const bridge = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.varnel;
  if (bridge) {
    bridge.postMessage({command: 'node_stage'}).then(
      (v) => report({command: 'answered', value: JSON.stringify(v)}),
      (e) => report({command: 'refused', error: String(e && e.message || e)}));
  } else {
    report({command: 'nobridge'});
  }
  window.open(location.origin + '/#agent=a1&agentSession=s1&agentMachine=m1', '', 'left=500,top=80,width=300,height=200');
  // A link to an agent's page: its window has no opener.
  const link = document.createElement('a');
  link.href = location.origin + '/#agent=a2&agentSession=s1&agentMachine=m1';
  link.target = '_blank';
  document.body.append(link);
  link.click();
  setTimeout(() => {
    location.href = 'http://127.0.0.1:%(port)d/report?navigated=1';
    setTimeout(() => report({stayed: location.origin}), 500);
  }, 300);
}
"""


class X11:
    """Sends the window manager's close request (WM_DELETE_WINDOW), as a title bar would."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                    ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                    ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        pass

    def __init__(self):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XInternAtom.restype = ctypes.c_ulong
        self.x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                      ctypes.c_void_p]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    def iconify_requested(self, window, action, seconds):
        """Runs `action` and waits for the app's iconify request of `window` (WM_CHANGE_STATE
        to IconicState, which a window manager would carry out): the test listens on the
        root window as a window manager does."""
        display = self.x.XOpenDisplay(None)
        try:
            self.x.XDefaultRootWindow.restype = ctypes.c_ulong
            self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
            self.x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
            self.x.XPending.argtypes = [ctypes.c_void_p]
            self.x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
            self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
            change_state = self.x.XInternAtom(display, b"WM_CHANGE_STATE", 0)
            self.x.XSelectInput(display, self.x.XDefaultRootWindow(display), 1 << 19)  # SubstructureNotify
            self.x.XSync(display, 0)
            action()
            end = time.monotonic() + seconds
            event = X11.Event()
            while time.monotonic() < end:
                while self.x.XPending(display):
                    self.x.XNextEvent(display, ctypes.byref(event))
                    client = event.client
                    if (client.type == 33 and client.message_type == change_state and client.window == window
                            and client.data[0] == 3):
                        return True
                time.sleep(0.05)
            return False
        finally:
            self.x.XCloseDisplay(display)

    def close_request(self, window):
        display = self.x.XOpenDisplay(None)
        event = X11.Event()
        event.client.type = 33  # ClientMessage
        event.client.window = window
        event.client.message_type = self.x.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.client.format = 32
        event.client.data[0] = self.x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.client.data[1] = 0  # CurrentTime
        self.x.XSendEvent(display, window, 0, 0, ctypes.byref(event))
        self.x.XFlush(display)
        self.x.XCloseDisplay(display)


X11.Event._fields_ = [("client", X11.ClientMessage), ("pad", ctypes.c_long * 24)]


def write_web(env, index, app, reports_port):
    """The test's own web app page in HOME/web (`app` gets the reports server's port); its folder."""
    web = os.path.join(env["HOME"], "web")
    os.makedirs(web)
    with open(os.path.join(web, "index.html"), "w", encoding="utf-8") as f:
        f.write(index)
    with open(os.path.join(web, "app.js"), "w", encoding="utf-8") as f:
        f.write(app % {"port": reports_port})
    return web


def write_node_entry(env, port, web=None):
    """The node's login entry: the test's node program on `port` (with `web` as its page)."""
    autostart = os.path.join(env["HOME"], ".config/autostart")
    os.makedirs(autostart, exist_ok=True)  # the app may have written its own entry
    serving = f" --web {web}" if web else ""
    with open(os.path.join(autostart, "varnel-node.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Varnel Node\n"
                f"Exec={env['VARNEL_NODE_PROGRAM']} run --port {port}{serving}\n")


def pixels(path, *selection):
    """How many pixels of the screenshot ImageMagick's `selection` turns white."""
    out = subprocess.run(["convert", path, "-alpha", "off", *selection, "-format", "%[fx:round(mean*w*h)]",
                          "info:"], capture_output=True, text=True, check=True).stdout
    return int(out.strip())


def retry_button_pixels(path):
    """The retry button's face (#f4f4f5): shown only with a failed stage."""
    return pixels(path, "-fill", "#000000", "+opaque", "#f4f4f5", "-fill", "#ffffff", "-opaque", "#f4f4f5")


def bright_pixels(path):
    """Light text: the heading alone while the page is pending, with the tagline and the
    status once it has its texts."""
    return pixels(path, "-colorspace", "Gray", "-threshold", "60%")


def windows_named(name):
    """The viewable top-level windows titled `name` (read as UTF-8 through xwininfo)."""
    env = dict(os.environ, LC_ALL="C.UTF-8")
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True,
                          text=True, env=env).stdout
    found = []
    for window, title in re.findall(r'^\s+(0x[0-9a-f]+) "(.*)": ', tree, re.M):
        if title != name:
            continue
        info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True, env=env).stdout
        if "Map State: IsViewable" in info:
            found.append(int(window, 16))
    return found


class DesktopApp(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="varnel-desktop-")
        self.shots = os.path.join(self.folder, "screenshots")
        os.makedirs(self.shots)
        self.processes = []
        self.homes = []
        self.reports = Reports()
        threading.Thread(target=self.reports.serve_forever, daemon=True).start()

    def tearDown(self):
        # A node the app started is not the test's child: it is found by its run.json.
        for home in self.homes:
            try:
                pid = json.load(open(os.path.join(home, ".local/share/varnel-node/run.json")))["pid"]
                if os.readlink(f"/proc/{pid}/exe") == os.path.realpath(NODE):
                    os.kill(pid, signal.SIGTERM)
                    wait_for("the node's stop", lambda: not os.path.exists(f"/proc/{pid}"), 20)
            except (OSError, KeyError, ValueError, AssertionError):
                pass
        for process in reversed(self.processes):
            if process.poll() is None:
                process.kill()
                process.wait()
        self.reports.shutdown()
        self.reports.server_close()
        if os.environ.get("VARNEL_DESKTOP_KEEP") == "1":
            print(f"screenshots kept in {self.shots}", file=sys.stderr)
        else:
            shutil.rmtree(self.folder, ignore_errors=True)

    def environment(self, name, language):
        home = os.path.join(self.folder, name)
        self.homes.append(home)
        runtime = os.path.join(home, "run")
        os.makedirs(runtime, mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("VARNEL_", "XDG_", "LC_")) and k not in ("LANG", "LANGUAGE")}
        env.update(HOME=home, XDG_RUNTIME_DIR=runtime, LANG=language, NO_AT_BRIDGE="1",
                   VARNEL_NODE_PROGRAM=os.path.join(home, "bin", "varnel-node"))
        return env

    def start(self, env, *arguments):
        with open(os.path.join(env["HOME"], "app.err"), "ab") as errors:
            process = subprocess.Popen([DESKTOP, *arguments], env=env, stdout=subprocess.DEVNULL,
                                       stderr=errors)
        self.processes.append(process)
        return process

    def app_log(self, env):
        path = os.path.join(env["HOME"], ".local/share/varnel-node/app.log")
        return open(path, encoding="utf-8").read() if os.path.exists(path) else ""

    def screenshot(self, name):
        path = os.path.join(self.shots, name)
        subprocess.run(["import", "-window", "root", path], check=True)
        self.assertGreater(os.path.getsize(path), 3000, path)
        return path

    def screenshot_when(self, name, what, check):
        """Screenshots until `check(path)` holds (the page shows the state), within the deadline."""
        path = os.path.join(self.shots, name)

        def taken():
            subprocess.run(["import", "-window", "root", path], check=True)
            return check(path)
        wait_for(what, taken)
        return path

    def start_watcher(self):
        """A tray host of the test: the app's tray item registers with it."""
        watcher = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(__file__),
                                                                     "status_notifier_watcher.py")],
                                   stdout=subprocess.PIPE, text=True)
        self.processes.append(watcher)
        self.tray_items = []

        def read():
            for line in watcher.stdout:
                self.tray_items.append(line.split())
        threading.Thread(target=read, daemon=True).start()
        wait_for("the watcher's name", lambda: ["ready"] in self.tray_items)

    def tray_labels(self):
        """The labels of the tray item's menu, in order."""
        items = [i for i in self.tray_items if len(i) == 2]
        if not items:
            return []
        name, path = items[-1]
        menu = subprocess.run(["gdbus", "call", "--session", "--dest", name, "--object-path", path, "--method",
                               "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu"],
                              capture_output=True, text=True).stdout
        found = re.search(r"objectpath '([^']+)'", menu)
        if not found:
            return []
        layout = subprocess.run(["gdbus", "call", "--session", "--dest", name, "--object-path", found.group(1),
                                 "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"],
                                capture_output=True, text=True).stdout
        return re.findall(r"'label': <'([^']*)'>", layout)

    def tray_status(self, text):
        return lambda: (self.tray_labels() + ["", "", ""])[1] == text

    def quit_app(self, env, app):
        second = self.start(env, "--quit")
        self.assertEqual(second.wait(timeout=DEADLINE), 0)
        self.assertEqual(app.wait(timeout=DEADLINE), 0)

    def test_failed_stage_then_the_node_and_its_windows(self):
        env = self.environment("one", "ko_KR.UTF-8")
        self.start_watcher()
        app = self.start(env)
        # The window's first paint is the waiting page's, never the theme's light grey: it is
        # shown once its page has loaded, on the page's own background until the page's
        # first frame.
        main = wait_for("the main window", lambda: windows_named("Varnel Code"))[0]
        first = os.path.join(self.shots, "first-paint.png")
        subprocess.run(["import", "-window", str(main), first], check=True)
        self.assertLess(pixels(first, "-fill", "#000000", "+opaque", "#f6f5f4", "-fill", "#ffffff",
                               "-opaque", "#f6f5f4"), 1000, first)
        wait_for("the missing program in app.log", lambda: "노드 실행 파일이 없어요: " in self.app_log(env))
        self.screenshot_when("failed-stage.png", "the failed stage with its retry button",
                             lambda path: retry_button_pixels(path) > 1000)

        # The program comes back; the node's login entry names it with this test's page.
        port = free_port()
        web = write_web(env, WEB_INDEX, WEB_APP, self.reports.server_address[1])
        # The entry first: the watchdog may start the node as soon as its program is there.
        write_node_entry(env, port, web)
        os.makedirs(os.path.dirname(env["VARNEL_NODE_PROGRAM"]))
        os.symlink(NODE, env["VARNEL_NODE_PROGRAM"])
        subprocess.run(["xdotool", "windowfocus", "--sync", str(main), "key", "--clearmodifiers",
                        "Tab", "Return"], check=True)

        pair = wait_for("the page's pairing code", lambda: self.reports.find("pair"))
        self.assertRegex(pair["pair"], r"^[0-9]{6}$")
        native = json.loads(pair["native"])
        self.assertEqual(native, {"notify": "https://varnel-notify.invalid/",
                                  "autostart": "https://varnel-app.invalid/autostart",
                                  "filePaths": True})
        request = urllib.request.Request(f"http://127.0.0.1:{port}/api/pair", method="POST",
                                         data=json.dumps({"code": pair["pair"], "name": "desktop check"}).encode())
        with urllib.request.urlopen(request, timeout=10) as answer:
            self.assertIn("token", json.loads(answer.read()))
        self.assertIn("노드를 켜요: ", self.app_log(env))
        self.assertIn(f"짝짓기 코드를 받아 노드 화면을 열어요 (포트 {port})", self.app_log(env))
        self.assertNotIn(pair["pair"], self.app_log(env))

        # The node's page may not call the waiting page's commands.
        command = wait_for("the page command's outcome", lambda: self.reports.find("command"))
        self.assertEqual(command["command"], "refused", command)
        # An agent window opens, without the app's page object, titled by its page.
        for name in ("a1", "a2"):
            agent = wait_for(f"the agent page {name}", lambda: self.reports.find_where("agentPage", name))
            self.assertEqual(agent, {"agentPage": name, "native": "undefined"})
        agent_window = wait_for("the agent window's title", lambda: windows_named("에이전트 시험 a1"))[0]
        # Another loopback port is not the node's page: the navigation is cancelled.
        stayed = wait_for("the page after its navigation", lambda: self.reports.find("stayed"))
        self.assertEqual(stayed["stayed"], f"http://127.0.0.1:{port}")
        self.assertIsNone(self.reports.find("navigated"))
        # The agent window stands where the page asked, at its own size.
        geometry = subprocess.run(["xdotool", "getwindowgeometry", str(agent_window)], capture_output=True,
                                  text=True).stdout
        self.assertIn("Position: 500,80", geometry)
        self.assertIn("Geometry: 760x820", geometry)
        self.screenshot("node-page-and-agent-window.png")

        # Closing the main window hides it; the app runs on and shows it again on a second start.
        X11().close_request(main)
        wait_for("the main window hidden", lambda: main not in windows_named("Varnel Code"))
        self.assertIsNone(app.poll())
        second = self.start(env)
        self.assertEqual(second.wait(timeout=DEADLINE), 0)
        wait_for("the main window shown again", lambda: main in windows_named("Varnel Code"))
        self.assertIsNone(app.poll())

        self.quit_app(env, app)
        # The web app's storage lives with the node's data; WebKit's caches do not.
        data = os.path.join(env["HOME"], ".local/share/varnel-node")
        self.assertTrue(os.path.isdir(os.path.join(data, "webview")))
        self.assertTrue(os.path.isdir(os.path.join(env["HOME"], ".cache/varnel-desktop/webview/WebKitCache")))
        for _, folders, _ in os.walk(data):
            self.assertNotIn("WebKitCache", folders)
        # The node is not stopped with the app (tearDown stops it).
        run = json.load(open(os.path.join(env["HOME"], ".local/share/varnel-node/run.json")))
        self.assertEqual(os.readlink(f"/proc/{run['pid']}/exe"), os.path.realpath(NODE))

    def test_waiting_for_a_node_that_is_starting_in_english(self):
        env = self.environment("two", "en_US.UTF-8")
        # A "node" that runs but does not answer: a copy of sleep named varnel-node.
        bin_folder = os.path.dirname(env["VARNEL_NODE_PROGRAM"])
        os.makedirs(bin_folder)
        shutil.copy(shutil.which("sleep"), env["VARNEL_NODE_PROGRAM"])
        starting = subprocess.Popen([env["VARNEL_NODE_PROGRAM"], "300"])
        self.processes.append(starting)
        state = os.path.join(env["HOME"], ".local/state/varnel-node")
        data = os.path.join(env["HOME"], ".local/share/varnel-node")
        os.makedirs(state)
        os.makedirs(data)
        with open(os.path.join(state, "node.pid"), "w") as f:
            f.write(f"{starting.pid}\n{data}\n")
        # run.json names the test's listener, which counts the app's probes.
        with open(os.path.join(data, "run.json"), "w") as f:
            json.dump({"port": self.reports.server_address[1]}, f)
        app = self.start(env)
        # Three seconds of probes every 300 ms, then the flow waits for the starting node.
        wait_for("the probes past the first three seconds", lambda: self.reports.probes >= 13)
        wait_for("the main window", lambda: windows_named("Varnel Code"))
        # The page has its texts in a screenshot taken after the stage was published; it
        # polls every 300 ms, so the one after next shows the stage.
        self.screenshot_when("waiting-english.png", "the waiting page with its texts",
                             lambda path: bright_pixels(path) > 2600)
        time.sleep(0.4)
        self.screenshot("waiting-english.png")
        self.assertEqual(retry_button_pixels(os.path.join(self.shots, "waiting-english.png")), 0)
        self.assertNotIn("노드를 켜요", self.app_log(env))  # a starting node is waited for
        main = windows_named("Varnel Code")[0]
        x11 = X11()
        self.assertTrue(x11.iconify_requested(main, lambda: x11.close_request(main), DEADLINE))
        self.assertIn(main, windows_named("Varnel Code"))
        self.assertIsNone(app.poll())
        self.quit_app(env, app)

    def test_one_instance_without_a_session_bus(self):
        env = self.environment("four", "ko_KR.UTF-8")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        app = self.start(env)
        wait_for("the missing program in app.log", lambda: "노드 실행 파일이 없어요: " in self.app_log(env))
        lock = os.path.join(env["XDG_RUNTIME_DIR"], "varnel-desktop.lock")
        self.assertEqual(open(lock).read(), str(app.pid))
        # A second start cannot reach the first without a bus: it ends, and the first runs on.
        second = self.start(env)
        self.assertEqual(second.wait(timeout=DEADLINE), 0)
        self.assertIsNone(app.poll())
        self.quit_app(env, app)

    def test_a_lock_folder_not_the_users_own_is_refused(self):
        # With no runtime folder the lock goes to the temporary folder, where another account
        # may have made the app's folder first, or left a link to one of the user's files.
        env = self.environment("five", "ko_KR.UTF-8")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("XDG_RUNTIME_DIR")
        temporary = os.path.join(env["HOME"], "tmp")
        os.makedirs(temporary)
        env["TMPDIR"] = temporary
        folder = os.path.join(temporary, f"varnel-desktop-{os.getuid()}")
        victim = os.path.join(env["HOME"], "victim.txt")
        with open(victim, "w") as out:
            out.write("kept")
        for case in ("another account's", "open to others", "a link as the lock"):
            with self.subTest(case):
                shutil.rmtree(folder, ignore_errors=True)
                os.mkdir(folder, 0o700)
                if case == "another account's":
                    os.chown(folder, 65534, 65534)
                elif case == "open to others":
                    os.chmod(folder, 0o777)
                else:
                    os.symlink(victim, os.path.join(folder, "varnel-desktop.lock"))
                app = self.start(env)
                self.assertEqual(app.wait(timeout=DEADLINE), 1)
                self.assertEqual(open(victim).read(), "kept")

    def test_quit_without_a_running_app(self):
        env = self.environment("three", "ko_KR.UTF-8")
        quit_only = self.start(env, "--quit")
        self.assertEqual(quit_only.wait(timeout=DEADLINE), 0)
        self.assertEqual(self.app_log(env), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
