#!/usr/bin/env python3
"""The relay's large messages in a real browser: relay_bench's layout (`relay_bench
--browser_stand`: the relay, the relay agent as the sealed channel's node side, the plain
forwarder and the echoing node) and headless Chromium on bench/relay_browser_bench.html, which
echoes binary messages through the sealed channel and through the plain forwarder in rounds
taken in turn. Prints, per message size, each path's MB/s (median [lowest, highest] of the
rounds), the ratio of the medians, the median of each round's own ratio, each message's
timeline (sent, first piece back, last piece back, opened) and the page's seal-and-open time
alone.

    bench/relay_browser_bench.py [--rounds N] [--sizes 4194304,1000000] [--build build/default]
"""

import argparse
import http.server
import json
import os
import queue
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = "relay_browser_bench.html"
# What the script serves: the page and the channel's browser side it loads beside itself.
SERVED = {"/" + PAGE: (os.path.join(HERE, PAGE), "text/html; charset=utf-8"),
          "/relay_channel.js": (os.path.join(HERE, "..", "tests", "e2e", "testdata", "relay_channel.js"),
                                "text/javascript; charset=utf-8")}


def load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def spread(values):
    return f"{statistics.median(values):8.1f} [{min(values):.1f}, {max(values):.1f}]"


def ratio_spread(values):
    return f"{statistics.median(values):.3f} [{min(values):.3f}, {max(values):.3f}]"


class Reports(http.server.ThreadingHTTPServer):
    """Serves the page and takes the JSON the page posts to /result."""

    def __init__(self):
        self.results = queue.Queue()
        reports = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                served = SERVED.get(urllib.parse.urlsplit(self.path).path)
                if not served:
                    self.send_error(404)
                    return
                with open(served[0], "rb") as f:
                    body = f.read()
                self.send_response(200)
                self.send_header("Content-Type", served[1])
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                reports.results.put(json.loads(body))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.shutdown()
        self.server_close()


def read_line(stream, deadline):
    """One line of `stream` (a pipe), or None when the deadline passes first."""
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            return None
        piece = os.read(stream.fileno(), 1 << 16)
        if not piece:
            return None
        line += piece
    return line.decode()


PATHS = ("sealed", "workers", "plain")


def summary(rounds, seal_open):
    size = rounds[0]["size"]
    print(f"\n{size} bytes a message, {rounds[0]['perRound']} messages a round, {len(rounds)} rounds "
          "(median [lowest, highest]):")
    rates = {name: [r[name]["MBps"] for r in rounds] for name in PATHS}
    for name, values in rates.items():
        print(f"  {name:7s} MB/s  {spread(values)}")
    for name in ("sealed", "workers"):
        print(f"  {name} / plain: ratio of medians "
              f"{statistics.median(rates[name]) / statistics.median(rates['plain']):.3f}, rounds' ratios "
              f"{ratio_spread([s / p for s, p in zip(rates[name], rates['plain'])])}")
    print("  each message, ms from its start (medians): sent, first piece back, last piece back, whole")
    for name in PATHS:
        lines = [t for r in rounds for t in r[name]["timelines"]]
        figures = [statistics.median(t[key] for t in lines) for key in ("sent", "first", "last", "whole")]
        print(f"  {name:7s} " + "  ".join(f"{value:7.1f}" for value in figures))
    if seal_open:
        whole = statistics.median(t["whole"] for r in rounds for t in r["sealed"]["timelines"])
        seal, opened = statistics.median(seal_open["seal"]), statistics.median(seal_open["open"])
        print(f"  on the page's thread alone: seal {seal:.1f} ms, open {opened:.1f} ms a message "
              f"({(seal + opened) / whole:.0%} of a sealed message's whole), "
              f"{statistics.median(seal_open['inCall']):.0%} of it inside the calls")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--workers", type=int, default=4, help="the worker path's crypto workers")
    parser.add_argument("--sizes", default="4194304,1000000")
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "default"))
    parser.add_argument("--chromium", default=shutil.which("chromium") or "/usr/bin/chromium")
    parser.add_argument("--patience", type=float, default=900, help="seconds for the whole run")
    options = parser.parse_args()
    program = os.path.join(options.build, "bench", "relay_bench")
    if not os.access(program, os.X_OK):
        sys.exit(f"{program} is not built (cmake --build --preset default --target relay_bench)")
    deadline = time.monotonic() + options.patience
    folder = tempfile.mkdtemp(prefix="relay-browser-bench-")
    started = []
    reports = None
    try:
        stand = subprocess.Popen([program, "--browser_stand"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 start_new_session=True)
        started.append(stand)
        line = read_line(stand.stdout, time.monotonic() + 60)
        if line is None:
            sys.exit("relay_bench --browser_stand did not start")
        layout = json.loads(line)
        reports = Reports()
        sizes = [int(size) for size in options.sizes.split(",")]
        address = f"http://127.0.0.1:{reports.server_address[1]}/{PAGE}#" + urllib.parse.urlencode({
            "report": reports.server_address[1], "relay": layout["relay"], "cert": layout["cert"],
            "d": layout["d"], "x": layout["x"], "nodeKey": layout["nodeKey"], "rounds": options.rounds,
            "workers": options.workers,
            "sizes": json.dumps(sizes)})
        print(f"load at the start {load():.1f} ({os.cpu_count()} CPUs); {options.chromium}", flush=True)
        browser_log = open(os.path.join(folder, "chromium.log"), "w")
        started.append(browser_log)
        browser = subprocess.Popen(
            [options.chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
             f"--user-data-dir={folder}/chromium", "--remote-debugging-port=0", address],
            env={k: v for k, v in os.environ.items() if k != "DISPLAY"}, stdout=subprocess.DEVNULL,
            stderr=browser_log, start_new_session=True)
        started.append(browser)
        rounds, seal_open = {}, {}
        while True:
            try:
                result = reports.results.get(timeout=1)
            except queue.Empty:
                if browser.poll() is not None:
                    with open(browser_log.name, errors="replace") as f:
                        sys.exit("chromium ended before the page finished:\n" + f.read()[-3000:])
                if time.monotonic() > deadline:
                    sys.exit("the page did not finish in time")
                continue
            if result.get("done"):
                if "error" in result:
                    sys.exit("the page failed: " + result["error"])
                break
            if "sealOpen" in result:
                seal_open[result["size"]] = result["sealOpen"]
                continue
            rounds.setdefault(result["size"], []).append(result)
            print(f"  {result['size']} round {result['round']}: " +
                  ", ".join(f"{name} {result[name]['MBps']:.1f}" for name in PATHS) + " MB/s", flush=True)
        for size in sizes:
            summary(rounds[size], seal_open.get(size))
        print(f"\nload at the end {load():.1f}")
    finally:
        for process in reversed(started):
            if not isinstance(process, subprocess.Popen):
                process.close()
                continue
            if process is stand:
                stand.stdin.close()
                try:
                    stand.wait(timeout=30)
                    continue
                except subprocess.TimeoutExpired:
                    pass
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        if reports is not None:
            reports.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
