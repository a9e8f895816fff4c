"""The HTTP facility on the wire: framing, keep-alive, pipelining, request bodies, limits,
timeouts and file streaming, seen through raw sockets against tests/support/http_test_server."""

import email.utils
import hashlib
import os
import re
import resource
import socket
import subprocess
import time

import pytest

from conftest import binary

ECHO_BODY_MAX = 4096


class Response:
    def __init__(self, version, status, reason, headers, body):
        self.version = version
        self.status = status
        self.reason = reason
        self.headers = headers  # list of (name, value) in wire order
        self.body = body

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return values[0] if values else None

    def count(self, name):
        return sum(1 for n, _ in self.headers if n.lower() == name.lower())

    def echo(self):
        """The /echo/ body as a dict of its key=value lines (headers as h:Name)."""
        out = {}
        for line in self.body.decode("utf-8", "replace").split("\n"):
            if "=" in line:
                key, value = line.split("=", 1)
                out.setdefault(key, value)
        return out


class Conn:
    def __init__(self, port, timeout=10.0, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = bytearray()

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise EOFError("connection closed by the server")
        self.buf += chunk

    def read_until(self, marker):
        while True:
            i = self.buf.find(marker)
            if i >= 0:
                out = bytes(self.buf[: i + len(marker)])
                del self.buf[: i + len(marker)]
                return out
            self._fill()

    def read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def response(self, head=False):
        raw = self.read_until(b"\r\n\r\n").decode("latin-1")
        lines = raw[:-4].split("\r\n")
        m = re.fullmatch(r"(HTTP/\d\.\d) (\d{3}) ?(.*)", lines[0])
        assert m, f"bad status line {lines[0]!r}"
        headers = []
        for line in lines[1:]:
            name, value = line.split(":", 1)
            headers.append((name, value.strip()))
        r = Response(m.group(1), int(m.group(2)), m.group(3), headers, b"")
        if head or r.status // 100 == 1 or r.status in (204, 304):
            return r
        length = r.header("Content-Length")
        if length is not None:
            r.body = self.read_exact(int(length))
        else:
            while True:
                try:
                    self._fill()
                except (EOFError, ConnectionResetError):
                    break
            r.body = bytes(self.buf)
            self.buf.clear()
        return r

    def request(self, method, target, headers=(), body=b"", version="HTTP/1.1"):
        head = f"{method} {target} {version}\r\nHost: test\r\n"
        for name, value in headers:
            head += f"{name}: {value}\r\n"
        if body:
            head += f"Content-Length: {len(body)}\r\n"
        self.send(head.encode() + b"\r\n" + body)
        return self.response(head=(method == "HEAD"))

    def closed_by_server(self, within=5.0):
        """Whether the server ends the connection (EOF or reset) within the given seconds,
        ignoring whatever it still sends."""
        self.sock.settimeout(within)
        end = time.monotonic() + within
        try:
            while time.monotonic() < end:
                if not self.sock.recv(65536):
                    return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
        return False


def server_args(*extra):
    return [binary("http_test_server"), "--address", "127.0.0.1:0", "--threads", "2", *extra]


@pytest.fixture(scope="module")
def server(start_module_binary):
    return start_module_binary(server_args(), port_from_stdout=True)


@pytest.fixture(scope="module")
def limited(start_module_binary):
    """Short timeouts, a small body cap and the JSON refusal."""
    return start_module_binary(
        server_args("--max-body", "1000", "--header-timeout-ms", "400", "--idle-timeout-ms",
                    "400", "--json-413"),
        port_from_stdout=True)


@pytest.fixture(scope="module")
def big_file(module_workdir):
    path = os.path.join(module_workdir, "big.bin")
    data = os.urandom(50 * 1000 * 1000)
    with open(path, "wb") as f:
        f.write(data)
    return path, data


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def assert_serving(port):
    c = Conn(port)
    try:
        r = c.request("GET", "/exact")
        assert (r.status, r.body) == (200, b"exact\n")
    finally:
        c.close()


# ---- framing and keep-alive ----

def test_keep_alive_and_close(server):
    c = Conn(server.port)
    for i in range(3):
        r = c.request("GET", f"/echo/{i}")
        assert r.status == 200
        assert r.echo()["path"] == f"/echo/{i}"
        assert r.header("Connection") is None
        assert r.count("Content-Length") == 1 and int(r.header("Content-Length")) == len(r.body)
    r = c.request("GET", "/echo/last", headers=[("Connection", "close")])
    assert r.status == 200 and r.header("Connection") == "close"
    assert c.closed_by_server()


def test_handler_close_request_ends_connection(server):
    c = Conn(server.port)
    r = c.request("GET", "/close/")
    assert (r.body, r.header("Connection")) == (b"bye\n", "close")
    assert c.closed_by_server()


def test_pipelined_requests_answered_in_order(server):
    c = Conn(server.port)
    batch = (b"GET /slow/?ms=150 HTTP/1.1\r\nHost: t\r\n\r\n"
             b"GET /echo/two HTTP/1.1\r\nHost: t\r\n\r\n"
             b"HEAD /sized/?n=7 HTTP/1.1\r\nHost: t\r\n\r\n"
             b"POST /echo/four HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
             b"GET /sized/?n=5 HTTP/1.1\r\nHost: t\r\n\r\n")
    c.send(batch)
    assert c.response().body == b"slept\n"
    assert c.response().echo()["path"] == "/echo/two"
    head = c.response(head=True)
    assert head.header("Content-Length") == "7"
    four = c.response().echo()
    assert (four["path"], four["body"]) == ("/echo/four", "abc")
    assert c.response().body == b"xxxxx"


def test_many_pipelined_requests_in_one_write(server):
    c = Conn(server.port)
    n = 2000
    c.send(b"".join(b"GET /echo/%d HTTP/1.1\r\nHost: t\r\n\r\n" % i for i in range(n)))
    for i in range(n):
        assert c.response().echo()["path"] == f"/echo/{i}"


def test_date_header(server):
    c = Conn(server.port)
    r = c.request("GET", "/exact")
    date = r.header("Date")
    assert r.count("Date") == 1
    assert re.fullmatch(r"[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT", date)
    sent = email.utils.parsedate_to_datetime(date).timestamp()
    assert abs(sent - time.time()) < 5


def test_head_and_bodiless_statuses(server):
    c = Conn(server.port)
    r = c.request("HEAD", "/sized/?n=10")
    assert (r.status, r.header("Content-Length")) == (200, "10")
    # HEAD of a handler that writes its body anyway: headers only, length of that body.
    r = c.request("HEAD", "/echo/x")
    assert r.status == 200 and int(r.header("Content-Length")) > 0
    for code in (204, 304):
        r = c.request("GET", f"/status/?code={code}")
        assert r.status == code
        assert r.header("Content-Length") is None
    # Had any body byte been sent above, this reply would be misread.
    r = c.request("GET", "/sized/?n=3")
    assert (r.status, r.body) == (200, b"xxx")


def test_status_line_and_reason(server):
    c = Conn(server.port)
    r = c.request("GET", "/status/?code=404")
    assert (r.version, r.status, r.reason) == ("HTTP/1.1", 404, "Not Found")
    r = c.request("GET", "/status/?code=299")
    assert r.status == 299 and r.body == b"x"


def test_http10(server):
    c = Conn(server.port)
    r = c.request("GET", "/echo/old", version="HTTP/1.0")
    assert r.version == "HTTP/1.1"
    assert r.echo()["version"] == "10"
    assert r.header("Connection") is None
    assert c.closed_by_server()

    c = Conn(server.port)
    r = c.request("GET", "/echo/a", headers=[("Connection", "keep-alive")], version="HTTP/1.0")
    assert r.header("Connection") == "keep-alive"
    r = c.request("GET", "/echo/b", headers=[("Connection", "keep-alive")], version="HTTP/1.0")
    assert r.echo()["path"] == "/echo/b"


def test_absolute_form_target(server):
    c = Conn(server.port)
    r = c.request("GET", "http://example.com/echo/a%20b?x=1")
    e = r.echo()
    assert (e["path"], e["query"]) == ("/echo/a b", "x=1")
    r = c.request("GET", "http://example.com//echo/x")
    assert (r.status, r.header("Location")) == (301, "/echo/x")
    for target, location in [("http://example.com", "/"), ("http://example.com?v=1", "/?v=1"),
                             ("HTTP://example.com:8080?v=1", "/?v=1")]:
        r = c.request("GET", target)
        assert (r.status, r.header("Location")) == (301, location), target


def test_request_as_handlers_see_it(server):
    c = Conn(server.port)
    e = c.request("GET", "/echo/caf%c3%a9/a%2Fb?q=%41", headers=[("X-Test", "v")]).echo()
    assert e["method"] == "GET"
    assert e["path"] == "/echo/café/a/b"
    assert e["rawPath"] == "/echo/caf%c3%a9/a%2Fb"
    assert e["query"] == "q=%41"
    assert e["h:X-Test"] == "v"
    assert c.request("get", "/echo/x").echo()["method"] == "get"


def test_asterisk_target(server):
    c = Conn(server.port)
    r = c.request("OPTIONS", "*")
    assert (r.status, r.header("Content-Length"), r.body) == (200, "0", b"")
    r = c.request("OPTIONS", "*", body=b"b" * 4096)
    assert r.status == 200
    assert c.request("GET", "/exact").status == 200  # the short body was dropped
    r = c.request("OPTIONS", "*", body=b"b" * 5000)
    assert r.status == 200
    assert c.closed_by_server()

    c = Conn(server.port)
    r = c.request("GET", "*")
    assert (r.status, r.body, r.header("Connection")) == (400, b"", "close")
    assert c.closed_by_server()


# ---- request bodies ----

def test_chunked_request_body(server):
    c = Conn(server.port)
    c.send(b"POST /echo/chunked HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
           b"5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"
           b"GET /echo/after HTTP/1.1\r\nHost: t\r\n\r\n")
    e = c.response().echo()
    assert (e["bodyLength"], e["body"]) == ("11", "hello world")
    assert c.response().echo()["path"] == "/echo/after"


def test_expect_100_continue_before_body(server):
    body = os.urandom(100 * 1024)
    c = Conn(server.port, timeout=3)
    c.send(b"PUT /echo/up HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
           b"Content-Length: %d\r\n\r\n" % len(body))
    interim = c.read_until(b"\r\n\r\n")  # times out unless sent before any body byte
    assert interim == b"HTTP/1.1 100 Continue\r\n\r\n"
    c.send(body)
    r = c.response()
    assert (r.status, r.echo()["bodyLength"]) == (200, str(len(body)))


def test_expect_100_continue_refused_when_too_large(limited):
    c = Conn(limited.port, timeout=3)
    c.send(b"PUT /echo/up HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
           b"Content-Length: 5000\r\n\r\n")
    r = c.response()
    assert r.status == 413


def test_body_too_large_is_refused_unread(server):
    c = Conn(server.port)
    c.send(b"PUT /echo/huge HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000000\r\n\r\n")
    r = c.response()
    assert (r.status, r.body, r.header("Connection")) == (413, b"413 Payload Too Large", "close")
    assert c.closed_by_server()
    assert_serving(server.port)


def test_body_too_large_json_and_chunked(limited):
    c = Conn(limited.port)
    c.send(b"POST /echo/x HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n\r\n")
    r = c.response()
    assert r.status == 413 and r.header("Content-Type") == "application/json"
    assert r.body == b'{"error":"request body too large","path":"/echo/x"}\n'
    assert c.closed_by_server()

    c = Conn(limited.port)
    c.send(b"POST /echo/x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n")
    for _ in range(3):
        c.send(b"190\r\n" + b"a" * 400 + b"\r\n")  # 1200 bytes in all
    r = c.response()
    assert r.status == 413 and r.header("Content-Type") == "application/json"

    c = Conn(limited.port)
    r = c.request("POST", "/echo/x", body=b"a" * 1000)
    assert r.echo()["bodyLength"] == "1000"


def test_giant_header_is_refused(server):
    c = Conn(server.port)
    c.send(b"GET /echo/x HTTP/1.1\r\nHost: t\r\nX-Big: " + b"a" * (70 * 1024) + b"\r\n\r\n")
    r = c.response()
    assert r.status == 431 and r.header("Connection") == "close"
    assert c.closed_by_server()
    c = Conn(server.port)
    r = c.request("GET", "/echo/x", headers=[("X-Big", "a" * (60 * 1024))])
    assert r.status == 200


# ---- malformed requests ----

@pytest.mark.parametrize("raw,status", [
    (b"GARBAGE\r\n\r\n", 400),
    (b"GET /x HTTP/1.1\r\nBad Header\r\n\r\n", 400),
    (b"GET /x HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n", 400),
    (b"GET /x HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400),
    (b"GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400),
    (b"GET example.com:80 HTTP/1.1\r\nHost: t\r\n\r\n", 400),
    (b"POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400),
    (b"GET /x HTTP/2.0\r\nHost: t\r\n\r\n", 505),
    (b"\x00\x01\x02\x03\r\n\r\n", 400),
])
def test_malformed_request_is_answered_and_server_goes_on(server, raw, status):
    other = Conn(server.port)  # a connection that is open all along
    assert other.request("GET", "/exact").status == 200
    c = Conn(server.port)
    c.send(raw)
    r = c.response()
    assert r.status == status
    assert r.header("Connection") == "close"
    assert r.body.decode().startswith(str(status))
    assert c.closed_by_server()
    assert other.request("GET", "/exact").status == 200
    assert_serving(server.port)


# Requests whose end two readers could place differently. Each hides a second request in what
# it sends after its header; the hidden one must never be answered.
SMUGGLED = b"GET /sized/?n=3 HTTP/1.1\r\nHost: t\r\n\r\n"
DESYNC = [
    ("te-gzip", b"Transfer-Encoding: gzip\r\n", SMUGGLED, 400),
    ("te-xchunked", b"Transfer-Encoding: xchunked\r\n", SMUGGLED, 400),
    ("te-identity", b"Transfer-Encoding: identity\r\n", SMUGGLED, 400),
    ("te-chunked-identity", b"Transfer-Encoding: chunked, identity\r\n", SMUGGLED, 400),
    ("te-chunked-then-identity-field",
     b"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", SMUGGLED, 400),
    ("te-chunked-twice", b"Transfer-Encoding: chunked, chunked\r\n", b"0\r\n\r\n" + SMUGGLED, 400),
    ("te-and-length", b"Transfer-Encoding: chunked\r\nContent-Length: 40\r\n",
     b"0\r\n\r\n" + SMUGGLED, 400),
    ("length-and-te", b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
     b"0\r\n\r\n" + SMUGGLED, 400),
    ("te-space-before-colon", b"Transfer-Encoding : chunked\r\n", b"0\r\n\r\n" + SMUGGLED, 400),
    ("te-obs-fold", b"Transfer-Encoding: gzip\r\n , chunked\r\n", b"0\r\n\r\n" + SMUGGLED, 400),
    ("obs-fold", b"X-Note: a\r\n\tb\r\nContent-Length: 0\r\n", SMUGGLED, 400),
    ("lengths-differ", b"Content-Length: 0\r\nContent-Length: 40\r\n", SMUGGLED, 400),
    ("length-list-differs", b"Content-Length: 0, 40\r\n", SMUGGLED, 400),
    ("length-signed", b"Content-Length: +0\r\n", SMUGGLED, 400),
    ("length-hex", b"Content-Length: 0x0\r\n", SMUGGLED, 400),
    ("chunked-bare-lf-size", b"Transfer-Encoding: chunked\r\n", b"0\n\n" + SMUGGLED, 400),
    ("chunked-bare-lf-data", b"Transfer-Encoding: chunked\r\n",
     b"3\r\nabc\n0\r\n\r\n" + SMUGGLED, 400),
    ("chunked-bare-lf-end", b"Transfer-Encoding: chunked\r\n", b"0\r\n\n" + SMUGGLED, 400),
    ("chunked-in-http10", None, b"0\r\n\r\n" + SMUGGLED, 400),
    ("coding-under-chunked", b"Transfer-Encoding: gzip, chunked\r\n",
     b"0\r\n\r\n" + SMUGGLED, 501),
]


def desync_request(fields, rest, path, host, method=b"POST"):
    if fields is None:  # HTTP/1.0 carries no transfer codings
        return (b"%s %s HTTP/1.0\r\nHost: %s\r\nTransfer-Encoding: chunked\r\n\r\n"
                % (method, path, host) + rest)
    return b"%s %s HTTP/1.1\r\nHost: %s\r\n" % (method, path, host) + fields + b"\r\n" + rest


def read_to_close(c, within=5.0):
    """Everything the server sends until it ends the connection."""
    c.sock.settimeout(within)
    out = bytes(c.buf)
    c.buf.clear()
    try:
        while True:
            chunk = c.sock.recv(65536)
            if not chunk:
                return out
            out += chunk
    except ConnectionResetError:
        return out


@pytest.mark.parametrize("name,fields,rest,status", DESYNC, ids=[d[0] for d in DESYNC])
def test_ambiguous_framing_is_refused_and_closes(server, name, fields, rest, status):
    c = Conn(server.port)
    c.send(desync_request(fields, rest, b"/echo/x", b"t"))
    r = c.response()
    assert (r.status, r.header("Connection")) == (status, "close")
    assert r.body.decode().startswith(str(status))
    assert read_to_close(c) == b""  # nothing answered the hidden request
    assert_serving(server.port)


@pytest.mark.parametrize("raw", [
    b"GET /echo/x HTTP/1.1\r\n\r\n",
    b"GET /echo/x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
    b"GET /echo/x HTTP/1.1\r\nHost: a, b\r\n\r\n",
    b"GET /echo/x HTTP/1.1\nHost: t\n\n",
    b"GET /echo/x HTTP/1.1\r\nHost: t\r\nX-A: b\rc\r\n\r\n",
    b"GET /echo/x HTTP/1.1\r\nHost: t\r\n X-A: b\r\n\r\n",
], ids=["no-host", "two-hosts", "host-list", "bare-lf", "bare-cr", "fold-first"])
def test_bad_host_and_line_ends_are_refused(server, raw):
    c = Conn(server.port)
    c.send(raw + SMUGGLED)
    r = c.response()
    assert (r.status, r.header("Connection")) == (400, "close")
    assert read_to_close(c) == b""


def test_http10_without_host_and_repeated_length_are_served(server):
    c = Conn(server.port)
    c.send(b"GET /echo/old HTTP/1.0\r\n\r\n")
    assert c.response().echo()["version"] == "10"
    c = Conn(server.port)
    for fields in (b"Content-Length: 3, 3\r\n", b"Content-Length: 3\r\nContent-Length: 3\r\n"):
        c.send(b"POST /echo/x HTTP/1.1\r\nHost: t\r\n" + fields + b"\r\nabc")
        assert c.response().echo()["body"] == "abc"


def test_smuggled_delete_does_not_delete(workdir):
    from inkpot import Server
    os.makedirs(os.path.join(workdir, "data"), exist_ok=True)
    victim = os.path.join(workdir, "data", "victim.md")
    with open(victim, "w") as f:
        f.write("# keep me\n")
    srv = Server(workdir)
    try:
        host = b"127.0.0.1:%d" % srv.port
        hidden = b"DELETE /api/files/victim.md HTTP/1.1\r\nHost: %s\r\n\r\n" % host
        for name, fields, rest, status in DESYNC:
            c = Conn(srv.port)
            c.send(desync_request(fields, rest.replace(SMUGGLED, hidden), b"/api/files/decoy.md",
                                  host, method=b"PUT"))
            r = c.response()
            assert r.status == status, name
            read_to_close(c)
            c.close()
            assert os.path.exists(victim), name
    finally:
        srv.stop()


def test_handler_exception_gives_500(server):
    c = Conn(server.port)
    r = c.request("GET", "/throw/")
    assert r.status == 500 and r.header("Connection") == "close"
    assert_serving(server.port)


# ---- timeouts ----

def test_idle_keep_alive_connection_is_closed(limited):
    c = Conn(limited.port)
    assert c.request("GET", "/exact").status == 200
    assert c.closed_by_server(within=5)
    # A fresh connection that never sends a byte goes the same way.
    assert Conn(limited.port).closed_by_server(within=5)


def test_slow_header_is_cut_off(limited):
    c = Conn(limited.port)
    c.send(b"GET /exact HTTP/1.1\r\n")
    # Trickling bytes keeps the connection busy but does not extend the header deadline.
    end = time.monotonic() + 5
    closed = False
    while time.monotonic() < end:
        try:
            c.send(b"X-A: b\r\n")
        except (BrokenPipeError, ConnectionResetError):
            closed = True
            break
        time.sleep(0.05)
    assert closed or c.closed_by_server(within=1)
    assert_serving(limited.port)


@pytest.fixture(scope="module")
def rate_limited(start_module_binary):
    """A body must average 1 KiB/s after its first half second."""
    return start_module_binary(server_args("--body-rate-grace-ms", "500"), port_from_stdout=True)


def test_trickled_body_is_cut_off(rate_limited):
    c = Conn(rate_limited.port)
    c.send(b"PUT /echo/slow HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n")
    # One byte every 50 ms: each pause is short, the whole far too slow.
    c.sock.settimeout(0.05)
    end = time.monotonic() + 10
    while time.monotonic() < end and not c.buf:
        try:
            c.send(b"x")
            c._fill()
        except socket.timeout:
            continue
        except (BrokenPipeError, ConnectionResetError, EOFError):
            break
    c.sock.settimeout(5)
    r = c.response()
    assert (r.status, r.header("Connection")) == (408, "close")
    assert c.closed_by_server()
    # A body that keeps up is read in full, however long it takes in all.
    c = Conn(rate_limited.port)
    c.send(b"PUT /echo/steady HTTP/1.1\r\nHost: t\r\nContent-Length: 20000\r\n\r\n")
    for _ in range(10):
        c.send(b"y" * 2000)
        time.sleep(0.1)
    assert c.response().echo()["bodyLength"] == "20000"


def test_active_connection_outlives_idle_timeout(limited):
    c = Conn(limited.port)
    for _ in range(8):
        assert c.request("GET", "/exact").status == 200
        time.sleep(0.1)


# ---- files ----

def test_sendfile_large_region_arrives_intact(server, big_file):
    path, data = big_file
    c = Conn(server.port, timeout=30)
    r = c.request("GET", f"/file/?path={path}&regions=0-{len(data) - 1}")
    assert r.status == 200 and int(r.header("Content-Length")) == len(data)
    assert hashlib.sha256(r.body).digest() == hashlib.sha256(data).digest()
    # The connection is still in step after the file.
    assert c.request("GET", "/exact").status == 200


def test_file_regions_mixed_with_bytes(server, big_file):
    path, data = big_file
    c = Conn(server.port)
    r = c.request("GET", f"/file/?path={path}&regions=10-19,1000000-1000009,49999990-49999999"
                         f"&sep=--")
    assert r.body == data[10:20] + b"--" + data[1000000:1000010] + b"--" + data[49999990:]
    r = c.request("HEAD", f"/file/?path={path}&regions=0-99")
    assert (r.status, r.header("Content-Length"), r.body) == (200, "100", b"")
    assert c.request("GET", "/exact").body == b"exact\n"


def test_client_gone_mid_stream_leaves_server_healthy(server, big_file):
    path, data = big_file
    assert_serving(server.port)
    baseline = open_fds(server.pid)
    for _ in range(5):
        c = Conn(server.port)
        c.send(f"GET /file/?path={path}&regions=0-{len(data) - 1} HTTP/1.1\r\nHost: t\r\n\r\n"
               .encode())
        c.read_exact(1 << 20)
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        c.close()
    # Each abandoned reply's file and socket are closed once the server notices.
    end = time.monotonic() + 10
    while open_fds(server.pid) > baseline and time.monotonic() < end:
        time.sleep(0.05)
    assert open_fds(server.pid) <= baseline
    assert server.alive()
    assert_serving(server.port)


# ---- listening ----

def test_listen_errors(start_binary):
    taken = start_binary(server_args(), port_from_stdout=True)
    cases = [
        (f"127.0.0.1:{taken.port}",
         f"listen tcp 127.0.0.1:{taken.port}: bind: address already in use"),
        ("127.0.0.1:70000", "listen tcp 127.0.0.1:70000: invalid port"),
        ("127.0.0.1:-1", "listen tcp 127.0.0.1:-1: invalid port"),
        ("::1:8080", "listen tcp ::1:8080: address ::1:8080: too many colons in address"),
        ("127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"),
        ("[::1:8080", "listen tcp [::1:8080: address [::1:8080: missing ']' in address"),
    ]
    for address, want in cases:
        p = subprocess.run([binary("http_test_server"), "--address", address],
                           capture_output=True, timeout=10)
        assert (p.returncode, p.stderr.decode().strip(), p.stdout) == (1, want, b""), address
    p = subprocess.run([binary("http_test_server"), "--address", "nosuchhost.invalid:8080"],
                       capture_output=True, timeout=30)
    assert p.returncode == 1
    assert p.stderr.decode().startswith(
        "listen tcp nosuchhost.invalid:8080: lookup nosuchhost.invalid: ")


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def test_listen_forms(start_binary):
    anyhost = start_binary([binary("http_test_server"), "--address", ":0"],
                           port_from_stdout=True)
    assert_serving(anyhost.port)
    if ipv6_loopback():
        c = Conn(anyhost.port, host="::1")
        assert c.request("GET", "/exact").status == 200
        bracketed = start_binary([binary("http_test_server"), "--address", "[::1]:0"],
                                 port_from_stdout=True, host="::1")
        c = Conn(bracketed.port, host="::1")
        assert c.request("GET", "/exact").status == 200
    named = start_binary([binary("http_test_server"), "--address", "localhost:0"],
                         port_from_stdout=True)
    assert_serving(named.port)


# ---- descriptors ----

def cpu_seconds(pid):
    stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(stat[11]) + int(stat[12])) / os.sysconf("SC_CLK_TCK")


def test_out_of_descriptors_idle_connections_make_room(start_binary):
    limit = 256

    def low_fd_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

    srv = start_binary(server_args(), port_from_stdout=True, preexec_fn=low_fd_limit)
    held = []
    try:
        # Idle clients that never send a byte: far more than the server has descriptors for.
        # The kernel completes the handshakes; the server takes what it can.
        for _ in range(1000):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", srv.port))
            held.append(s)
        # A new client behind all of them is served: idle ones are closed to make room.
        probe = Conn(srv.port, timeout=2)
        probe.send(b"GET /exact HTTP/1.1\r\nHost: t\r\n\r\n")
        assert probe.response().body == b"exact\n"
        assert open_fds(srv.pid) <= limit
        # Once the queue is worked off, the server rests rather than spinning on accept.
        assert_serving(srv.port)
        before = cpu_seconds(srv.pid)
        time.sleep(1.0)
        cpu_used = cpu_seconds(srv.pid) - before
        assert cpu_used < 0.5, f"{cpu_used} s of CPU in 1 s while short of descriptors"
        assert srv.alive()
    finally:
        for s in held:
            s.close()
    assert_serving(srv.port)


def test_out_of_descriptors_slow_requests_make_room(start_binary):
    limit = 256

    def low_fd_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

    srv = start_binary(server_args(), port_from_stdout=True, preexec_fn=low_fd_limit)
    # A client in the middle of a large upload, at a good rate, when the pressure starts.
    upload = Conn(srv.port, timeout=10)
    upload.send(b"POST /exact HTTP/1.1\r\nHost: t\r\nContent-Length: 200000\r\n\r\n" +
                b"u" * 100000)
    held = []
    try:
        # Headers that never end and bodies that trickle: each connection sends a little and
        # then holds its descriptor, far more of them than the server has descriptors for.
        for i in range(1000):
            s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
            held.append(s)
            if i % 2:
                s.sendall(b"GET /exact HTTP/1.1\r\nHost: t\r\nX-Slow: 1\r\n")
            else:
                s.sendall(b"POST /exact HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n"
                          b"\r\nb")
        # A new client behind all of them is served: the slow ones are shed, oldest first
        # (5 s only bounds the wait; the slow ones would hold on far longer).
        probe = Conn(srv.port, timeout=5)
        probe.send(b"GET /exact HTTP/1.1\r\nHost: t\r\n\r\n")
        assert probe.response().body == b"exact\n"
        probe.close()
        # The upload, older than every slow client but not slow, was kept.
        upload.send(b"u" * 100000)
        r = upload.response()
        assert (r.status, r.body) == (200, b"exact\n")
        assert srv.alive()
    finally:
        upload.close()
        for s in held:
            s.close()
    assert_serving(srv.port)
