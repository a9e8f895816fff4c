#!/usr/bin/env python3
"""What the owner's check costs per request: instructions (callgrind) the server spends on a
GET /api/files/a.md with a session cookie under INKPOT_AUTH=always, beside the same GET from a
local client with no owner. A fixed number of requests on one keep-alive connection; the
counters are zeroed after a warm-up, so start-up and the setup's password hashing are left out.

Usage: bench/auth_cost.py [requests]   (INKPOT_SERVER: the binary, default build/server)"""

import glob
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.environ.get("INKPOT_SERVER", os.path.join(ROOT, "build", "server"))
REQUESTS = int(sys.argv[1]) if len(sys.argv) > 1 else 2000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, seconds=120):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("server ended")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.2)
    raise RuntimeError("server did not listen")


def measure(always):
    work = tempfile.mkdtemp(prefix="inkpot-auth-bench-")
    os.makedirs(os.path.join(work, "data"))
    with open(os.path.join(work, "data", "a.md"), "w") as f:
        f.write("# A note\n\nsome text\n")
    port = free_port()
    out = os.path.join(work, "callgrind.out")
    env = {k: v for k, v in os.environ.items() if not k.startswith("INKPOT_")}
    if always:
        env["INKPOT_AUTH"] = "always"
    log = open(os.path.join(work, "log"), "wb")
    proc = subprocess.Popen(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                             SERVER, "--port", str(port)], cwd=work, env=env,
                            stdout=log, stderr=subprocess.DEVNULL)
    try:
        wait_port(port, proc)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        headers = {}
        if always:
            with open(os.path.join(work, "log"), "rb") as f:
                secret = re.search(rb"#setup=([A-Za-z0-9_-]+)", f.read()).group(1).decode()
            conn.request("POST", "/api/auth/setup",
                         json.dumps({"secret": secret, "password": "bench password 1"}))
            reply = conn.getresponse()
            reply.read()
            assert reply.status == 201, reply.status
            headers["Cookie"] = reply.getheader("Set-Cookie").split(";")[0]

        def get(n):
            for _ in range(n):
                conn.request("GET", "/api/files/a.md", headers=headers)
                reply = conn.getresponse()
                reply.read()
                assert reply.status == 200, reply.status

        get(200)
        subprocess.run(["callgrind_control", "--zero", str(proc.pid)], check=True,
                       capture_output=True)
        get(REQUESTS)
        subprocess.run(["callgrind_control", "--dump", str(proc.pid)], check=True,
                       capture_output=True)
        conn.close()
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(120)
        log.close()
    total = 0
    # The dump taken right after the requests is the one with them; the final dump at exit
    # holds only what came after.
    dumps = sorted(glob.glob(out + ".*"))
    if dumps:
        with open(dumps[0]) as f:
            for line in f:
                if line.startswith(("totals:", "summary:")):
                    total = int(line.split()[1])
                    break
    shutil.rmtree(work)
    return total / REQUESTS


def main():
    for tool in ("valgrind", "callgrind_control"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing (make bench installs it)")
    local = measure(False)
    remote = measure(True)
    print(f"instructions per GET /api/files/a.md over {REQUESTS} requests:")
    print(f"  local client, no owner:           {local:12.0f}")
    print(f"  session cookie, INKPOT_AUTH=always: {remote:10.0f}")
    print(f"  the session check:                {remote - local:12.0f}")


if __name__ == "__main__":
    main()
