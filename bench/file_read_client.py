#!/usr/bin/env python3
"""The reading side of bench/file_transfer_bench.sh: GETs one after the other, each on a
connection of its own, the body taken into one reused 1 MiB buffer.

curl's -K list, the reader before, wrote each body to /dev/null in 4-16 KiB pieces: about a
thousand write calls per 8 MiB, a millisecond of the client's CPU per request, so the client
was the slower side and both servers' rates showed mostly curl's.

  file_read_client.py PORT LIST [HEADER...]

LIST holds one request a line: a path, then "-" or a Range header's value ("bytes=a-b").
Every answer must be 200 or 206 with a Content-Length, and its body that long; anything else
ends the run with an error. Prints one JSON line: the bytes read, the seconds taken, the
medians of the first byte's and the last byte's time after the connection was made.
"""

import json
import socket
import statistics
import sys
import time


def read_one(port, path, byte_range, headers, buffer):
    view = memoryview(buffer)
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as sock:
        lines = [f"GET {path} HTTP/1.1", "Host: 127.0.0.1", *headers]
        if byte_range != "-":
            lines.append(f"Range: {byte_range}")
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            got = sock.recv_into(view)
            if got == 0:
                raise RuntimeError(f"{path}: closed before the head's end")
            if not head:
                first = time.perf_counter()
            head += bytes(view[:got])
        head, _, body = head.partition(b"\r\n\r\n")
        status = head.split(b" ", 2)[1]
        if status not in (b"200", b"206"):
            raise RuntimeError(f"{path} {byte_range}: answered {head.decode(errors='replace')}")
        length = None
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        if length is None:
            raise RuntimeError(f"{path}: no Content-Length")
        left = length - len(body)
        while left > 0:
            got = sock.recv_into(view, min(left, len(buffer)))
            if got == 0:
                raise RuntimeError(f"{path}: body cut {left} bytes short")
            left -= got
        end = time.perf_counter()
    return length, first - start, end - start


def main():
    port = int(sys.argv[1])
    with open(sys.argv[2]) as listed:
        requests = [line.split() for line in listed if line.strip()]
    headers = sys.argv[3:]
    buffer = bytearray(1 << 20)
    total = 0
    firsts = []
    lasts = []
    started = time.perf_counter()
    for path, byte_range in requests:
        length, first, last = read_one(port, path, byte_range, headers, buffer)
        total += length
        firsts.append(first)
        lasts.append(last)
    seconds = time.perf_counter() - started
    print(json.dumps({"bytes": total, "seconds": seconds, "first_byte": statistics.median(firsts),
                      "last_byte": statistics.median(lasts)}))


if __name__ == "__main__":
    main()
