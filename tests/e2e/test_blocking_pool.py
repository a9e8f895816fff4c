"""Handlers of blocking routes run on the pool: while they wait, the I/O thread serves other
connections, and each waiting request still gets its own reply on its own connection."""

import os
import re
import socket

from conftest import binary


def get(port, target, timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
        return data


def test_waiting_handlers_do_not_hold_up_the_io_thread(start_binary, workdir):
    # One I/O thread: without the pool, a waiting handler would leave it nothing to serve with.
    server = start_binary([binary("http_test_server"), "--address", "127.0.0.1:0", "--threads",
                           "1"], port_from_stdout=True)
    release = os.path.join(workdir, "release")
    waiting = []
    for _ in range(4):
        s = socket.create_connection(("127.0.0.1", server.port), timeout=30)
        s.sendall(f"GET /blocking/?until={release} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        waiting.append(s)
    try:
        # Answered while all four wait; the handlers are released only after it.
        for _ in range(3):
            assert get(server.port, "/exact").endswith(b"exact\n")
        open(release, "w").close()
        for s in waiting:
            reply = b""
            while not reply.endswith(b"released"):
                chunk = s.recv(65536)
                assert chunk, f"connection closed before the reply: {reply!r}"
                reply += chunk
            assert reply.startswith(b"HTTP/1.1 200 OK\r\n")
        # The connections stay usable for the next request.
        waiting[0].sendall(b"GET /exact HTTP/1.1\r\nHost: x\r\n\r\n")
        assert waiting[0].recv(65536).endswith(b"exact\n")
    finally:
        for s in waiting:
            s.close()


def test_a_full_queue_makes_connections_wait_and_loses_none(start_binary, workdir):
    # One thread and room for two waiting handlers: of eight requests, one runs, two wait in
    # the queue and five wait at their connections until a slot frees.
    server = start_binary([binary("http_test_server"), "--address", "127.0.0.1:0", "--threads",
                           "1", "--blocking-threads", "1", "--queue-limit", "2"],
                          port_from_stdout=True)
    release = os.path.join(workdir, "release")
    waiting = []
    try:
        for i in range(8):
            s = socket.create_connection(("127.0.0.1", server.port), timeout=30)
            # Pipelined: the second request must wait behind the first, parked or not.
            s.sendall(f"GET /blocking/?until={release}&n={i} HTTP/1.1\r\nHost: x\r\n\r\n"
                      "GET /exact HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            waiting.append(s)
        for _ in range(3):
            assert get(server.port, "/exact").endswith(b"exact\n")
        open(release, "w").close()
        for s in waiting:
            reply = b""
            while reply.count(b"HTTP/1.1 200 OK\r\n") < 2 or not reply.endswith(b"exact\n"):
                chunk = s.recv(65536)
                assert chunk, f"connection closed before the replies: {reply!r}"
                reply += chunk
            first, second = reply.split(b"released", 1)
            assert first.startswith(b"HTTP/1.1 200 OK\r\n")
            assert second.startswith(b"HTTP/1.1 200 OK\r\n")
    finally:
        for s in waiting:
            s.close()


def test_guard_runs_once_per_request(start_binary):
    # Whichever way a request goes (answered on the I/O thread, refused by the guard, or sent
    # to the pool after the guard passed there), the guard runs once for it, and the reply
    # keeps what the guard set.
    server = start_binary([binary("http_test_server"), "--address", "127.0.0.1:0", "--threads",
                           "1"], port_from_stdout=True)
    cases = [("fast", b"200 OK", b"fast\n"), ("refuse", b"403 Forbidden", b"refused\n"),
             ("pool", b"200 OK", b"pooled\n"), ("fast", b"200 OK", b"fast\n")]
    runs = []
    for query, status, body in cases:
        reply = get(server.port, f"/guarded/?{query}")
        head, _, got = reply.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 " + status + b"\r\n") and got == body, reply
        runs += [int(v) for v in re.findall(rb"\r\nX-Guard-Runs: (\d+)", head)]
    assert runs == [1, 2, 3, 4]
