#!/usr/bin/env bash
# Start-up and shutdown of varnel-node, and its idle resident memory, over N starts
# (default 20) on a fresh data folder each time. Start-up is measured from exec to the
# first answered GET /api/info; shutdown from SIGTERM to the process's end. The baseline,
# measured in the same run, is the same exec-to-exit of `varnel-node version` (the cost
# of starting the program at all), so the figures read as ratios to it.
#
#   bench/node_startup_bench.sh [build-dir] [starts]
set -euo pipefail
build=${1:-build/default}
starts=${2:-20}
node="$build/node/main/varnel-node"
[ -x "$node" ] || { echo "build $node first" >&2; exit 1; }

python3 - "$node" "$starts" <<'PY'
import os, signal, socket, statistics, subprocess, sys, tempfile, time, urllib.request, shutil

node, starts = sys.argv[1], int(sys.argv[2])

def port_free():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0

baseline, up, down, rss = [], [], [], []
for _ in range(starts):
    t = time.perf_counter()
    subprocess.run([node, "version"], stdout=subprocess.DEVNULL, check=True)
    baseline.append(time.perf_counter() - t)

for _ in range(starts):
    root = tempfile.mkdtemp(prefix="varnel-bench-")
    env = dict(os.environ, HOME=root, VARNEL_NODE_DIR=os.path.join(root, "data"),
               XDG_RUNTIME_DIR=root)
    port = port_free()
    t = time.perf_counter()
    p = subprocess.Popen([node, "run", "--port", str(port)], env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/api/info", timeout=1).read()
            break
        except OSError:
            if p.poll() is not None:
                sys.exit("node ended early")
            time.sleep(0.001)
    up.append(time.perf_counter() - t)
    time.sleep(0.3)  # settle: idle memory, not the start-up's peak
    rss.append(rss_kib(p.pid))
    t = time.perf_counter()
    p.send_signal(signal.SIGTERM)
    code = p.wait()
    down.append(time.perf_counter() - t)
    if code != 0:
        sys.exit(f"node exited with {code}")
    shutil.rmtree(root, ignore_errors=True)

def row(name, values, scale, unit):
    v = sorted(values)
    p50 = statistics.median(v)
    p95 = v[min(len(v) - 1, int(round(0.95 * (len(v) - 1))))]
    return f"{name:<22} p50 {p50*scale:8.2f} {unit}  p95 {p95*scale:8.2f} {unit}  max {v[-1]*scale:8.2f} {unit}"

b = statistics.median(baseline)
print(f"{starts} starts of {node}")
print(row("baseline (version)", baseline, 1000, "ms"))
print(row("start to listening", up, 1000, "ms") + f"   ({statistics.median(up)/b:.1f}x baseline)")
print(row("SIGTERM to exit", down, 1000, "ms") + f"   ({statistics.median(down)/b:.1f}x baseline)")
print(row("idle RSS", rss, 1/1024, "MiB"))
PY
