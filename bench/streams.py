#!/usr/bin/env python3
"""Opens COUNT event streams (GET /api/events) on 127.0.0.1:PORT, measures the server's RSS
before and after, makes one change in DATADIR and counts the streams that hear of it.
Prints key=value pairs. Usage: streams.py PORT SERVER_PID DATADIR COUNT"""
import os
import resource
import selectors
import socket
import sys
import time

port, pid, datadir, count = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])


def rss_kib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 256), hard))
time.sleep(0.5)
before = rss_kib()
socks = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    got = b""
    while b"retry:" not in got:
        chunk = s.recv(4096)
        if not chunk:
            break
        got += chunk
    socks.append(s)
time.sleep(0.5)
after = rss_kib()
sel = selectors.DefaultSelector()
for s in socks:
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)
name = "stream-bench.md"
start = time.monotonic()
with open(os.path.join(datadir, name), "w") as f:
    f.write(f"changed at {start}")
heard = set()
deadline = start + 10
while len(heard) < len(socks) and time.monotonic() < deadline:
    for key, _ in sel.select(timeout=0.5):
        data = key.fileobj.recv(65536)
        if name.encode() in data:
            heard.add(key.fileobj)
elapsed = time.monotonic() - start
for s in socks:
    s.close()
os.unlink(os.path.join(datadir, name))
print(f"streams={len(socks)} rss_before_kib={before} rss_after_kib={after} "
      f"per_stream_bytes={(after - before) * 1024 // max(len(socks), 1)} "
      f"heard={len(heard)} fanout_ms={elapsed * 1000:.0f}")
