"""Start-up lines, stopping on a signal, and failures to listen or to make the data dir."""

import fcntl
import http.client
import json
import os
import re
import resource
import signal
import socket
import subprocess
import threading
import time

import pytest

from inkpot import BINARY, Server, free_port, start

TIME = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")


def test_start_lines_then_graceful_stop(workdir):
    server = Server(workdir.path)
    try:
        server.wait_for_message(lambda m: m.startswith("Starting server on"))
        server.signal(signal.SIGTERM)
        assert server.wait() == 0
        port = server.port
        assert server.messages() == [
            "Starting Inkpot Server",
            "Data directory: ./data",
            f"Server will bind to 127.0.0.1:{port}",
            f"Server listening on 127.0.0.1:{port}",
            f"Starting server on 127.0.0.1:{port}",
            "Shutdown signal received",
            "Server stopped gracefully",
        ]
        for line in server.lines:
            assert list(json.loads(line)) == ["level", "msg", "time"]
            assert json.loads(line)["level"] == "info"
            assert TIME.match(json.loads(line)["time"])
        assert os.path.isdir(workdir.join("data"))
    finally:
        server.stop()


def test_sigint_during_a_request_in_flight_exits_at_once(workdir):
    server = Server(workdir.path)
    try:
        # A request whose body never completes keeps a handler waiting on the connection.
        with socket.create_connection(("127.0.0.1", server.port)) as s:
            s.sendall(b"PUT /api/files/a.md HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{")
            server.signal(signal.SIGINT)
            assert server.wait(5) == 0
        assert server.messages()[-2:] == ["Shutdown signal received", "Server stopped gracefully"]
    finally:
        server.stop()


def open_files(pid, below):
    """The files under the directory below that process pid has open (unlinked ones too)."""
    found = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith(below + "/"):
            found.append(target)
    return found


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.0005)
    return True


def upload(port, body, results):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("POST", "/api/attachments?name=big.bin", body=body,
                     headers={"Content-Type": "application/octet-stream"})
        results.append(conn.getresponse().status)
    except OSError as e:  # the process may end before its reply is read
        results.append(e)
    finally:
        conn.close()


def test_a_stop_signal_waits_for_a_document_save_under_way(workdir):
    workdir.write("data/doc.md", "old")
    server = Server(workdir.path)
    holder = open(workdir.join("data", "doc.md"), "r+")
    try:
        # The save waits for the lock this process holds, with the save already begun.
        fcntl.lockf(holder, fcntl.LOCK_EX)
        done = []
        put = threading.Thread(target=lambda: done.append(raw_put(server.port)))
        put.start()
        doc = workdir.join("data", "doc.md")
        assert wait_until(lambda: doc in open_files(server.pid, workdir.join("data")), 10)
        server.signal(signal.SIGTERM)
        server.wait_for_message(lambda m: m == "Shutdown signal received")
        time.sleep(0.3)
        assert server.alive()
        fcntl.lockf(holder, fcntl.LOCK_UN)
        assert server.wait(10) == 0
        put.join(10)
        assert workdir.read("data/doc.md") == b"new"
    finally:
        holder.close()
        server.stop()


def raw_put(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("PUT", "/api/files/doc.md", body=b'{"content":"new"}',
                     headers={"Content-Type": "application/json"})
        return conn.getresponse().status
    except OSError as e:
        return e
    finally:
        conn.close()


def test_a_stop_signal_waits_for_an_attachment_save_under_way(workdir):
    # Large enough that writing and syncing it takes a while; the signal goes once the upload's
    # unnamed file is open, so the save has begun.
    body = os.urandom(1 << 20) * 48
    folder = workdir.join("data", "attachments")
    os.makedirs(folder)
    for _ in range(5):
        server = Server(workdir.path)
        try:
            results = []
            sender = threading.Thread(target=upload, args=(server.port, body, results))
            sender.start()
            caught = wait_until(lambda: open_files(server.pid, folder) or results, 30)
            if caught and not results:
                server.signal(signal.SIGTERM)
                assert server.wait(10) == 0
                sender.join(30)
                names = os.listdir(folder)
                assert names == ["big.bin"], results
                with open(os.path.join(folder, "big.bin"), "rb") as f:
                    assert f.read() == body
                return
            sender.join(30)
        finally:
            server.stop()
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
    pytest.skip("every upload's save ended before the stop signal could reach it")


@pytest.mark.parametrize("host_args,fragment", [
    (["--port", "70000"], "70000"),
    (["--host", "::1"], "::1"),
    (["--host", "no such host"], "no such host"),
])
def test_listen_failures_are_fatal(workdir, host_args, fragment):
    args = host_args if "--port" in host_args else [*host_args, "--port", str(free_port())]
    out = subprocess.run([BINARY, *args], cwd=workdir.path, capture_output=True, timeout=20)
    assert out.returncode == 1
    records = [json.loads(l) for l in out.stdout.splitlines()]
    assert records[3]["msg"].startswith("Server listening on")
    assert records[-1]["level"] == "fatal"
    assert records[-1]["msg"].startswith("Server error: ")
    assert fragment in records[-1]["msg"]
    assert "Server stopped gracefully" not in [r["msg"] for r in records]


def sanitized(path):
    """Whether the program carries a sanitizer's runtime."""
    with open(path, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


@pytest.mark.parametrize("limit", [8, 12])
def test_out_of_descriptors_at_start_is_fatal(workdir, limit):
    # Too few descriptors for the I/O threads' event loops (8) or for their inboxes (12, with
    # more than a core or two): the failure is reported like any other, not a crash.
    if sanitized(BINARY):
        pytest.skip("a sanitizer's runtime needs descriptors of its own to check memory")

    def low_fd_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

    out = subprocess.run([BINARY, "--port", str(free_port())], cwd=workdir.path,
                         capture_output=True, timeout=20, preexec_fn=low_fd_limit)
    assert out.returncode == 1, out.stderr
    last = json.loads(out.stdout.splitlines()[-1])
    assert last["level"] == "fatal"
    assert re.fullmatch(r"Server error: listen tcp 127\.0\.0\.1:\d+: \w+: too many open files",
                        last["msg"]), last


def test_address_in_use(workdir):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        out = subprocess.run([BINARY, "--port", str(port)], cwd=workdir.path,
                             capture_output=True, timeout=20)
    last = json.loads(out.stdout.splitlines()[-1])
    assert out.returncode == 1
    assert last == {"level": "fatal", "time": last["time"],
                    "msg": f"Server error: listen tcp 127.0.0.1:{port}: bind: "
                           "address already in use"}


@pytest.mark.parametrize("data_dir,reason", [
    ("./file", "mkdir ./file: not a directory"),
    ("", "mkdir : no such file or directory"),
    ("./file/sub", "mkdir ./file: not a directory"),
])
def test_data_dir_failures(workdir, data_dir, reason):
    workdir.write("file", "x")
    out = subprocess.run([BINARY, "--data-dir", data_dir, "--port", str(free_port())],
                         cwd=workdir.path, capture_output=True, timeout=10)
    records = [json.loads(l) for l in out.stdout.splitlines()]
    assert out.returncode == 1
    assert [r["msg"] for r in records[:3]] == [
        "Starting Inkpot Server", f"Data directory: {data_dir}", records[2]["msg"]]
    assert records[-1] == {"level": "fatal", "time": records[-1]["time"],
                           "msg": f"Failed to create data directory: {reason}"}
    assert len(records) == 4


def test_nested_data_dir_is_made_with_parents(workdir):
    server = Server(workdir.path, ["--data-dir", "a/b/c", "--port", str(free_port())], wait=False)
    try:
        server.wait_for_message(lambda m: m.startswith("Starting server on"))
        assert os.path.isdir(workdir.join("a", "b", "c"))
        assert oct(os.stat(workdir.join("a", "b")).st_mode & 0o777) == oct(0o755 & ~current_umask())
    finally:
        server.stop()


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_log_write_failure_goes_to_stderr_and_serving_goes_on(workdir):
    port = free_port()
    with open("/dev/full", "wb") as full:
        srv = start([BINARY, "--port", str(port)], cwd=workdir.path, port=port, stdout=full)
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        conn.request("GET", "/api/files")
        assert conn.getresponse().status == 200
        srv.proc.send_signal(signal.SIGTERM)
        assert srv.proc.wait(10) == 0
        err = srv.proc.stderr.read().decode()
    finally:
        srv.stop()
    lines = err.splitlines()
    assert len(lines) >= 7  # five start lines and the two stop lines
    assert all(l.startswith("Failed to write to log, ") and "no space left on device" in l
               for l in lines)
