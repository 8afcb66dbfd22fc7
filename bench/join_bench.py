#!/usr/bin/env python3
"""join_bench: the cost of `varnel-net join`'s local window and tunnel over the mesh, beside
nebula alone, in one run of net-lab's two-NAT namespaces (root).

  bench/join_bench.py [requests]     # build/default's varnel-net; VARNEL_BUILD_DIR to change
                                     # (VARNEL_SHARED_DIR: the folder holding net-lab/)

PC A and PC B join through the control PC; B runs a tiny HTTP responder (the same code on
B's loopback, where the window's requests end, and on B's mesh address, for the baseline),
a TCP echo and byte sinks. From A:
  - round trip: a 64-byte ping-pong on one TCP connection over nebula (the raw mesh RTT),
    back to back and once more taken between the requests below;
    an HTTP request on a fresh connection straight to B's mesh address (nebula, no window);
    the same request through A's local window (/peer/<B>/…: window, mesh, B's inbound
    listener, B's loopback). p50 and p90 of each, and how many connections the window
    keeps open to B behind them; and, on B, the request straight to its loopback responder
    (what B's side takes, neither window nor mesh);
  - bulk: 256 MiB into a sink over nebula and into the same sink through CONNECT in A's
    window (and iperf3 over nebula when installed);
  - memory: the join process's resident memory before and after 1,000 proxied requests and
    100 concurrent tunnels.
Prints one JSON object; the ratios the goals name are under "ratios"."""

import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BUILD = os.environ.get("VARNEL_BUILD_DIR",
                       os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "default"))
NET = os.path.join(BUILD, "net", "varnel-net")
# The shared folder beside the checkout, or VARNEL_SHARED_DIR (a worktree stands elsewhere).
SHARED = os.environ.get("VARNEL_SHARED_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared"))
LAB = os.path.join(SHARED, "net-lab", "topo.sh")
SECRET = "bench-secret-of-a"
BULK = 256 << 20


# --- B's side ------------------------------------------------------------------------------

def serve_b(mesh):
    """HTTP responder on 127.0.0.1:7780 and mesh:7790, echo on mesh:7791 and 127.0.0.1:7794,
    sinks on mesh:7792 and 127.0.0.1:7793."""
    answer = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"

    def http(conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        conn.sendall(answer)
        conn.close()

    def echo(conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while chunk := conn.recv(65536):
            conn.sendall(chunk)
        conn.close()

    def sink(conn):
        # The length comes first: the answer must not wait for an end of stream, which a
        # tunnel passes on by closing both ways.
        wanted = int.from_bytes(conn.recv(8, socket.MSG_WAITALL), "big")
        total = 0
        while total < wanted and (chunk := conn.recv(1 << 20)):
            total += len(chunk)
        conn.sendall(str(total).encode())
        conn.close()

    def listen(host, port, handle):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, port))
        s.listen(256)

        def loop():
            while True:
                conn, _ = s.accept()
                threading.Thread(target=handle, args=(conn,), daemon=True).start()
        threading.Thread(target=loop, daemon=True).start()

    listen("127.0.0.1", 7780, http)
    listen(mesh, 7790, http)
    listen(mesh, 7791, echo)
    listen(mesh, 7792, sink)
    listen("127.0.0.1", 7793, sink)
    listen("127.0.0.1", 7794, echo)
    print("serving", flush=True)
    threading.Event().wait()


# --- A's side ------------------------------------------------------------------------------

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def percentile(values, fraction):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * fraction))]


def http_once(host, port, path, secret=None):
    start = time.perf_counter()
    with socket.create_connection((host, port), timeout=30) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        extra = f"X-Varnel-Mesh: {secret}\r\n" if secret else ""
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: b\r\n{extra}Connection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    if not data.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(data[:200])
    return (time.perf_counter() - start) * 1000


def tunnel(window, peer, port):
    host, wport = window.rsplit(":", 1)
    s = socket.create_connection((host, int(wport)), timeout=60)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(f"CONNECT {peer}:{port} HTTP/1.1\r\nX-Varnel-Mesh: {SECRET}\r\n\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(4096)
    if not data.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(data[:200])
    return s


def bulk(s):
    block = b"x" * (1 << 20)
    start = time.perf_counter()
    s.sendall(BULK.to_bytes(8, "big"))
    sent = 0
    while sent < BULK:
        s.sendall(block)
        sent += len(block)
    got = int(s.recv(64))
    elapsed = time.perf_counter() - start
    s.close()
    assert got == BULK, got
    return BULK * 8 / elapsed / 1e6  # Mbit/s


def ping(s):
    start = time.perf_counter()
    s.sendall(b"p" * 64)
    got = 0
    while got < 64:
        got += len(s.recv(64 - got))
    return (time.perf_counter() - start) * 1000


def measure_a(window, peer, mesh, pid, requests):
    out = {}
    whost, wport = window.rsplit(":", 1)
    with socket.create_connection((mesh, 7791), timeout=30) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        rtts = [ping(s) for _ in range(requests)]
    out["tcpEchoOverNebulaMs"] = {"p50": percentile(rtts, 0.5), "p90": percentile(rtts, 0.9)}
    # Taken in turn, round by round, so that the machine's load falls on both alike. The
    # ping-pong is taken once more between the requests: back to back, every thread on the
    # way (nebula's on both PCs and the relay's) is still awake for the next packet, while a
    # request's packets come a millisecond apart, when the threads and their CPUs have
    # gone to sleep and each wake-up costs more.
    direct, window_rtts, echo_between = [], [], []
    with socket.create_connection((mesh, 7791), timeout=30) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for _ in range(requests):
            direct.append(http_once(mesh, 7790, "/api/info"))
            window_rtts.append(http_once(whost, int(wport), f"/peer/{peer}/api/info", SECRET))
            echo_between.append(ping(s))
    out["tcpEchoBetweenRequestsMs"] = {"p50": percentile(echo_between, 0.5),
                                       "p90": percentile(echo_between, 0.9)}
    # The window's connections to B's inbound listener left open behind the requests.
    held_open = subprocess.run(["ss", "-Htn", "state", "established", "dst", f"{mesh}:7780"],
                               capture_output=True, text=True).stdout
    out["windowConnectionsKeptToPeer"] = len(held_open.splitlines())
    out["httpOverNebulaMs"] = {"p50": percentile(direct, 0.5), "p90": percentile(direct, 0.9)}
    out["httpThroughWindowMs"] = {"p50": percentile(window_rtts, 0.5),
                                  "p90": percentile(window_rtts, 0.9)}

    raw = socket.create_connection((mesh, 7792), timeout=60)
    out["bulkOverNebulaMbps"] = bulk(raw)
    out["bulkThroughTunnelMbps"] = bulk(tunnel(window, peer, 7793))
    out["bulkOverNebulaAgainMbps"] = bulk(socket.create_connection((mesh, 7792), timeout=60))
    if shutil.which("iperf3"):
        ran = subprocess.run(["iperf3", "-c", mesh, "-p", "7795", "-t", "5", "-J"],
                             capture_output=True, text=True)
        try:
            out["iperf3OverNebulaMbps"] = json.loads(ran.stdout)["end"]["sum_received"][
                "bits_per_second"] / 1e6
        except (ValueError, KeyError):
            out["iperf3OverNebulaMbps"] = None

    before = rss_kib(pid)
    for _ in range(1000):
        http_once(whost, int(wport), f"/peer/{peer}/api/info", SECRET)
    after_requests = rss_kib(pid)
    held = [tunnel(window, peer, 7794) for _ in range(100)]
    for s in held:
        s.sendall(b"hello")
    for s in held:
        s.recv(16)
    with_tunnels = rss_kib(pid)
    for s in held:
        s.close()
    time.sleep(1)
    out["windowRssKiB"] = {"before": before, "after1000Requests": after_requests,
                           "with100Tunnels": with_tunnels, "after": rss_kib(pid)}
    print(json.dumps(out), flush=True)


# --- the lab -------------------------------------------------------------------------------

def main():
    requests = int(sys.argv[1]) if len(sys.argv) > 1 else 500
    prefix = f"vb{os.getpid() % 100000}"
    root = tempfile.mkdtemp(prefix="varnel-join-bench-")
    children = []

    def inside(host, command):
        return ["ip", "netns", "exec", prefix + host, *command]

    def start(host, command):
        child = subprocess.Popen(inside(host, command), stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        children.append(child)
        return child

    def event(child, name):
        while line := child.stdout.readline():
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if record.get("event") == name:
                return record
        raise RuntimeError(f"no {name} line")

    subprocess.run(["bash", LAB, "up", prefix], check=True)
    try:
        control = os.path.join(root, "control")
        server = start("lh", [NET, "control", "serve", "--dir=" + control,
                              "--url=http://198.51.100.1:8443", "--listen=:8443",
                              "--stun=198.51.100.1:4242", "--json", "--parent-stdin"])
        event(server, "ready")
        pcs = {}
        for host in ("a", "b"):
            code = json.loads(subprocess.run(
                inside("lh", [NET, "control", "invite", "--dir=" + control, "--json"]),
                capture_output=True, text=True, check=True).stdout)["code"]
            secret = SECRET if host == "a" else "bench-secret-of-b"
            pcs[host] = start(host, ["env", "VARNEL_MESH_SECRET=" + secret, NET, "join",
                                     "--dir=" + os.path.join(root, "pc-" + host),
                                     "--name=pc-" + host, "--invite=" + code, "--json",
                                     "--parent-stdin"])
        ready = {host: event(pc, "ready") for host, pc in pcs.items()}
        mesh_b = ready["b"]["ips"][0]
        helper = start("b", [sys.executable, os.path.abspath(__file__), "--serve-b", mesh_b])
        assert helper.stdout.readline().strip() == "serving"
        if shutil.which("iperf3"):
            start("b", ["iperf3", "-s", "-B", mesh_b, "-p", "7795"])
        # The relay path comes up with the first packets: wait until a request passes.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            probe = subprocess.run(inside("a", ["curl", "-s", "--max-time", "2", "-H",
                                                "X-Varnel-Mesh: " + SECRET,
                                                f"http://{ready['a']['local']}/peer/{ready['b']['id']}/x"]),
                                   capture_output=True, text=True)
            if probe.stdout == "ok":
                break
        ran = subprocess.run(inside("a", [sys.executable, os.path.abspath(__file__), "--measure-a",
                                          ready["a"]["local"], ready["b"]["id"], mesh_b,
                                          str(pcs["a"].pid), str(requests)]),
                             capture_output=True, text=True)
        if ran.returncode != 0:
            raise RuntimeError(ran.stderr)
        figures = json.loads(ran.stdout.strip().splitlines()[-1])
        # What B's responder itself takes for one request on a fresh loopback connection: the
        # part of the window's round trip that is neither the window nor the mesh.
        local = subprocess.run(inside("b", [sys.executable, os.path.abspath(__file__),
                                            "--measure-local", str(requests)]),
                               capture_output=True, text=True, check=True)
        figures["httpOnBLoopbackMs"] = json.loads(local.stdout.strip().splitlines()[-1])
        rss = figures["windowRssKiB"]
        figures["ratios"] = {
            "windowHttpP50MinusTcpEchoP50Ms": figures["httpThroughWindowMs"]["p50"] -
            figures["tcpEchoOverNebulaMs"]["p50"],
            "windowHttpP50MinusNebulaHttpP50Ms": figures["httpThroughWindowMs"]["p50"] -
            figures["httpOverNebulaMs"]["p50"],
            "windowHttpP50MinusTcpEchoAndBLoopbackP50Ms": figures["httpThroughWindowMs"]["p50"] -
            figures["tcpEchoOverNebulaMs"]["p50"] - figures["httpOnBLoopbackMs"]["p50"],
            "windowHttpP50MinusEchoBetweenRequestsAndBLoopbackP50Ms":
            figures["httpThroughWindowMs"]["p50"] - figures["tcpEchoBetweenRequestsMs"]["p50"] -
            figures["httpOnBLoopbackMs"]["p50"],
            "tunnelOverNebulaBulk": figures["bulkThroughTunnelMbps"] /
            max(figures["bulkOverNebulaMbps"], figures["bulkOverNebulaAgainMbps"]),
            "tunnelOverIperf3": (figures["bulkThroughTunnelMbps"] / figures["iperf3OverNebulaMbps"]
                                 if figures.get("iperf3OverNebulaMbps") else None),
            "rssGrowthKiB": max(rss["after1000Requests"], rss["with100Tunnels"]) - rss["before"],
        }
        figures["load"] = os.getloadavg()
        print(json.dumps(figures, indent=1))
    finally:
        for child in children:
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(10)
                except subprocess.TimeoutExpired:
                    child.kill()
        subprocess.run(["bash", LAB, "down", prefix])
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--serve-b":
        serve_b(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "--measure-local":
        times = [http_once("127.0.0.1", 7780, "/api/info") for _ in range(int(sys.argv[2]))]
        print(json.dumps({"p50": percentile(times, 0.5), "p90": percentile(times, 0.9)}))
    elif len(sys.argv) == 7 and sys.argv[1] == "--measure-a":
        measure_a(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]))
    else:
        main()
