#!/usr/bin/env python3
"""Times GET /api/tags and a tag: search on a running server (one keep-alive connection, the
index built), each beside `rg -l '#TAG' DIR` over the same folder, alternating. Prints
key=value pairs (milliseconds, medians). Usage: tags.py PORT SERVER_PID DIR TAG [REPEAT]"""
import http.client
import json
import os
import statistics
import subprocess
import sys
import time

port, pid, folder, tag = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
repeat = int(sys.argv[5]) if len(sys.argv) > 5 else 5


def threads():
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except FileNotFoundError:
        sys.exit("server ended")


def connect():
    for _ in range(400):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            c.connect()
            return c
        except OSError:
            time.sleep(0.01)
    sys.exit("server did not listen")


conn = connect()
# The build runs on threads of its own that end with it: wait until the count has settled.
low, since = threads(), time.monotonic()
while time.monotonic() - since < 2:
    now = threads()
    if now < low:
        low, since = now, time.monotonic()
    elif now > low:
        since = time.monotonic()
    time.sleep(0.05)


def timed(path):
    t0 = time.perf_counter()
    conn.request("GET", path)
    reply = conn.getresponse()
    body = reply.read()
    ms = (time.perf_counter() - t0) * 1000
    assert reply.status == 200, body[:200]
    return ms, json.loads(body)


def rg():
    t0 = time.perf_counter()
    out = subprocess.run(["rg", "-l", "#" + tag, folder], capture_output=True, check=False)
    return (time.perf_counter() - t0) * 1000, out.stdout.count(b"\n")


tags_ms, query_ms, rg_ms = [], [], []
for _ in range(repeat):
    ms, tags = timed("/api/tags")
    tags_ms.append(ms)
    ms, hits = timed(f"/api/search?q=tag:{tag}&limit=1000")
    query_ms.append(ms)
    ms, files = rg()
    rg_ms.append(ms)
count = next((t["count"] for t in tags if t["tag"].lower() == tag.lower()), 0)
print(f"tags={len(tags)} tagged={count} hits={len(hits)} rg_files={files} "
      f"tags_ms={statistics.median(tags_ms):.2f} query_ms={statistics.median(query_ms):.2f} "
      f"rg_ms={statistics.median(rg_ms):.1f}")
