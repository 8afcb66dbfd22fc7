#!/usr/bin/env python3
"""screen_helper_bench: CPU per encoded frame of varnel-screen beside ffmpeg's
x11grab + libx264 on the same private Xvfb screen (1920x1080), the same moving
picture, the same number of frames and the same encoder settings.

Each run starts one program, lets it encode --warmup frames, then reads the
child's user + system CPU (/proc/<pid>/stat, all its threads) at the first and the
last of --frames further encoded frames. The helper's frames are counted on its
pipe (video frames of its protocol), ffmpeg's in its Annex-B output (slices that
start a picture). Rounds interleave the two programs (the order alternates) and a
quiet machine with one beside --busy busy loops; the ratio is helper / ffmpeg
within a round, given as median and min-max over the rounds.

ffmpeg gets the bit rate, peak rate, buffer, minimum QP, size and frame rate the
helper announces in its stream information, superfast, zerolatency, High
profile, no B-frames, no periodic or scene-cut key frames, NV12, and its own
default thread count (or --ffmpeg-threads).

The moving picture: a desktop-like picture (gradients, panels, lines of "text")
twice the screen's height in a server-side pixmap, copied onto the root window
scrolled 4 rows further 60 times a second by a painter process of its own (whose
CPU is not counted), so every captured picture differs from the last.

  python3 bench/screen_helper_bench.py [--helper build/default/screen/varnel-screen]
      [--rounds 3] [--frames 300] [--warmup 60] [--busy 8] [--helper-env K=V ...]

Needs Xvfb and ffmpeg (scripts/install-deps.sh installs both).
"""
import argparse
import ctypes
import json
import os
import random
import select
import signal
import statistics
import struct
import subprocess
import sys
import threading
import time

WIDTH, HEIGHT = 1920, 1080
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_ms(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are the 14th and 15th fields (1-based) of the whole line.
    return (int(fields[11]) + int(fields[12])) * 1000.0 / TICKS


def start_xvfb():
    r, w = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(w), "-noreset", "-nolisten", "tcp", "-screen", "0",
         f"{WIDTH}x{HEIGHT}x24"],
        pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    text = b""
    deadline = time.time() + 20
    while not text.endswith(b"\n"):
        ready, _, _ = select.select([r], [], [], max(0.0, deadline - time.time()))
        if not ready:
            proc.kill()
            sys.exit("Xvfb reported no display")
        chunk = os.read(r, 64)
        if not chunk:
            sys.exit("Xvfb ended")
        text += chunk
    os.close(r)
    return proc, ":" + text.decode().strip()


def paint(display, hz):
    """The painter process: uploads the picture once, then scrolls it at 60 Hz."""
    x = ctypes.CDLL("libX11.so.6")
    vp, ul, ui, i = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_int
    x.XOpenDisplay.restype = vp
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultVisual.restype = vp
    x.XDefaultVisual.argtypes = [vp, i]
    x.XDefaultGC.restype = vp
    x.XDefaultGC.argtypes = [vp, i]
    x.XDefaultRootWindow.restype = ul
    x.XDefaultRootWindow.argtypes = [vp]
    x.XCreatePixmap.restype = ul
    x.XCreatePixmap.argtypes = [vp, ul, ui, ui, ui]
    x.XCreateImage.restype = vp
    x.XCreateImage.argtypes = [vp, vp, ui, i, i, ctypes.c_char_p, ui, ui, i, i]
    x.XPutImage.argtypes = [vp, ul, vp, vp, i, i, i, i, ui, ui]
    x.XCopyArea.argtypes = [vp, ul, ul, vp, i, i, ui, ui, i, i]
    x.XSync.argtypes = [vp, i]
    dpy = x.XOpenDisplay(display.encode())
    if not dpy:
        sys.exit("painter: no display")
    root = x.XDefaultRootWindow(dpy)
    gc = x.XDefaultGC(dpy, 0)
    rows = 2 * HEIGHT
    pixmap = x.XCreatePixmap(dpy, root, WIDTH, rows, 24)
    rng = random.Random(7)
    blue = bytes(b * 255 // WIDTH for b in range(WIDTH))
    band = 64
    for top in range(0, rows, band):
        data = bytearray(WIDTH * 4 * band)
        for k in range(band):
            y = top + k
            row = bytearray(WIDTH * 4)
            row[0::4] = blue
            row[1::4] = bytes([(y * 255 // rows) & 255]) * WIDTH
            row[2::4] = bytes([(90 + (y // 270) * 30) & 255]) * WIDTH
            # Lines of "text": dark glyph cells of random widths on 18-row lines.
            if (y // 18) % 3 != 0 and y % 18 < 12:
                lrng = random.Random(y // 18)
                cx = 300
                while cx < 1500:
                    w = lrng.randint(3, 8)
                    if lrng.random() < 0.8:
                        row[cx * 4:(cx + w) * 4] = bytes([20, 20, 20, 0]) * w
                    cx += w + lrng.randint(2, 4)
            # A panel with a little noise, as a photo or a video would have.
            if (y // 300) % 2 == 0:
                row[1550 * 4:1900 * 4] = bytes(rng.getrandbits(8) & 0x3f | 0x40 for _ in range(350 * 4))
            data[k * WIDTH * 4:(k + 1) * WIDTH * 4] = row
        pixels = bytes(data)  # Held until the upload is done: the image points into it.
        image = x.XCreateImage(dpy, x.XDefaultVisual(dpy, 0), 24, 2, 0, pixels, WIDTH, band, 32, 0)
        x.XPutImage(dpy, pixmap, gc, image, 0, 0, 0, top, WIDTH, band)
        x.XSync(dpy, 0)
    print("ready", flush=True)
    frame = 0
    period = 1 / hz
    due = time.monotonic()
    while True:
        shift = (frame * 4) % HEIGHT
        x.XCopyArea(dpy, pixmap, root, gc, 0, shift, WIDTH, HEIGHT, 0, 0)
        x.XSync(dpy, 0)
        frame += 1
        due += period
        pause = due - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        else:
            due = time.monotonic()


class Counter:
    """Counts encoded frames from a child's output in a thread and notes the
    child's CPU when the count passes the window's first and last frame."""

    def __init__(self, proc, first, last):
        self.proc, self.first, self.last = proc, first, last
        self.frames = 0
        self.bytes = 0
        self.kept = 0  # bytes an annex-B parse left in its buffer, already counted
        self.marks = {}
        self.info = None
        self.done = threading.Event()

    def counted(self, n):
        for _ in range(n):
            self.frames += 1
            if self.frames in (self.first, self.last):
                self.marks[self.frames] = (cpu_ms(self.proc.pid), time.monotonic(), self.bytes)
                if self.frames == self.last:
                    self.done.set()


def pump(c, parse):
    """Reads the program's output into one buffer; `parse(c, buf)` returns the frames it
    found and how many bytes it used up, which leave the buffer."""
    buf = bytearray()
    fd = c.proc.stdout.fileno()
    while True:
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            break
        buf += chunk
        n, at = parse(c, buf)
        del buf[:at]
        c.counted(n)
    c.done.set()


def helper_frames(c, buf):
    at = 0
    n = 0
    while len(buf) - at >= 14:
        kind = buf[at]
        (length,) = struct.unpack_from("<I", buf, at + 10)
        if len(buf) - at - 14 < length:
            break
        if kind == 1:
            n += 1
            c.bytes += length
        elif kind == 3:
            c.info = json.loads(bytes(buf[at + 14:at + 14 + length]))
        at += 14 + length
    return n, at


def annexb_frames(c, buf):
    # Every byte of the stream counts, the start codes included (read once: the buffer
    # keeps only what a later chunk may complete).
    c.bytes += len(buf) - c.kept
    n = 0
    at = 0
    while True:
        start = buf.find(b"\x00\x00\x01", at)
        if start < 0:
            # Keep a start code that may be cut in two.
            at = max(at, len(buf) - 3)
            break
        if start + 4 >= len(buf):
            at = start
            break
        header = buf[start + 3]
        # A coded slice (1) or an IDR slice (5) whose first_mb_in_slice is 0
        # (ue(v) 0 is a single 1 bit) starts a picture.
        if header & 0x1f in (1, 5) and buf[start + 4] & 0x80:
            n += 1
        at = start + 4
    c.kept = len(buf) - at
    return n, at


def read_helper(c):
    pump(c, helper_frames)


def read_annexb(c):
    pump(c, annexb_frames)


def measure(proc, reader, first, last):
    c = Counter(proc, first, last)
    t = threading.Thread(target=reader, args=(c,), daemon=True)
    t.start()
    return c, t


def finish(c, t, proc, timeout):
    ok = c.done.wait(timeout)
    proc.kill()
    proc.wait()
    t.join(5)
    if not ok or c.last not in c.marks:
        return None
    (cpu0, t0, b0), (cpu1, t1, b1) = c.marks[c.first], c.marks[c.last]
    frames = c.last - c.first
    return {"ms": (cpu1 - cpu0) / frames, "fps": frames / (t1 - t0), "kb": (b1 - b0) / frames / 1000}


def run_helper(args, display, env):
    e = dict(os.environ, DISPLAY=display, **env)
    proc = subprocess.Popen([args.helper], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=e)
    c, t = measure(proc, read_helper, args.warmup, args.warmup + args.frames)
    proc.stdin.write(b'{"fps":30,"quality":"auto","t":"start"}\n')
    proc.stdin.flush()
    result = finish(c, t, proc, args.timeout)
    return result, c.info


def run_ffmpeg(args, display, info):
    kbps = info["kbps"]
    cmd = ["ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-f", "x11grab",
           "-draw_mouse", "0", "-framerate", str(info["fps"]), "-video_size", f"{WIDTH}x{HEIGHT}",
           "-i", display + ".0+0,0"]
    if (info["videoWidth"], info["videoHeight"]) != (WIDTH, HEIGHT):
        cmd += ["-vf", f"scale={info['videoWidth']}:{info['videoHeight']}"]
    cmd += ["-pix_fmt", "nv12", "-c:v", "libx264", "-preset", "superfast", "-tune",
            "zerolatency", "-profile:v", "high", "-x264-params", "keyint=infinite:scenecut=0",
            "-bf", "0", "-b:v", f"{kbps}k", "-maxrate", f"{kbps * 3 // 2}k", "-bufsize",
            f"{kbps // 2}k"]
    if info.get("minQp"):
        cmd += ["-qmin", str(info["minQp"])]
    if args.ffmpeg_threads:
        cmd += ["-threads", str(args.ffmpeg_threads)]
    cmd += ["-f", "h264", "-"]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=dict(os.environ, DISPLAY=display))
    c, t = measure(proc, read_annexb, args.warmup, args.warmup + args.frames)
    return finish(c, t, proc, args.timeout), cmd


def spread(values):
    return f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser()
    p.add_argument("--helper", default=os.environ.get(
        "VARNEL_SCREEN_PATH", os.path.join(here, "..", "build", "default", "screen", "varnel-screen")))
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--frames", type=int, default=300)
    p.add_argument("--warmup", type=int, default=60)
    p.add_argument("--busy", type=int, default=8)
    p.add_argument("--timeout", type=float, default=120)
    p.add_argument("--ffmpeg-threads", type=int, default=0)
    p.add_argument("--helper-env", action="append", default=[])
    p.add_argument("--only", choices=["quiet", "busy"])
    p.add_argument("--paint-hz", type=float, default=60)
    p.add_argument("--painter", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.painter:
        paint(args.painter, args.paint_hz)
        return
    env = dict(kv.split("=", 1) for kv in args.helper_env)
    xvfb, display = start_xvfb()
    painter = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--painter", display,
                                "--paint-hz", str(args.paint_hz)],
                               stdout=subprocess.PIPE)
    busy = []
    try:
        if painter.stdout.readline().strip() != b"ready":
            sys.exit("the painter did not start")
        # The server and the painter ahead of the busy loops (round-robin real
        # time; they sleep between pictures): a starved painter changes the
        # screen less often, and ffmpeg, which reads at its rate whether or not
        # the screen changed, then encodes cheap repeats while the helper
        # encodes only changes.
        for pid in (xvfb.pid, painter.pid):
            try:
                os.sched_setscheduler(pid, os.SCHED_RR, os.sched_param(10))
            except PermissionError:
                print("note: the painter and Xvfb run at normal priority (not root)", flush=True)
        print(f"load before: {os.getloadavg()[0]:.2f} (1 min), {os.cpu_count()} cpus", flush=True)
        conditions = [args.only] if args.only else ["quiet", "busy"]
        results = {c: {"helper": [], "ffmpeg": [], "ratio": []} for c in conditions}
        shown_cmd = False
        for r in range(args.rounds):
            for cond in conditions:
                if cond == "busy":
                    busy = [subprocess.Popen(["sh", "-c", "while :; do :; done"])
                            for _ in range(args.busy)]
                order = ["helper", "ffmpeg"] if r % 2 == 0 else ["ffmpeg", "helper"]
                got = {}
                info = None
                # ffmpeg needs the helper's announced settings: a first quick
                # helper start gives them when ffmpeg runs first.
                for name in order:
                    if name == "helper":
                        res, info = run_helper(args, display, env)
                    else:
                        if info is None:
                            info = probe_info(args, display, env)
                        res, cmd = run_ffmpeg(args, display, info)
                        if not shown_cmd:
                            print("ffmpeg:", " ".join(cmd), flush=True)
                            print("helper stream:", json.dumps(
                                {k: info.get(k) for k in ("encoder", "kbps", "minQp", "fps",
                                                          "videoWidth", "videoHeight")}),
                                flush=True)
                            shown_cmd = True
                    got[name] = res
                for b in busy:
                    b.kill()
                    b.wait()
                busy = []
                if not got["helper"] or not got["ffmpeg"]:
                    print(f"round {r} {cond}: a run did not finish: {got}", flush=True)
                    continue
                ratio = got["helper"]["ms"] / got["ffmpeg"]["ms"]
                results[cond]["helper"].append(got["helper"]["ms"])
                results[cond]["ffmpeg"].append(got["ffmpeg"]["ms"])
                results[cond]["ratio"].append(ratio)
                print(f"round {r} {cond:5}: helper {got['helper']['ms']:.2f} ms/frame "
                      f"({got['helper']['fps']:.1f} fps, {got['helper']['kb']:.1f} kB), ffmpeg "
                      f"{got['ffmpeg']['ms']:.2f} ms/frame ({got['ffmpeg']['fps']:.1f} fps, "
                      f"{got['ffmpeg']['kb']:.1f} kB), ratio {ratio:.3f}, "
                      f"load {os.getloadavg()[0]:.2f}", flush=True)
        for cond in conditions:
            v = results[cond]
            if v["ratio"]:
                print(f"{cond:5}: helper {spread(v['helper'])} ms/frame, ffmpeg "
                      f"{spread(v['ffmpeg'])} ms/frame, ratio {spread(v['ratio'])} "
                      f"(median (min-max) of {len(v['ratio'])} rounds)")
        print(f"load after: {os.getloadavg()[0]:.2f} (1 min)")
    finally:
        for b in busy:
            b.kill()
            b.wait()
        painter.kill()
        painter.wait()
        xvfb.kill()
        xvfb.wait()


def probe_info(args, display, env):
    e = dict(os.environ, DISPLAY=display, **env)
    proc = subprocess.Popen([args.helper], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=e)
    c, t = measure(proc, read_helper, 1, 2)
    proc.stdin.write(b'{"fps":30,"quality":"auto","t":"start"}\n')
    proc.stdin.flush()
    finish(c, t, proc, args.timeout)
    return c.info


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
