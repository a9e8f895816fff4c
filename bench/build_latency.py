#!/usr/bin/env python3
"""Times static GETs while the server builds its search index at start-up, then while idle:
one keep-alive connection, one request at a time. A request counts as "during the build" when
the server had more threads than once idle (the build's threads) just before it was sent.
Prints key=value pairs (milliseconds). Usage: build_latency.py PORT SERVER_PID PATH [IDLE_S]"""
import os
import socket
import sys
import time

port, pid, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
idle_s = float(sys.argv[4]) if len(sys.argv) > 4 else 1.0


def threads():
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except FileNotFoundError:
        return 0


def connect():
    for _ in range(400):
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError:
            time.sleep(0.005)
    sys.exit("server did not listen")


def get(s, request):
    s.sendall(request)
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(body) < length:
        body += s.recv(65536)
    if not head.startswith(b"HTTP/1.1 200"):
        sys.exit(f"unexpected reply: {head[:40]!r}")


def summary(name, xs):
    if not xs:
        return f"{name}_n=0"
    xs = sorted(xs)
    pick = lambda q: xs[min(len(xs) - 1, int(q * len(xs)))]
    return (f"{name}_n={len(xs)} {name}_p50={pick(0.5):.3f} {name}_p99={pick(0.99):.3f} "
            f"{name}_max={xs[-1]:.3f}")


request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
s = connect()
samples = []  # (threads before, latency ms)
quiet_since = None
t_start = time.monotonic()
while True:
    n = threads()
    t0 = time.perf_counter()
    get(s, request)
    samples.append((n, (time.perf_counter() - t0) * 1000))
    now = time.monotonic()
    # The build is over once the thread count has stayed at its low for a while.
    low = min(x for x, _ in samples)
    if n == low and samples[0][0] > low:
        quiet_since = quiet_since or now
        if now - quiet_since >= idle_s:
            break
    else:
        quiet_since = None
    if now - t_start > 120:
        break
low = min(x for x, _ in samples)
during = [ms for n, ms in samples if n > low]
idle = [ms for n, ms in samples if n == low]
print(summary("build", during), summary("idle", idle[-2000:]))
