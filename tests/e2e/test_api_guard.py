"""The API's guards on the wire: the Host allow-list on every /api/ request (the DNS-rebinding
defence), the refusal of cross-site writes, and the headers that keep browsers from running
or framing what the server sends."""

import os
import socket

import pytest

from inkpot import Server, free_port, raw_request

HOST_REFUSED = b'{"error":"host not allowed"}\n'
CROSS_SITE = b'{"error":"cross-site request refused"}\n'
EXTRA_HOSTS = " notes.example.com, .corp.example,,"


def _local_name():
    """A name of this machine other than localhost that resolves to a local address, to bind
    the second server to (so that the configured --host is a name)."""
    name = socket.gethostname()
    try:
        address = socket.gethostbyname(name)
    except OSError:
        return None, None
    if name.lower() == "localhost" or not address.startswith("127."):
        return None, None
    return name, address


@pytest.fixture(scope="module")
def servers(module_workdir):
    """plain: the defaults (listens on 127.0.0.1, no extra names); named: bound to this
    machine's own name, with INKPOT_ALLOWED_HOSTS set."""
    w = module_workdir
    os.makedirs(w.join("data"))
    w.write("data/secret.md", "s")
    w.write("static/index.html", "<!doctype html><title>page</title>\n")
    w.write("static/app.js", "x\n")
    started = {"plain": Server(w.path)}
    # A Host that is no local name makes a request remote: the owner is set up (a local
    # request needs no link) so that the rows allowed past the host guard can show it with a
    # token. Before the second server starts, which reads the owner's credentials at start.
    owner = started["plain"].call("POST", "/api/auth/setup", {"password": "guard test owner"})
    assert owner.status == 201, owner
    made = started["plain"].call("POST", "/api/auth/tokens", {"name": "guard", "scope": "write"})
    assert made.status == 201, made
    w.token = made.json()["token"]
    name, address = _local_name()
    if name is not None:
        port = free_port()
        named = Server(w.path, ["--host", name, "--port", str(port)], port=port, wait=False,
                       env={"INKPOT_ALLOWED_HOSTS": EXTRA_HOSTS})
        named.address = address
        named.wait_accepting()
        started["named"] = named
    started["plain"].address = "127.0.0.1"
    yield w, started
    for server in started.values():
        server.stop()


def ask(server, method, target, host=None, headers=(), body=b"", version="HTTP/1.1"):
    """One request with exactly the Host given (None: no Host field); (status, head, body)."""
    lines = [f"{method} {target} {version}"]
    if host is not None:
        lines.append(f"Host: {host}")
    lines += [f"{k}: {v}" for k, v in headers]
    lines += [f"Content-Length: {len(body)}", "Connection: close"]
    with socket.create_connection((server.address, server.port), timeout=10) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    head, _, payload = reply.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), head.decode("latin-1"), payload


# Host value, allowed by the plain server, allowed by the named one. {port} is the server's
# port, {name} the name the named server was bound to.
HOSTS = [
    ("127.0.0.1:{port}", True, True),
    ("127.0.0.1", True, True),
    ("10.1.2.3:9", True, True),  # any IP literal: an attacker cannot rebind one
    ("[::1]:{port}", True, True),
    ("[::ffff:127.0.0.1]", True, True),
    ("localhost:{port}", True, True),
    ("LocalHost", True, True),
    ("localhost.:{port}", True, True),
    ("notes.localhost:{port}", True, True),
    ("a.b.LOCALHOST", True, True),
    ("evil.example:{port}", False, False),
    ("evil.example", False, False),
    ("localhost.evil.example", False, False),
    ("evillocalhost", False, False),
    ("127.0.0.1.evil.example", False, False),
    ("::1", False, False),  # an IPv6 literal must be bracketed
    ("[::1", False, False),
    ("[evil.example]", False, False),
    ("localhost:80x", False, False),
    ("localhost:{port}:1", False, False),
    ("user@127.0.0.1", False, False),
    ("", False, False),
    ("{name}:{port}", False, True),  # the configured --host
    ("notes.example.com", False, True),
    ("NOTES.example.com.:443", False, True),
    ("www.notes.example.com", False, False),  # a plain entry is that name only
    ("corp.example", False, True),  # a leading "." allows the name and those under it
    ("a.b.corp.example:8443", False, True),
    ("evilcorp.example", False, False),
    ("corp.example.evil", False, False),
]

# The allowed values that are no local name.
REMOTE_HOSTS = {"10.1.2.3:9", "notes.example.com", "NOTES.example.com.:443", "corp.example",
                "a.b.corp.example:8443"}


@pytest.mark.parametrize("kind", ["plain", "named"])
@pytest.mark.parametrize("host,plain,named", HOSTS)
def test_host_allow_list(servers, kind, host, plain, named):
    w, started = servers
    if kind not in started:
        pytest.skip("this machine's name does not resolve to a loopback address")
    server = started[kind]
    allowed = plain if kind == "plain" else named
    value = host.format(port=server.port, name=socket.gethostname())
    # The browser marks a rebound page would carry change nothing: only the Host decides.
    origin = [("Origin", f"http://{value}"), ("Sec-Fetch-Site", "same-origin")]
    if allowed and host in REMOTE_HOSTS:
        # A Host that is no local name makes the request remote: refused without the owner's
        # token.
        status, _, payload = ask(server, "GET", "/api/files", value)
        assert (status, payload) == (401, b'{"error":"login required"}\n')
    token = ("Authorization", "Bearer " + w.token)
    for method, target, headers, body, ok in [
        ("GET", "/api/files", (), b"", 200),
        ("GET", "/api/files/secret.md", origin, b"", 200),
        ("PUT", "/api/files/secret.md", (), b'{"content":"x"}', 200),
        ("DELETE", "/api/files/secret.md", origin, b"", 200),
        ("POST", "/api/files", origin, b'{"name":"new.md"}', 201),
        ("GET", "/api/attachments", (), b"", 200),  # every /api/ route, not only the files
    ]:
        status, head, payload = ask(server, method, target, value, [*headers, token], body)
        if allowed:
            assert status == ok, (method, target, status, payload)
        else:
            assert (status, payload) == (403, HOST_REFUSED), (method, target)
            assert "\r\nContent-Type: application/json" in head
    assert os.path.exists(w.join("data/new.md")) == allowed
    # Put the fixture back for the next row.
    w.write("data/secret.md", "s")
    if allowed:
        os.unlink(w.join("data/new.md"))


def test_request_without_host_passes(servers):
    server = servers[1]["plain"]
    status, _, payload = ask(server, "GET", "/api/files/secret.md", None, version="HTTP/1.0")
    assert (status, payload) == (200, b"s")


def test_absolute_form_target_names_the_host(servers):
    server = servers[1]["plain"]
    port = server.port
    refused = ask(server, "GET", f"http://evil.example:{port}/api/files", f"127.0.0.1:{port}")
    assert refused[0::2] == (403, HOST_REFUSED)
    allowed = ask(server, "GET", f"http://localhost:{port}/api/files/secret.md", f"127.0.0.1:{port}")
    assert allowed[0::2] == (200, b"s")


def test_static_tree_and_index_page_answer_any_host(servers):
    server = servers[1]["plain"]
    assert ask(server, "GET", "/", "evil.example")[0::2] == (
        200, b"<!doctype html><title>page</title>\n")
    assert ask(server, "GET", "/static/app.js", "evil.example")[0::2] == (200, b"x\n")


# Writes a browser marks as coming from another site stay refused on an allowed Host; scripts
# and tools, which send neither mark, are not affected.
@pytest.mark.parametrize("headers,status", [
    ({"Sec-Fetch-Site": "cross-site"}, 403),
    ({"Sec-Fetch-Site": "same-site"}, 403),
    ({"Sec-Fetch-Site": "cross-site", "Origin": "http://127.0.0.1:{port}"}, 403),
    ({"Origin": "http://evil.example"}, 403),
    ({"Origin": "null"}, 403),
    ({"Origin": "http://127.0.0.1:1"}, 403),
    ({"Sec-Fetch-Site": "same-origin", "Origin": "http://127.0.0.1:{port}"}, 201),
    ({"Sec-Fetch-Site": "none"}, 201),
    ({"Origin": "http://127.0.0.1:{port}"}, 201),
    ({}, 201),
])
def test_browser_guard_on_writes(servers, headers, status):
    w, started = servers
    server = started["plain"]
    filled = [(k, v.format(port=server.port)) for k, v in headers.items()]
    for method, target, body, ok in [("POST", "/api/files", b'{"name":"g.md"}', 201),
                                     ("PUT", "/api/files/g.md", b"{}", 200),
                                     ("DELETE", "/api/files/g.md", b"", 200)]:
        got, _, payload = ask(server, method, target, f"127.0.0.1:{server.port}", filled, body)
        if status == 403:
            assert (got, payload) == (403, CROSS_SITE), method
        else:
            assert got == ok, (method, payload)
    assert not os.path.exists(w.join("data/g.md"))
    # Reads are not writes: a cross-site mark alone does not refuse them.
    got = ask(server, "GET", "/api/files/secret.md", f"127.0.0.1:{server.port}", filled)
    assert got[0] == 200


def test_every_api_reply_is_nosniff(servers):
    """A document must never run as a script or style sheet, whatever the reply."""
    server = servers[1]["plain"]
    local = f"127.0.0.1:{server.port}"
    for method, target, host, headers, body, status in [
        ("GET", "/api/files", local, (), b"", 200),
        ("GET", "/api/files/secret.md", local, (), b"", 200),
        ("GET", "/api/files/missing.md", local, (), b"", 404),
        ("PATCH", "/api/files/secret.md", local, (), b"", 405),
        ("PUT", "/api/files/secret.md", local, (), b"not json", 400),
        ("POST", "/api/files", local, (), b'{"name":"n.md"}', 201),
        ("DELETE", "/api/files/n.md", local, (), b"", 200),
        ("GET", "/api/files", "evil.example", (), b"", 403),
        ("PUT", "/api/files/secret.md", local, [("Sec-Fetch-Site", "cross-site")], b"{}", 403),
    ]:
        got, head, _ = ask(server, method, target, host, headers, body)
        assert got == status, (method, target)
        assert "\r\nX-Content-Type-Options: nosniff\r\n" in head, (method, target, status)
    too_big = raw_request(server.port, b"PUT /api/files/big.md HTTP/1.1\r\nHost: localhost\r\n"
                          b"Content-Length: 10000000000\r\n\r\n")
    assert too_big.startswith(b"HTTP/1.1 413 ")
    assert b"\r\nX-Content-Type-Options: nosniff\r\n" in too_big.split(b"\r\n\r\n")[0]
