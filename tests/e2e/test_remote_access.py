"""Remote access on the wire: with INKPOT_AUTH=always every request from this machine counts as
remote, so the owner's setup, login, sessions, tokens and the identity header of a trusted
proxy can be driven over loopback. The log is checked never to carry a secret."""

import http.client
import os
import re
import shutil
import subprocess

import pytest

from inkpot import BINARY, Server, free_port, wait_for_port

PASSWORD = "correct horse battery"
NOT_SET_UP = {"error": "remote access is not set up"}
LOGIN_REQUIRED = {"error": "login required"}

# Every API route, with a request that succeeds once the caller is the owner. Events are an
# open stream: they are checked by status alone.
ROUTES = [
    ("GET", "/api/files", None),
    ("GET", "/api/files/a.md", None),
    ("POST", "/api/files", {"name": "b.md", "content": "bee"}),
    ("PUT", "/api/files/a.md", {"content": "changed"}),
    ("DELETE", "/api/files/b.md", None),
    ("POST", "/api/attachments?name=x.txt", "bytes"),
    ("GET", "/api/attachments", None),
    ("GET", "/api/attachments/x.txt", None),
    ("GET", "/api/search?q=changed", None),
    ("GET", "/api/notes", None),
    ("GET", "/api/tags", None),
    ("GET", "/api/links/a.md", None),
    ("GET", "/api/history", None),
    ("GET", "/api/history/a.md", None),
    ("POST", "/api/tags/rename", {"from": "none", "to": "other"}),
    # Renamed there and back: once with each kind of credentials.
    ("POST", "/api/rename", lambda turn: {"from": "cd"[turn] + ".md", "to": "dc"[turn] + ".md"}),
    ("GET", "/api/auth/sessions", None),
    ("GET", "/api/auth/tokens", None),
]


def _server(workdir, **env):
    os.makedirs(workdir.join("data"), exist_ok=True)
    workdir.write("data/a.md", "alpha")
    workdir.write("data/c.md", "sea")
    workdir.write("static/index.html", "<!doctype html><title>page</title>\n")
    return Server(workdir.path, env={"INKPOT_AUTH": "always", **env})


def _setup_secret(server):
    line = server.wait_for_message(lambda m: "#setup=" in m)
    return re.search(r"#setup=([A-Za-z0-9_-]+)", line).group(1)


def _cookie(reply):
    """The name=value of the session cookie a reply sets."""
    return reply.headers["Set-Cookie"].split(";")[0]


def _set_up(server):
    reply = server.call("POST", "/api/auth/setup",
                        {"secret": _setup_secret(server), "password": PASSWORD})
    assert reply.status == 201, reply
    return _cookie(reply)


def _events_status(server, headers):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    try:
        conn.request("GET", "/api/events", headers=headers)
        return conn.getresponse().status
    finally:
        conn.close()


def _assert_log_clean(server, secrets):
    log = b"".join(server.lines)
    for secret in secrets:
        assert secret.encode() not in log, secret


@pytest.fixture
def server(workdir):
    s = _server(workdir)
    yield s
    s.stop()


def test_setup_link_works_once_and_only_with_its_secret(server):
    assert server.call("GET", "/api/files").json() == NOT_SET_UP
    status = server.call("GET", "/api/auth/status").json()
    assert status == {"remote": True, "setUp": False, "signedIn": False, "via": None,
                      "tls": False}
    secret = _setup_secret(server)
    cases = [
        ({"secret": secret[:-1] + ("A" if secret[-1] != "A" else "B"), "password": PASSWORD},
         403, {"error": "setup link is not valid"}),
        ({"password": PASSWORD}, 403, {"error": "setup link is not valid"}),
        ({"secret": secret, "password": "too short"}, 400,
         {"error": "password must be at least 10 characters"}),
    ]
    for body, status, error in cases:
        reply = server.call("POST", "/api/auth/setup", body)
        assert (reply.status, reply.json()) == (status, error), body
        assert "Set-Cookie" not in reply.headers
    first = server.call("POST", "/api/auth/setup", {"secret": secret, "password": PASSWORD})
    assert first.status == 201
    cookie = first.headers["Set-Cookie"]
    assert cookie.startswith("inkpot_session=")
    assert {"HttpOnly", "SameSite=Strict", "Path=/"} <= {p.strip() for p in cookie.split(";")}
    again = server.call("POST", "/api/auth/setup", {"secret": secret, "password": "another one!"})
    assert (again.status, again.json()) == (409, {"error": "owner already set up"})
    # The new password holds, the one tried second does not.
    assert server.call("POST", "/api/auth/login", {"password": "another one!"}).status == 401
    assert server.call("POST", "/api/auth/login", {"password": PASSWORD}).status == 200
    _assert_log_clean(server, [PASSWORD, _cookie(first).split("=", 1)[1]])


def test_every_route_needs_the_owner_and_works_with_a_session_or_a_token(server):
    cookie = _set_up(server)
    for method, path, body in ROUTES:
        reply = server.call(method, path, body(0) if callable(body) else body)
        assert (reply.status, reply.json()) == (401, LOGIN_REQUIRED), (method, path)
    assert _events_status(server, {}) == 401
    # Other credentials that must not pass: a bad cookie, a bad token, a token in the query.
    token = server.call("POST", "/api/auth/tokens", {"name": "cli", "scope": "write"},
                        {"Cookie": cookie})
    assert token.status == 201
    secret = token.json()["token"]
    for path, headers in [("/api/files", {"Cookie": "inkpot_session=nope"}),
                          ("/api/files", {"Authorization": "Bearer nope"}),
                          ("/api/files?token=" + secret, {}),
                          ("/api/files?access_token=" + secret, {})]:
        assert server.call("GET", path, headers=headers).status == 401, (path, headers)

    for turn, credentials in enumerate([{"Cookie": cookie}, {"Authorization": "Bearer " + secret}]):
        for method, path, body in ROUTES:
            reply = server.call(method, path, body(turn) if callable(body) else body, credentials)
            assert reply.status in (200, 201), (credentials, method, path, reply)
        assert _events_status(server, credentials) == 200
    assert server.call("GET", "/api/files/a.md", headers={"Cookie": cookie}).body == b"changed"

    status = server.call("GET", "/api/auth/status", headers={"Cookie": cookie}).json()
    assert (status["signedIn"], status["via"]) == (True, "session")
    status = server.call("GET", "/api/auth/status",
                         headers={"Authorization": "Bearer " + secret}).json()
    assert (status["signedIn"], status["via"]) == (True, "token")

    # Once deleted the token is refused; a logout ends its session and clears the cookie.
    token_id = token.json()["id"]
    assert server.call("DELETE", "/api/auth/tokens/" + token_id, None,
                       {"Cookie": cookie}).status == 200
    assert server.call("GET", "/api/files", headers={"Authorization": "Bearer " + secret}
                       ).status == 401
    out = server.call("POST", "/api/auth/logout", None, {"Cookie": cookie})
    assert out.status == 200
    assert "Max-Age=0" in out.headers["Set-Cookie"]
    assert server.call("GET", "/api/files", headers={"Cookie": cookie}).status == 401
    _assert_log_clean(server, [PASSWORD, secret, cookie.split("=", 1)[1]])
    # Nothing under the store's folder keeps a secret in the clear.
    for root, _, files in os.walk(os.path.join(server.cwd, "data", ".inkpot", "auth")):
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                kept = f.read()
            for s in (PASSWORD, secret, cookie.split("=", 1)[1]):
                assert s.encode() not in kept, name


def test_read_token_cannot_write(server):
    cookie = _set_up(server)
    made = server.call("POST", "/api/auth/tokens", {"name": "reader", "scope": "read"},
                       {"Cookie": cookie})
    assert made.status == 201 and made.json()["scope"] == "read"
    auth = {"Authorization": "Bearer " + made.json()["token"]}
    assert server.call("GET", "/api/files/a.md", headers=auth).body == b"alpha"
    for method, path, body in [m for m in ROUTES if m[0] != "GET"] + [
            ("POST", "/api/auth/tokens", {"name": "more", "scope": "write"})]:
        reply = server.call(method, path, body(0) if callable(body) else body, auth)
        assert (reply.status, reply.json()) == (403, {"error": "token is read-only"}), path
    assert server.call("GET", "/api/files/a.md", headers=auth).body == b"alpha"
    listed = server.call("GET", "/api/auth/tokens", headers={"Cookie": cookie}).json()
    assert [(t["name"], t["scope"]) for t in listed] == [("reader", "read")]
    assert "token" not in listed[0] and listed[0]["lastUsed"] is not None


def test_eleventh_bad_password_in_a_minute_is_throttled(server):
    _set_up(server)
    wrong = [f"wrong password {i}" for i in range(11)]
    for attempt in wrong[:10]:
        reply = server.call("POST", "/api/auth/login", {"password": attempt, "device": "x"})
        assert (reply.status, reply.json()) == (401, {"error": "wrong password"})
    reply = server.call("POST", "/api/auth/login", {"password": wrong[10]})
    assert (reply.status, reply.json()) == (429, {"error": "too many attempts"})
    assert 1 <= int(reply.headers["Retry-After"]) <= 60
    # Even the right password waits.
    assert server.call("POST", "/api/auth/login", {"password": PASSWORD}).status == 429
    assert any("Login failed" in m for m in server.messages())
    _assert_log_clean(server, wrong + [PASSWORD])


def test_cross_site_post_with_a_valid_cookie_is_refused(server):
    cookie = _set_up(server)
    for headers in [{"Sec-Fetch-Site": "cross-site"}, {"Origin": "http://evil.example"}]:
        reply = server.call("POST", "/api/files", {"name": "x.md", "content": "x"},
                            {"Cookie": cookie, **headers})
        assert (reply.status, reply.json()) == (403, {"error": "cross-site request refused"})
    assert server.call("GET", "/api/files/x.md", headers={"Cookie": cookie}).status == 404


def test_password_change_ends_other_sessions(server):
    first = _set_up(server)
    login = server.call("POST", "/api/auth/login", {"password": PASSWORD, "device": "phone"})
    second = _cookie(login)
    listed = server.call("GET", "/api/auth/sessions", headers={"Cookie": second}).json()
    assert sorted((s["device"], s["current"]) for s in listed) == [("", False), ("phone", True)]
    assert all(s["id"] not in first + second for s in listed)
    bad = server.call("POST", "/api/auth/password",
                      {"current": "not it at all", "password": "a new password"},
                      {"Cookie": second})
    assert bad.status == 401
    changed = server.call("POST", "/api/auth/password",
                          {"current": PASSWORD, "password": "a new password"}, {"Cookie": second})
    assert changed.status == 200
    assert server.call("GET", "/api/files", headers={"Cookie": first}).status == 401
    assert server.call("GET", "/api/files", headers={"Cookie": second}).status == 200
    # Ending a session by its id.
    own = server.call("GET", "/api/auth/sessions", headers={"Cookie": second}).json()[0]["id"]
    assert server.call("DELETE", "/api/auth/sessions/" + own, None,
                       {"Cookie": second}).status == 200
    assert server.call("GET", "/api/files", headers={"Cookie": second}).status == 401


def test_sessions_outlive_a_restart(workdir):
    server = _server(workdir)
    try:
        cookie = _set_up(server)
    finally:
        server.stop()
    server = Server(workdir.path, env={"INKPOT_AUTH": "always"})
    try:
        assert server.call("GET", "/api/files", headers={"Cookie": cookie}).status == 200
        # Set up already: no link is offered again.
        assert not any("#setup=" in m for m in server.messages())
    finally:
        server.stop()


@pytest.mark.parametrize("trusted, status", [("10.99.0.0/16, 192.0.2.1", 401),
                                             ("10.0.0.0/8,127.0.0.0/8", 200)])
def test_identity_header_counts_only_from_a_trusted_proxy(workdir, trusted, status):
    server = _server(workdir, INKPOT_TRUSTED_PROXY=trusted, INKPOT_AUTH_HEADER="Remote-User")
    try:
        reply = server.call("GET", "/api/files", headers={"Remote-User": "owner",
                                                          "X-Forwarded-For": "203.0.113.9"})
        assert reply.status == status
        via = server.call("GET", "/api/auth/status", headers={"Remote-User": "owner"}).json()
        assert via["via"] == ("proxy" if status == 200 else None)
    finally:
        server.stop()


def test_bad_settings_end_the_start(workdir):
    os.makedirs(workdir.join("data"))
    for env in [{"INKPOT_AUTH": "sometimes"}, {"INKPOT_TRUSTED_PROXY": "10.0.0.0/33"}]:
        port = free_port()
        done = subprocess.run([BINARY, "--port", str(port)], cwd=workdir.path,
                              env={**os.environ, **env}, capture_output=True, timeout=10)
        assert done.returncode != 0, env
        assert list(env)[0].encode() in done.stdout + done.stderr, env


NETNS = "inkpot-auth-test"


def _run(*args):
    subprocess.run(args, check=True, capture_output=True)


@pytest.fixture
def namespace():
    """A network namespace joined to this one by a veth pair: 10.231.0.1 here, 10.231.0.2
    there."""
    if os.geteuid() != 0 or shutil.which("ip") is None:
        pytest.skip("needs root and ip(8) to make a network namespace")
    name = f"{NETNS}-{os.getpid()}"
    host_if, ns_if = f"ia{os.getpid() % 100000}", f"ib{os.getpid() % 100000}"
    try:
        _run("ip", "netns", "add", name)
    except subprocess.CalledProcessError as e:
        pytest.skip(f"cannot make a network namespace: {e.stderr.decode().strip()}")
    try:
        _run("ip", "link", "add", host_if, "type", "veth", "peer", "name", ns_if)
        _run("ip", "link", "set", ns_if, "netns", name)
        _run("ip", "addr", "add", "10.231.0.1/30", "dev", host_if)
        _run("ip", "link", "set", host_if, "up")
        _run("ip", "-n", name, "addr", "add", "10.231.0.2/30", "dev", ns_if)
        _run("ip", "-n", name, "link", "set", ns_if, "up")
        yield name
    finally:
        subprocess.run(["ip", "link", "del", host_if], capture_output=True)
        subprocess.run(["ip", "netns", "del", name], capture_output=True)


def test_request_from_another_host_is_remote_without_the_setting(workdir, namespace):
    """Bound to the veth address with INKPOT_AUTH unset: the namespace is another machine."""
    os.makedirs(workdir.join("data"))
    workdir.write("data/a.md", "alpha")
    port = free_port()
    server = Server(workdir.path, ["--host", "10.231.0.1", "--port", str(port)], wait=False)
    try:
        wait_for_port(port, host="10.231.0.1", proc=server.proc)
        secret = _setup_secret(server)

        def remote(method, path, body="", headers=""):
            args = ["ip", "netns", "exec", namespace, "curl", "-s", "-o", "/dev/null", "-w",
                    "%{http_code}", "-X", method, f"http://10.231.0.1:{port}{path}"]
            if body:
                args += ["-H", "Content-Type: application/json", "--data", body]
            if headers:
                args += ["-H", headers]
            return subprocess.run(args, capture_output=True, timeout=20).stdout.decode()

        assert remote("GET", "/api/files") == "401"
        assert remote("POST", "/api/auth/setup",
                      '{"secret":"%s","password":"%s"}' % (secret, PASSWORD)) == "201"
        assert remote("GET", "/api/files") == "401"
        assert remote("POST", "/api/auth/login", '{"password":"%s"}' % PASSWORD) == "200"
    finally:
        server.stop()


def test_over_tls_the_cookie_is_secure_and_bound_to_the_origin(workdir):
    from test_tls import make_pair
    cert, key = make_pair(workdir.path, "site")
    server = _server(workdir, INKPOT_TLS_CERT=cert, INKPOT_TLS_KEY=key)
    try:
        base = f"https://localhost:{server.port}"

        def curl(*args):
            return subprocess.run(["curl", "-sS", "-i", "--cacert", cert, *args],
                                  capture_output=True, check=True, timeout=30).stdout.decode()

        body = '{"secret":"%s","password":"%s"}' % (_setup_secret(server), PASSWORD)
        reply = curl("-X", "POST", "--data", body, base + "/api/auth/setup")
        assert reply.startswith("HTTP/1.1 201"), reply
        cookie = re.search(r"(?im)^set-cookie: (.*?)\r?$", reply).group(1)
        assert cookie.startswith("__Host-inkpot_session=")
        assert {"Secure", "HttpOnly", "SameSite=Strict", "Path=/"} <= {
            p.strip() for p in cookie.split(";")}
        pair = cookie.split(";")[0]
        status = curl("-H", "Cookie: " + pair, base + "/api/auth/status")
        assert '"via":"session"' in status and '"tls":true' in status, status
        # The plain name does not count over TLS.
        plain = "inkpot_session=" + pair.split("=", 1)[1]
        assert curl("-H", "Cookie: " + plain, base + "/api/files").startswith("HTTP/1.1 401")
    finally:
        server.stop()
