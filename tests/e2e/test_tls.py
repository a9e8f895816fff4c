"""HTTPS on the server's port: the editor's server with INKPOT_TLS_CERT and INKPOT_TLS_KEY
(pages, documents, files and ranges through curl, versions and suites, resumption, reloads on
SIGHUP, refusals at start), and the HTTP facility's wire behaviour over TLS through
tests/support/http_test_server. Every certificate is made here, in the test's directory."""

import hashlib
import os
import signal
import socket
import ssl
import subprocess
import time
import warnings

import pytest

from conftest import binary
from inkpot import BINARY, Server
from test_http_wire import Conn

DOC = "# Over TLS\n\nsecure words\n"
INDEX = "<!DOCTYPE html><title>editor</title>\n"


def make_pair(directory, name, cn="localhost"):
    """A self-signed certificate for localhost and 127.0.0.1 and its key: (cert, key) paths."""
    cert = os.path.join(directory, f"{name}.crt")
    key = os.path.join(directory, f"{name}.key")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={cn}",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
        check=True, capture_output=True)
    return cert, key


def client_context(cafile, version=None, ciphers=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(cafile)
    if ciphers:
        ctx.set_ciphers(ciphers)
    if version is not None:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            ctx.minimum_version = ctx.maximum_version = version
    return ctx


def connect_tls(port, ctx, session=None, rcvbuf=None):
    raw = socket.socket()
    if rcvbuf is not None:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    raw.settimeout(10)
    raw.connect(("127.0.0.1", port))
    return ctx.wrap_socket(raw, server_hostname="localhost", session=session)


def peer_der(port, cafile):
    with connect_tls(port, client_context(cafile)) as s:
        return s.getpeercert(binary_form=True)


def der_of(cert):
    with open(cert) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def assert_unanswered_plain(port):
    """A plain HTTP request gets no HTTP reply, and the connection ends."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
        got = b""
        try:
            while chunk := s.recv(65536):
                got += chunk
        except ConnectionResetError:
            pass
    assert b"HTTP/" not in got
    assert b"editor" not in got and b"root" not in got


class TlsConn(Conn):
    """test_http_wire's raw connection, over TLS."""

    def __init__(self, port, cafile, rcvbuf=None):
        self.sock = connect_tls(port, client_context(cafile), rcvbuf=rcvbuf)
        self.buf = bytearray()


# ---- The editor's server ----


@pytest.fixture(scope="module")
def tls_site(module_workdir):
    w = module_workdir
    cert, key = make_pair(w.path, "site")
    w.write("static/index.html", INDEX)
    big = os.urandom(1 << 20)
    w.write("static/big.bin", big)
    w.write("data/notes.md", DOC)
    server = Server(w.path, env={"INKPOT_TLS_CERT": cert, "INKPOT_TLS_KEY": key})
    yield {"server": server, "cert": cert, "big": big, "dir": w}
    server.stop()


def curl(site, *args):
    """curl against the site over HTTPS, trusting its certificate; returns its stdout."""
    out = subprocess.run(["curl", "-sS", "--cacert", site["cert"], *args],
                         capture_output=True, check=True, timeout=30)
    return out.stdout


def url(site, path):
    return f"https://localhost:{site['server'].port}{path}"


def test_curl_gets_page_document_file_and_range(tls_site):
    site = tls_site
    out = site["dir"].join("out")
    cases = [
        # path, curl options, status, expected body
        ("/", [], "200", INDEX.encode()),
        ("/docs/notes.md", [], "200", INDEX.encode()),
        ("/api/files/notes.md", [], "200", DOC.encode()),
        ("/static/big.bin", [], "200", site["big"]),
        ("/static/big.bin", ["-r", "1000-300999"], "206", site["big"][1000:301000]),
        ("/static/big.bin", ["-r", "0-9,500000-500009"], "206", None),
    ]
    for path, options, status, body in cases:
        code = curl(site, *options, "-o", out, "-w", "%{http_code}", url(site, path)).decode()
        assert code == status, path
        got = site["dir"].read("out")
        if body is not None:
            assert got == body, (path, options)
        else:  # two ranges: a multipart body with both slices
            assert site["big"][0:10] in got and site["big"][500000:500010] in got


def test_curl_keeps_the_connection_alive(tls_site):
    site = tls_site
    # num_connects: the connections each transfer had to open; the later ones reuse the first.
    out = curl(site, "-o", "/dev/null", "-o", "/dev/null", "-o", "/dev/null",
               "-w", "%{num_connects} %{http_code}\n",
               url(site, "/api/files/notes.md"), url(site, "/static/big.bin"), url(site, "/"))
    assert out.decode().split("\n")[:3] == ["1 200", "0 200", "0 200"]


@pytest.mark.parametrize("version,ciphers,refusal", [
    (ssl.TLSVersion.TLSv1_3, None, None),
    (ssl.TLSVersion.TLSv1_2, None, None),
    (ssl.TLSVersion.TLSv1_2, "ECDHE-ECDSA-CHACHA20-POLY1305", None),
    # Old versions are refused as versions, even where the client would take any cipher.
    (ssl.TLSVersion.TLSv1_1, "DEFAULT:@SECLEVEL=0", "protocol version"),
    (ssl.TLSVersion.TLSv1, "DEFAULT:@SECLEVEL=0", "protocol version"),
    # TLS 1.2 with CBC suites only: no AEAD, nothing to agree on.
    (ssl.TLSVersion.TLSv1_2, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384",
     "handshake failure"),
])
def test_versions_and_suites(tls_site, version, ciphers, refusal):
    ctx = client_context(tls_site["cert"], version, ciphers)
    if refusal is None:
        with connect_tls(tls_site["server"].port, ctx) as s:
            s.sendall(b"GET /api/files/notes.md HTTP/1.1\r\nHost: localhost\r\n"
                      b"Connection: close\r\n\r\n")
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
        assert reply.startswith(b"HTTP/1.1 200 ") and reply.endswith(DOC.encode())
        return
    with pytest.raises(ssl.SSLError) as refused:
        connect_tls(tls_site["server"].port, ctx)
    # The server's alert, not the client failing to offer anything.
    assert f"alert {refusal}" in str(refused.value).lower(), refused.value


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3])
def test_sessions_resume(tls_site, version):
    ctx = client_context(tls_site["cert"], version)
    port = tls_site["server"].port
    with connect_tls(port, ctx) as s:
        # A TLS 1.3 ticket comes after the handshake: read a reply to have it.
        s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        while s.recv(65536):
            pass
        session = s.session
    with connect_tls(port, ctx, session=session) as again:
        assert again.session_reused


def test_plain_http_on_the_tls_port_gets_no_reply(tls_site):
    assert_unanswered_plain(tls_site["server"].port)
    # The port still serves HTTPS afterwards.
    assert peer_der(tls_site["server"].port, tls_site["cert"]) == der_of(tls_site["cert"])


def test_sighup_reloads_the_pair_and_keeps_the_old_one_on_failure(workdir):
    first, first_key = make_pair(workdir.path, "first", cn="first")
    second, second_key = make_pair(workdir.path, "second", cn="second")
    cert, key = workdir.join("live.crt"), workdir.join("live.key")
    for src, dst in ((first, cert), (first_key, key)):
        with open(src, "rb") as f:
            workdir.write(os.path.basename(dst), f.read())
    workdir.write("static/index.html", INDEX)
    server = Server(workdir.path, env={"INKPOT_TLS_CERT": cert, "INKPOT_TLS_KEY": key})
    try:
        port = server.port
        assert peer_der(port, first) == der_of(first)
        # A connection made before the reload goes on with what it has.
        before = TlsConn(port, first)
        assert before.request("GET", "/").status == 200

        def install(cert_bytes, key_bytes):
            workdir.write("live.crt", cert_bytes)
            workdir.write("live.key", key_bytes)

        def read(path):
            with open(path, "rb") as f:
                return f.read()

        install(read(second), read(second_key))
        server.signal(signal.SIGHUP)
        server.wait_for_message(lambda m: m.startswith("TLS certificate reloaded"))
        assert peer_der(port, second) == der_of(second)
        assert before.request("GET", "/").status == 200
        before.close()

        def failures():
            return [m for m in server.messages() if m.startswith("TLS reload failed")]

        bad_pairs = [
            (read(first), read(second_key)),         # a key that is not the certificate's
            (b"not a certificate\n", read(second_key)),
            (read(second), b"not a key\n"),
        ]
        for n, (cert_bytes, key_bytes) in enumerate(bad_pairs, start=1):
            install(cert_bytes, key_bytes)
            server.signal(signal.SIGHUP)
            # The n-th failure line is this reload's.
            server.wait_for_message(lambda m: len(failures()) >= n)
            assert peer_der(port, second) == der_of(second)
        os.unlink(cert)
        server.signal(signal.SIGHUP)
        msg = server.wait_for_message(
            lambda m: m.startswith("TLS reload failed") and "no such file" in m.lower())
        assert cert in msg
        assert peer_der(port, second) == der_of(second)
        assert server.alive()
    finally:
        server.stop()


def test_start_refuses_a_pair_it_cannot_use(workdir):
    cert, key = make_pair(workdir.path, "good")
    other_cert, _ = make_pair(workdir.path, "other")
    garbage = workdir.write("garbage.pem", "-----BEGIN CERTIFICATE-----\nxx\n")
    missing = workdir.join("missing.pem")
    cases = [
        # INKPOT_TLS_CERT, INKPOT_TLS_KEY, words of the fatal line
        (missing, key, [missing, "no such file"]),
        (cert, missing, [missing, "no such file"]),
        (garbage, key, [garbage]),
        (other_cert, key, [key]),
        (cert, None, ["INKPOT_TLS_KEY"]),
        (None, key, ["INKPOT_TLS_CERT"]),
    ]
    for cert_var, key_var, words in cases:
        env = {k: v for k, v in os.environ.items() if not k.startswith("INKPOT_TLS_")}
        if cert_var:
            env["INKPOT_TLS_CERT"] = cert_var
        if key_var:
            env["INKPOT_TLS_KEY"] = key_var
        run = subprocess.run([BINARY, "--port", "0"], cwd=workdir.path, env=env,
                             capture_output=True, timeout=10)
        assert run.returncode == 1, (cert_var, key_var)
        last = run.stdout.decode().strip().splitlines()[-1]
        assert '"level":"fatal"' in last and "TLS" in last, last
        for word in words:
            assert word.lower() in last.lower(), (word, last)


# ---- The HTTP facility over TLS ----


@pytest.fixture(scope="module")
def wire_pair(module_workdir):
    return make_pair(module_workdir.path, "wire")


@pytest.fixture(scope="module")
def tls_server(start_module_binary, wire_pair):
    cert, key = wire_pair
    return start_module_binary(
        [binary("http_test_server"), "--address", "127.0.0.1:0", "--threads", "2",
         "--header-timeout-ms", "400", "--tls-cert", cert, "--tls-key", key],
        port_from_stdout=True)


@pytest.fixture(scope="module")
def wire_file(module_workdir):
    # Larger than the send buffer the kernel lets a socket grow to (4 MiB by default).
    data = os.urandom(8 << 20)
    path = module_workdir.write("wire.bin", data)
    return path, data


def test_requests_are_marked_secure_over_tls_only(tls_server, wire_pair, start_binary):
    c = TlsConn(tls_server.port, wire_pair[0])
    assert c.request("GET", "/echo/a").echo().get("secure") == "1"
    c.close()
    plain = start_binary([binary("http_test_server"), "--address", "127.0.0.1:0"],
                         port_from_stdout=True)
    c = Conn(plain.port)
    assert "secure" not in c.request("GET", "/echo/a").echo()
    c.close()


def test_keep_alive_pipelining_and_continue_over_tls(tls_server, wire_pair):
    c = TlsConn(tls_server.port, wire_pair[0])
    # Three requests in one write, one of them with a large header: answered in order.
    big = "v" * 6000
    c.send(b"GET /echo/1 HTTP/1.1\r\nHost: t\r\n\r\n"
           b"GET /echo/2 HTTP/1.1\r\nHost: t\r\nX-Big: " + big.encode() + b"\r\n\r\n"
           b"POST /echo/3 HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello")
    replies = [c.response().echo() for _ in range(3)]
    assert [r["path"] for r in replies] == ["/echo/1", "/echo/2", "/echo/3"]
    assert replies[1]["h:X-Big"] == big and replies[2]["body"] == "hello"
    # 100-continue comes through the session before the body is sent.
    c.send(b"PUT /echo/4 HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
           b"Content-Length: 4\r\n\r\n")
    assert c.response().status == 100
    c.send(b"body")
    assert c.response().echo()["body"] == "body"
    c.close()


@pytest.mark.parametrize("target,expected", [
    ("/file/?path={path}&regions=0-8388607", lambda d: d),
    ("/file/?path={path}&regions=10-19,1000000-7000000&sep=--", lambda d: d[10:20] + b"--" +
     d[1000000:7000001]),
    ("/sized/?n=8000000", lambda d: b"x" * 8000000),
])
def test_large_replies_reach_a_slow_reader_whole(tls_server, wire_pair, wire_file, target,
                                                  expected):
    path, data = wire_file
    c = TlsConn(tls_server.port, wire_pair[0], rcvbuf=4096)
    c.send(f"GET {target.format(path=path)} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
    # The kernel's buffers fill while nothing is read: the server's writes must wait and
    # resume with the same bytes.
    time.sleep(0.3)
    r = c.response()
    assert r.status == 200
    want = expected(data)
    assert len(r.body) == len(want)
    assert hashlib.sha256(r.body).digest() == hashlib.sha256(want).digest()
    # And the connection goes on.
    assert c.request("GET", "/echo/after").status == 200
    c.close()


def test_plain_and_stalled_clients_are_closed(tls_server):
    assert_unanswered_plain(tls_server.port)
    # A client that connects and never starts its handshake is closed at the header deadline.
    c = Conn(tls_server.port)
    assert c.closed_by_server(within=5.0)
    c.close()
