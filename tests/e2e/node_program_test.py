#!/usr/bin/env python3
"""End-to-end checks of the built varnel-node program: start-up and port choice, info and
pairing over HTTP, the static web app (with a headless Chromium screenshot), stop by
SIGTERM with a request in flight, the data-folder lock, recovery after kill -9, and the
XDG autostart entry with the node sweep. Each check runs on temporary folders."""

import hashlib
import json
import os
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import zlib

BUILD = os.environ.get("VARNEL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build/default"))
NODE = os.path.join(BUILD, "node", "main", "varnel-node")


def free_port(low=7780, high=7799):
    for port in range(low, high + 1):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise unittest.SkipTest("no free port in 7780-7799")


# How long to wait for what normally takes milliseconds: only reached when it never comes,
# so generous enough for a loaded CI machine.
PATIENCE = 60


def http(port, method, path, body=None, headers=None, timeout=PATIENCE):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body, method=method,
                                     headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return response.status, dict(response.headers), response.read()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read()


def installed_claude(test):
    """The pinned real agent CLI, installed on first use under the cache's lock (through
    scripts/install-claude.sh): the last line the installer prints."""
    installer = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                             "install-claude.sh")
    installed = subprocess.run([installer], capture_output=True, text=True, timeout=900)
    test.assertEqual(installed.returncode, 0, installed.stderr)
    return installed.stdout.strip().splitlines()[-1]


# The scripted model's side of the agent lab (../shared/agent-lab): an API key the agent's
# home has approved, and the model server itself.
LAB = os.path.join(os.environ.get("VARNEL_SHARED_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "..",
                                                                       "shared")), "agent-lab")
API_KEY = "sk-ant-api03-fakefakefakefakefakefakefakefake"


def scripted_agent(test, box, rules, folder_name="project", inside=lambda command: command, log=None):
    """Starts the scripted model with `rules` (ended with the test), makes `folder_name` in the
    box a trusted project of an onboarded agent home, and sets the box's environment so the
    node launches the pinned real CLI against the model. `inside` wraps the model's command
    (to run it in the node's network namespace, whose loopback the CLI calls); with `log`, the
    model appends every request it gets to that file, one JSON line each. Returns
    (folder, model port)."""
    claude = installed_claude(test)
    with open(os.path.join(box.root, "rules.json"), "w") as f:
        json.dump(rules, f)
    logged = ["--log", log] if log else []
    model = subprocess.Popen(inside(["python3", os.path.join(LAB, "fake-model.py"), "--port", "0", "--rules",
                                     os.path.join(box.root, "rules.json"), *logged]),
                             stdout=subprocess.PIPE, text=True)
    test.addCleanup(model.wait)
    test.addCleanup(model.stdout.close)
    test.addCleanup(model.send_signal, signal.SIGTERM)
    port = int(model.stdout.readline())
    folder = os.path.realpath(os.path.join(box.root, folder_name))
    os.makedirs(folder)
    with open(os.path.join(box.root, ".claude.json"), "w") as f:
        json.dump({"hasCompletedOnboarding": True, "theme": "dark", "numStartups": 5,
                   "customApiKeyResponses": {"approved": [API_KEY[-20:]], "rejected": []},
                   "projects": {folder: {"hasTrustDialogAccepted": True}}}, f)
    box.env.update(VARNEL_CLAUDE_PATH=claude, ANTHROPIC_API_KEY=API_KEY, ANTHROPIC_BASE_URL=f"http://127.0.0.1:{port}",
                   CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC="1")
    return folder, port


class Sandbox:
    """A home, data folder and state folder of their own, removed afterwards."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="varnel-e2e-")
        self.data = os.path.join(self.root, "data")
        self.web = os.path.join(self.root, "web")
        os.makedirs(os.path.join(self.web, "assets"))
        with open(os.path.join(self.web, "index.html"), "w") as f:
            f.write('<!doctype html><html><head><link rel="stylesheet" href="/assets/app.css">'
                    '</head><body><div id="box">Varnel</div></body></html>')
        with open(os.path.join(self.web, "assets", "app.css"), "w") as f:
            f.write("html,body{margin:0;background:#ff0000;height:100%}")
        self.env = dict(os.environ, HOME=self.root, VARNEL_NODE_DIR=self.data,
                        XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                        XDG_STATE_HOME=os.path.join(self.root, "state"),
                        XDG_RUNTIME_DIR=self.root)
        self.env.pop("CLAUDE_CODE_OAUTH_TOKEN", None)
        self.processes = []

    def start(self, *args, preexec_fn=None, program=NODE):
        log = open(os.path.join(self.root, f"node-{len(self.processes)}.log"), "w+")
        process = subprocess.Popen([program, "run", *args], env=self.env, stdout=log, stderr=log,
                                   preexec_fn=preexec_fn)
        process.log = log
        self.processes.append(process)
        return process

    def wait_listening(self, process, timeout=PATIENCE):
        deadline = time.time() + timeout
        while time.time() < deadline:
            text = self.output(process)
            found = re.search(r"127\.0\.0\.1:(\d+)에서 듣고 있어요", text)
            if found:
                return int(found.group(1))
            if process.poll() is not None:
                raise AssertionError(f"node ended with {process.returncode}: {text}")
            time.sleep(0.02)
        raise AssertionError("node did not listen: " + self.output(process))

    def output(self, process):
        process.log.flush()
        with open(process.log.name) as f:
            return f.read()

    def command(self, *args, stdin=None, preexec_fn=None, program=NODE):
        return subprocess.run([program, *args], env=self.env, input=stdin, capture_output=True,
                              text=True, timeout=60, preexec_fn=preexec_fn)

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.log.close()
        shutil.rmtree(self.root, ignore_errors=True)


def running(pid):
    """Whether the process exists and has not ended (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def png_has_red(path):
    """Whether the PNG (8-bit RGB or RGBA, as Chromium writes it) holds a pure red pixel."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    offset, idat, width, height, kind = 8, b"", 0, 0, 0
    while offset < len(data):
        length, name = struct.unpack(">I4s", data[offset:offset + 8])
        chunk = data[offset + 8:offset + 8 + length]
        if name == b"IHDR":
            width, height, depth, kind = struct.unpack(">IIBB", chunk[:10])
        elif name == b"IDAT":
            idat += chunk
        offset += 12 + length
    raw = zlib.decompress(idat)
    channels = 4 if kind == 6 else 3
    stride = width * channels
    previous = bytearray(stride)
    position = 0
    for _ in range(height):
        kind_of_filter = raw[position]
        line = bytearray(raw[position + 1:position + 1 + stride])
        position += 1 + stride
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind_of_filter == 1:
                line[i] = (line[i] + left) & 255
            elif kind_of_filter == 2:
                line[i] = (line[i] + up) & 255
            elif kind_of_filter == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind_of_filter == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                line[i] = (line[i] + pred) & 255
        for x in range(0, stride, channels):
            if line[x] > 240 and line[x + 1] < 15 and line[x + 2] < 15:
                return True
        previous = line
    return False


class NodeProgramTest(unittest.TestCase):
    def setUp(self):
        if not os.access(NODE, os.X_OK):
            self.fail(f"{NODE} is not built")
        self.box = Sandbox()

    def tearDown(self):
        self.box.close()

    def test_short_commands(self):
        self.assertEqual(self.box.command("version").stdout, "varnel-node 1.30.0 (Linux, protocol 1)\n")
        unknown = self.box.command("logon")
        self.assertEqual(unknown.returncode, 2)
        self.assertTrue(unknown.stdout.startswith("사용법:\n"))
        no_code = self.box.command("login", stdin="")
        self.assertEqual((no_code.returncode, no_code.stderr),
                         (1, "연결 코드가 필요해요: varnel-node login < 연결 코드(VC1.…)를 담은 파일\n"))
        self.assertEqual(self.box.command().returncode, 0)
        # Help of any command shows the usage and starts or writes nothing.
        for args in (["run", "--help"], ["run", "--port", "auto", "-h"], ["control", "start", "--help"],
                     ["join", "--help"], ["help"]):
            helped = self.box.command(*args)
            self.assertEqual(helped.returncode, 0, args)
            self.assertTrue(helped.stdout.startswith("사용법:\n"), args)
            # Each command's help is its own: run's lists no other command.
            if args[0] != "help":
                self.assertTrue(helped.stdout.startswith(f"사용법:\n  varnel-node {args[0]} "), (args, helped.stdout))
                self.assertNotIn("varnel-node version", helped.stdout, args)
        self.assertFalse(os.path.exists(self.box.data))
        bad = self.box.command("run", "--port", "Auto")
        self.assertEqual((bad.returncode, bad.stderr), (1, "--port는 숫자나 auto여야 해요.\n"))
        self.assertFalse(os.path.exists(self.box.data))
        # No node ever ran on this data folder: the command says where it looked.
        self.assertEqual(self.box.command("pair").stderr,
                         f"노드를 한 번 켠 뒤에 다시 해 주세요. (찾아본 데이터 폴더: {self.box.data})\n")
        token = "sk-ant-oat01-" + "a" * 40
        saved = self.box.command("claude-token", stdin=f"  {token}  \n")
        self.assertEqual(saved.returncode, 0, saved.stderr)
        path = os.path.join(self.box.data, "claude-token")
        self.assertEqual(oct(os.stat(path).st_mode & 0o777), "0o600")
        self.assertEqual(oct(os.stat(self.box.data).st_mode & 0o777), "0o700")
        self.assertEqual(self.box.command("claude-token", stdin="").returncode, 1)
        self.assertIn("토큰을 지웠어요", self.box.command("claude-token", "--clear").stdout)
        self.assertEqual(self.box.command("claude-token", "--clear").stdout, "저장한 Claude 토큰이 없어요.\n")

    def test_a_root_of_the_whole_disk_is_refused_before_anything_starts(self):
        link = os.path.join(self.box.root, "disk")
        os.symlink("/", link)
        for root in ["/", "/tmp/..", link]:
            with self.subTest(root=root):
                refused = subprocess.run([NODE, "run", "--port", "auto", "--root", self.box.root,
                                          "--root", root], env=self.box.env, capture_output=True,
                                         text=True, timeout=PATIENCE)
                self.assertEqual((refused.returncode, refused.stderr),
                                 (1, "--root로 디스크 전체(/)를 열 수는 없어요. 그 안의 폴더를 "
                                     f"골라 주세요: {root}\n"))
                self.assertFalse(os.path.exists(self.box.data))

    def test_crash_check_leaves_a_record_and_dies_of_the_fault(self):
        missing = self.box.command("crash-check")
        self.assertEqual((missing.returncode, missing.stderr), (1, "crash-check <폴더>\n"))
        folder = os.path.join(self.box.root, "dumps")
        # No core file: the record is what is checked, and CI's folders stay clean.
        no_core = lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        crashed = self.box.command("crash-check", folder, preexec_fn=no_core)
        self.assertEqual(crashed.returncode, -signal.SIGSEGV, crashed.stderr)
        line = re.fullmatch(r"ERROR 노드가 처리되지 않은 예외 0x0000000B로 끝나요\. 덤프: (.*)\n",
                            crashed.stderr)
        self.assertIsNotNone(line, crashed.stderr)
        record = line.group(1)
        self.assertEqual(os.path.dirname(record), os.path.join(folder, "crash"))
        self.assertRegex(os.path.basename(record), r"^varnel-node-\d{8}-\d{6}Z-\d+\.crash$")
        self.assertGreater(os.path.getsize(record), 0)

    def test_run_pair_serve_and_stop(self):
        wanted = free_port()
        os.makedirs(self.box.data, mode=0o700)
        with open(os.path.join(self.box.data, "run.json"), "w") as f:
            json.dump({"port": wanted, "pid": 1}, f)
        holder = socket.socket()
        holder.bind(("127.0.0.1", wanted))
        holder.listen(1)
        node = self.box.start("--port", "auto", "--web", self.box.web)
        port = self.box.wait_listening(node)
        holder.close()
        text = self.box.output(node)
        self.assertNotEqual(port, wanted)
        self.assertIn(f"포트 {wanted}은(는) 다른 계정·프로그램이 쓰고 있어 {port}에서 들어요", text)
        self.assertRegex(text, r"짝지은 기기가 없어요. 화면에서 이 코드를 입력하세요: \d{6} \(5분\)")
        self.assertTrue(os.path.isdir(os.path.join(self.box.data, "crash")), "crash records not armed")
        with open(os.path.join(self.box.data, "run.json")) as f:
            self.assertEqual(json.load(f), {"port": port, "pid": node.pid})

        status, _, body = http(port, "GET", "/api/info")
        info = json.loads(body)
        self.assertEqual((status, info["os"], info["protocolVersion"]), (200, "Linux", 1))

        paired = self.box.command("pair")
        self.assertEqual(paired.returncode, 0, paired.stderr)
        code = re.search(r"짝짓기 코드: (\d{6}) \(5분 동안 한 번\)", paired.stdout).group(1)
        self.assertIn(f"이 노드 화면: http://127.0.0.1:{port}", paired.stdout)
        wrong = "000000" if code != "000000" else "111111"
        status, _, body = http(port, "POST", "/api/pair", json.dumps({"code": wrong}).encode())
        self.assertEqual((status, body.decode()), (401, "코드가 맞지 않아요."))
        status, _, body = http(port, "POST", "/api/pair", json.dumps({"code": code, "name": "e2e"}).encode())
        self.assertEqual(status, 200, body)
        token = json.loads(body)["token"]
        devices_path = os.path.join(self.box.data, "devices.json")
        with open(devices_path) as f:
            devices = json.load(f)
        self.assertEqual(devices[0]["tokenHash"], hashlib.sha256(token.encode()).hexdigest())
        self.assertEqual(devices[0]["name"], "e2e")
        for name in ("devices.json", "admin.secret"):
            self.assertEqual(oct(os.stat(os.path.join(self.box.data, name)).st_mode & 0o777), "0o600", name)
        status, _, body = http(port, "GET", "/api/admin/sessions", headers={"X-Varnel-Admin": "wrong"})
        self.assertEqual((status, body.decode()), (403, "권한이 없어요"))

        status, headers, body = http(port, "GET", "/")
        self.assertEqual((status, headers["Cache-Control"]), (200, "no-cache"))
        status, headers, body = http(port, "GET", "/assets/app.css")
        self.assertEqual(headers["Cache-Control"], "public, max-age=31536000, immutable")
        self.screenshot(port)

        # A request in flight: a connection that sent half of its head.
        hanging = socket.create_connection(("127.0.0.1", port))
        hanging.sendall(b"GET /api/info HTTP/1.1\r\nHost: x\r\n")
        time.sleep(0.1)
        started = time.time()
        node.send_signal(signal.SIGTERM)
        self.assertEqual(node.wait(timeout=PATIENCE), 0)
        self.assertLess(time.time() - started, 4.5)
        hanging.close()

    def screenshot(self, port):
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        self.assertIsNotNone(chromium, "chromium is installed by scripts/install-deps.sh")
        picture = os.path.join(self.box.root, "shot.png")
        subprocess.run([chromium, "--headless=new", "--no-sandbox", "--disable-gpu",
                        "--no-first-run", f"--user-data-dir={self.box.root}/chromium",
                        f"--screenshot={picture}", "--window-size=320,240",
                        f"http://127.0.0.1:{port}/"],
                       env=self.box.env, capture_output=True, timeout=120)
        self.assertTrue(os.path.exists(picture), "no screenshot")
        self.assertTrue(png_has_red(picture), "the page's stylesheet did not reach the browser")

    def test_lock_and_recovery_after_kill(self):
        first = self.box.start("--port", "0")
        port = self.box.wait_listening(first)
        second = self.box.command("run", "--port", "0")
        self.assertEqual(second.returncode, 1)
        self.assertIn("데이터 폴더를 잠그지 못했어요", second.stderr)
        code = re.search(r"(\d{6}) \(5분\)", self.box.output(first)).group(1)
        status, _, _ = http(port, "POST", "/api/pair", json.dumps({"code": code}).encode())
        self.assertEqual(status, 200)
        first.kill()
        first.wait()
        again = self.box.start("--port", "0")
        self.box.wait_listening(again)
        self.assertNotIn("짝지은 기기가 없어요", self.box.output(again))
        with open(os.path.join(self.box.data, "node.json")) as f:
            self.assertEqual(set(json.load(f)), {"id", "name"})
        with open(os.path.join(self.box.data, "devices.json")) as f:
            self.assertEqual(len(json.load(f)), 1)
        with open(os.path.join(self.box.data, "run.json")) as f:
            self.assertEqual(json.load(f)["pid"], again.pid)
        with open(os.path.join(self.box.data, "admin.secret")) as f:
            self.assertRegex(f.read(), r"^[0-9a-f]{64}$")
        # The killed node's leftovers are gone before the new one listens; a temporary file
        # seen later is the new node's own write in flight (its font record), which ends.
        deadline = time.monotonic() + PATIENCE
        while True:
            left = [n for n in os.listdir(self.box.data) if ".tmp" in n or "broken" in n]
            if not left or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(left, [])
        again.send_signal(signal.SIGINT)
        self.assertEqual(again.wait(timeout=PATIENCE), 0)

    def test_pair_sends_the_secret_only_to_its_own_account(self):
        node = self.box.start("--port", "0")
        port = self.box.wait_listening(node)
        # Another account holding a copy of the secret, facing a listener it does not own.
        other = os.path.join(self.box.root, "other")
        os.makedirs(other)
        shutil.copy(os.path.join(self.box.data, "admin.secret"), other)
        os.chmod(self.box.root, 0o755)
        subprocess.run(["chown", "-R", "65534:65534", other], check=True)
        env = dict(self.box.env, VARNEL_NODE_DIR=other, HOME=other)
        refused = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  NODE, "pair", "--port", str(port)],
                                 env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(refused.returncode, 1, refused.stdout)
        self.assertIn("관리 비밀을 보내지 않았어요", refused.stderr)
        self.assertNotIn("짝짓기 코드", refused.stdout)
        mine = self.box.command("pair", "--port", str(port))
        self.assertEqual(mine.returncode, 0, mine.stderr)

    def test_network_commands_reach_the_running_node(self):
        node = self.box.start("--port", "0")
        port = self.box.wait_listening(node)
        # A PC that is no control PC makes no invite: the node's own refusal is printed.
        for args in [("invite", "--port", str(port)), ("invite",)]:
            refused = self.box.command(*args)
            self.assertEqual((refused.returncode, refused.stdout, refused.stderr),
                             (1, "", "이 기기는 제어 PC가 아니에요. 초대 코드는 제어 PC에서 만들어요.\n"), args)
        bad = self.box.command("join", stdin="not-an-invite\n")
        self.assertEqual((bad.returncode, bad.stderr),
                         (1, "Varnel Code 초대 코드가 아니에요 (varnel1.로 시작해요)\n"))
        # An invite in the arguments, open to every account of the PC, is refused unsent.
        in_arguments = self.box.command("join", "varnel1.abc", stdin="")
        self.assertEqual((in_arguments.returncode, in_arguments.stderr),
                         (1, "초대 코드는 명령줄이 아니라 표준 입력으로 주세요 (명령줄은 이 PC의 다른 계정도 읽어요): "
                             "varnel-node join < 초대 코드 파일\n"))
        renamed = self.box.command("rename", "연구실", "PC")
        self.assertEqual((renamed.returncode, renamed.stdout),
                         (0, "이 기기 이름을 '연구실 PC'(으)로 바꿨어요. 다른 기기 화면에는 1분 안에 보여요.\n"),
                         renamed.stderr)
        self.assertEqual(json.loads(http(port, "GET", "/api/info")[2])["name"], "연구실 PC")

    def test_restart_rebinds_its_port_at_once_and_reports_an_unwritable_run_record(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        os.makedirs(os.path.join(self.box.data, "run.json", "x"), mode=0o700)
        first = self.box.start("--port", str(port))
        self.box.wait_listening(first)
        self.assertRegex(self.box.output(first), r"ERROR run.json을 쓰지 못했어요: ")
        for _ in range(5):  # connections closed by the server leave TIME_WAIT behind
            self.assertEqual(http(port, "GET", "/api/info")[0], 200)
        first.send_signal(signal.SIGTERM)
        self.assertEqual(first.wait(timeout=PATIENCE), 0)
        again = self.box.start("--port", str(port))
        self.assertEqual(self.box.wait_listening(again), port)
        taken = self.box.command("run", "--port", str(port), "--env",
                                 "VARNEL_NODE_DIR=" + os.path.join(self.box.root, "other"))
        self.assertEqual(taken.returncode, 1)
        self.assertIn("노드를 켜지 못했어요: ", taken.stderr)
        self.assertIn(f"포트 {port}을(를) 쓰는 프로그램: {os.path.realpath(NODE)} (PID {again.pid})",
                      taken.stderr)

    def test_log_file_is_private(self):
        state = os.path.join(self.box.root, "state", "varnel-node")
        node = self.box.start("--port", "0", "--log")
        deadline = time.time() + PATIENCE
        log = os.path.join(state, "node.log")
        while time.time() < deadline and not (os.path.exists(log) and "듣고 있어요" in open(log).read()):
            time.sleep(0.05)
        self.assertIn("듣고 있어요", open(log).read())
        self.assertEqual(oct(os.stat(log).st_mode & 0o777), "0o600")
        self.assertEqual(oct(os.stat(state).st_mode & 0o777), "0o700")
        node.send_signal(signal.SIGTERM)
        self.assertEqual(node.wait(timeout=PATIENCE), 0)

    def test_start_removes_leftovers_and_raises_the_open_file_limit_and_stop_keeps_only_the_port(self):
        os.makedirs(self.box.data, mode=0o700)
        # What writers killed in the middle of a replace leave behind, and what is not theirs.
        leftovers = [".devices.json.0f8b7c1e-3a2d-4c5b-9e8f-7a6b5c4d3e2f.tmp",
                     ".admin.secret.00000000-0000-4000-8000-000000000000.tmp"]
        kept = [".devices.json.not-a-uuid.tmp", "notes.tmp"]
        for name in leftovers + kept:
            with open(os.path.join(self.box.data, name), "w") as f:
                f.write("token hashes")
        low = lambda: resource.setrlimit(resource.RLIMIT_NOFILE,
                                         (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        process = self.box.start("--port", "0", preexec_fn=low)
        port = self.box.wait_listening(process)
        names = os.listdir(self.box.data)
        for name in leftovers:
            self.assertNotIn(name, names)
        for name in kept:
            self.assertIn(name, names)
        self.assertIn("쓰다 만 임시 파일 2개를 지웠어요", self.box.output(process))
        with open(f"/proc/{process.pid}/limits") as f:
            row = next(line for line in f if line.startswith("Max open files"))
        soft, hard = row.split()[3:5]
        self.assertEqual(soft, hard, row)
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=PATIENCE), 0)
        # The port is remembered for the next start; no process is named as running.
        with open(os.path.join(self.box.data, "run.json")) as f:
            self.assertEqual(json.load(f), {"port": port})

    def test_pair_with_no_node_listening_says_it_could_not_connect(self):
        os.makedirs(self.box.data, mode=0o700)
        with open(os.path.join(self.box.data, "admin.secret"), "w") as f:
            f.write("a" * 64)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        # Nothing listens on the port now.
        refused = self.box.command("pair", "--port", str(port))
        self.assertEqual(refused.returncode, 1)
        self.assertEqual(refused.stderr, f"노드(포트 {port})에 연결하지 못했어요. varnel-node run으로 켜져 "
                                         "있는지 확인해 주세요.\n")

    def test_damaged_device_file_is_moved_aside(self):
        os.makedirs(self.box.data, mode=0o700)
        with open(os.path.join(self.box.data, "devices.json"), "w") as f:
            f.write('[{"id":')
        node = self.box.start("--port", "0")
        self.box.wait_listening(node)
        text = self.box.output(node)
        self.assertRegex(text, r"ERROR devices.json을 읽지 못해 devices.json.broken-\d+로 옮겼어요")
        aside = [n for n in os.listdir(self.box.data) if n.startswith("devices.json.broken-")]
        self.assertEqual(len(aside), 1)

    def test_a_node_json_it_cannot_read_fails_the_start_and_is_left(self):
        # Other PCs know the node by node.json's id: a start that cannot read it makes none.
        os.makedirs(os.path.join(self.box.data, "node.json"), mode=0o700)
        refused = subprocess.run([NODE, "run", "--port", "0"], env=self.box.env, capture_output=True,
                                 text=True, timeout=PATIENCE)
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assertRegex(refused.stderr, r"^노드를 켜지 못했어요: node.json을 읽지 못했어요: .+\n$")
        self.assertTrue(os.path.isdir(os.path.join(self.box.data, "node.json")))
        self.assertEqual([n for n in os.listdir(self.box.data) if n.startswith("node.json")], ["node.json"])

    def test_install_sweep_and_uninstall(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        # A copy of its own: uninstall stops every node run from the installed program's
        # folder, and the build folder's program runs the other tests' nodes meanwhile.
        program = os.path.join(self.box.root, "program", "varnel-node")
        os.makedirs(os.path.dirname(program))
        shutil.copy2(NODE, program)
        installed = self.box.command("install", "--port", str(port), "--web", "web", program=program)
        self.assertEqual(installed.returncode, 0, installed.stderr)
        entry = os.path.join(self.box.root, "config", "autostart", "varnel-node.desktop")
        valid = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual(valid.returncode, 0, valid.stdout + valid.stderr)
        with open(entry) as f:
            text = f.read()
        self.assertIn(f"run --port {port} --web {os.getcwd()}/web", text)
        self.assertIn(f"--env VARNEL_NODE_DIR={self.box.data}", text)
        pid = int(re.search(r"PID (\d+)", installed.stdout).group(1))
        deadline = time.time() + PATIENCE
        while time.time() < deadline:
            try:
                if http(port, "GET", "/api/info")[0] == 200:
                    break
            except OSError:
                time.sleep(0.05)
        self.assertEqual(http(port, "GET", "/api/info")[0], 200)

        removed = self.box.command("uninstall", program=program)
        self.assertEqual(removed.returncode, 0, removed.stderr)
        self.assertIn("로그인 때 켜지지 않게 했어요.", removed.stdout)
        self.assertIn(f"켜 둔 노드 {os.path.realpath(program)} (PID {pid})를 껐어요.", removed.stdout)
        self.assertFalse(os.path.exists(entry))
        self.assertFalse(running(pid))

        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", port))
        holder.listen(1)
        again = self.box.command("uninstall", "--port", str(port), program=program)
        holder.close()
        self.assertEqual(again.returncode, 0)
        self.assertIn("로그인 실행 항목이 없었어요.", again.stdout)
        self.assertIn(f"노드 포트를 Varnel Code 노드가 아닌 프로그램이 쓰고 있어 끄지 않았어요: ", again.stdout)
        self.assertIn(f"(PID {os.getpid()})", again.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
