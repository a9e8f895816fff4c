"""The files API on the wire, against the real binary and a real data directory."""

import json
import os
import shutil

import pytest

from inkpot import raw_request

METHOD_NOT_ALLOWED = b'{"error":"method not allowed"}\n'


@pytest.fixture
def data(site):
    d = site.dir.join("data")
    for name in os.listdir(d):
        full = os.path.join(d, name)
        if os.path.isdir(full) and not os.path.islink(full):
            shutil.rmtree(full)
        else:
            os.unlink(full)
    return d


def entries(data):
    """The data directory's entries, without the store's own hidden folder."""
    return sorted(n for n in os.listdir(data) if n != ".inkpot")


def put_file(data, name, content):
    with open(os.path.join(data, name), "wb") as f:
        f.write(content)


def test_listing(site, data):
    status, headers, body = site.call("GET", "/api/files")
    assert (status, headers["Content-Type"], body) == (200, "application/json", b"[]")
    for name in ["b.md", "a.md", "B.md", "a.md.md", "notes.MD", "md", ".md", 'q"uo\\te.md']:
        put_file(data, name, b"x")
    os.mkdir(os.path.join(data, "sub.md"))
    os.symlink("sub.md", os.path.join(data, "link.md"))
    status, _, body = site.call("GET", "/api/files?x=1")
    assert status == 200
    assert body == b'[".md","B.md","a.md","a.md.md","b.md","link.md","q\\"uo\\\\te.md"]'


def test_two_files_give_the_fifteen_byte_body(site, data):
    put_file(data, "a.md", b"1")
    put_file(data, "b.md", b"2")
    assert site.call("GET", "/api/files")[2] == b'["a.md","b.md"]'


@pytest.mark.parametrize("path,name", [
    ("/api/files/notes.md", "notes.md"),
    ("/api/files/sub/notes.md", "notes.md"),
    ("/api/files/my%20notes.md", "my notes.md"),
    ("/api/files/notes.txt", "notes.txt"),
    ("/api/files/a%2Fnotes.md", "notes.md"),
])
def test_read(site, data, path, name):
    put_file(data, name, b"# hi\r\n\x00\xff")
    status, headers, body = site.call("GET", path)
    assert (status, headers["Content-Type"], body) == (200, "text/markdown", b"# hi\r\n\x00\xff")


def test_read_empty_file(site, data):
    put_file(data, "e.md", b"")
    status, headers, body = site.call("GET", "/api/files/e.md")
    assert (status, headers["Content-Type"], headers["Content-Length"], body) == (
        200, "text/markdown", "0", b"")


@pytest.mark.parametrize("path,error", [
    ("/api/files/gone.md", "file not found: gone.md"),
    ("/api/files/", "file not found: files"),
    ("/api/files/%3Cb%3E.md", "file not found: \\u003cb\\u003e.md"),
])
def test_read_missing(site, data, path, error):
    status, headers, body = site.call("GET", path)
    assert (status, headers["Content-Type"]) == (404, "application/json")
    assert body == b'{"error":"' + error.encode() + b'"}\n'


def test_read_directory_and_dot_dot(site, data):
    os.mkdir(os.path.join(data, "dir.md"))
    assert site.call("GET", "/api/files/dir.md")[2] == \
        b'{"error":"failed to read file: read data/dir.md: is a directory"}\n'
    status, _, body = site.call("GET", "/api/files/%2e%2e")
    assert status == 404 and b"is a directory" in body


@pytest.mark.parametrize("body,name,content", [
    ({"name": "a.md", "content": "x"}, "a.md", b"x"),
    ({"NAME": "a.md"}, "a.md", b""),
    ('{"name":"a.md","name":"b.md","content":"y"}', "b.md", b"y"),
    ({"name": "dir/a.md", "content": "z"}, "a.md", b"z"),
    ({"name": "../../a.md"}, "a.md", b""),
    ({"name": "a.md/"}, "a.md", b""),
    ({"name": ".md", "Content": "dot"}, ".md", b"dot"),
    ('{"name":"a.md","content":"\\ud83d\\ude00 \\ud800"} trailing garbage', "a.md",
     "\U0001F600 \uFFFD".encode()),
    (b'{"name":"a.md","content":"\xff<&>"}', "a.md", b"\xef\xbf\xbd<&>"),
])
def test_create(site, data, body, name, content):
    status, headers, payload = site.call("POST", "/api/files/ignored/path", body)
    assert (status, payload) == (201, b"")
    assert "Content-Type" not in headers
    with open(os.path.join(data, name), "rb") as f:
        assert f.read() == content
    assert site.server.wait_for_message(lambda m: m == f"Created file: {name}")


def test_create_replaces_and_new_file_mode(site, data):
    site.call("POST", "/api/files", {"name": "r.md", "content": "old"})
    assert site.call("POST", "/api/files", {"name": "r.md", "content": "new"})[0] == 201
    path = os.path.join(data, "r.md")
    assert open(path, "rb").read() == b"new"
    mask = os.umask(0)
    os.umask(mask)
    assert os.stat(path).st_mode & 0o777 == 0o644 & ~mask


@pytest.mark.parametrize("body,error", [
    ("", "invalid request body"),
    ("   ", "invalid request body"),
    ('{"name": 5}', "invalid request body"),
    ("[]", "invalid request body"),
    ('"a.md"', "invalid request body"),
    ('{"name":"a.md"', "invalid request body"),
    ("null", "filename is required"),
    ("{}", "filename is required"),
    ({"name": ""}, "filename is required"),
    ({"name": "/"}, "filename must end with .md"),
    ({"name": ".."}, "filename must end with .md"),
    ({"name": "a.MD"}, "filename must end with .md"),
])
def test_create_refusals(site, data, body, error):
    status, headers, payload = site.call("POST", "/api/files", body)
    assert (status, headers["Content-Type"]) == (400, "application/json")
    assert payload == json.dumps({"error": error}, separators=(",", ":")).encode() + b"\n"
    assert entries(data) == []


def test_update(site, data):
    status, _, payload = site.call("PUT", "/api/files/u.md", {"content": "x", "name": "other.md"})
    assert (status, payload) == (200, b"")
    assert open(os.path.join(data, "u.md"), "rb").read() == b"x"
    os.chmod(os.path.join(data, "u.md"), 0o600)
    for body in ("null", "{}"):
        assert site.call("PUT", "/api/files/u.md", body)[0] == 200
        assert open(os.path.join(data, "u.md"), "rb").read() == b""
    assert os.stat(os.path.join(data, "u.md")).st_mode & 0o777 == 0o600
    assert entries(data) == ["u.md"]
    assert site.server.wait_for_message(lambda m: m == "Updated file: u.md")


@pytest.mark.parametrize("method,path,body,status,error", [
    ("PUT", "/api/files/a.txt", "not json", 400, "filename must end with .md"),
    ("PUT", "/api/files", "{}", 400, "filename must end with .md"),
    ("PUT", "/api/files/a.md", "nope", 400, "invalid request body"),
    ("DELETE", "/api/files", None, 400, "filename must end with .md"),
    ("DELETE", "/api/files/missing.md", None, 500, "file not found: missing.md"),
])
def test_update_and_delete_refusals(site, data, method, path, body, status, error):
    got = site.call(method, path, body)
    want = json.dumps({"error": error}, separators=(",", ":")).encode() + b"\n"
    assert (got[0], got[2]) == (status, want)


def test_delete(site, data):
    put_file(data, "d.md", b"x")
    os.mkdir(os.path.join(data, "old.md"))
    os.mkdir(os.path.join(data, "full.md"))
    put_file(data, "full.md/inner", b"x")
    status, _, payload = site.call("DELETE", "/api/files/d.md")
    assert (status, payload) == (200, b"")
    assert site.call("DELETE", "/api/files/old.md")[0] == 200
    status, _, body = site.call("DELETE", "/api/files/full.md")
    assert (status, body) == (
        500, b'{"error":"failed to delete file: remove data/full.md: directory not empty"}\n')
    assert entries(data) == ["full.md"]
    assert site.server.wait_for_message(lambda m: m == "Deleted file: d.md")


@pytest.mark.parametrize("method", ["PATCH", "OPTIONS", "HEAD", "get"])
@pytest.mark.parametrize("path", ["/api/files", "/api/files/a.md"])
def test_other_methods(site, data, method, path):
    status, headers, body = site.call(method, path)
    assert (status, headers["Content-Type"]) == (405, "application/json")
    assert "Allow" not in headers
    assert body == (b"" if method == "HEAD" else METHOD_NOT_ALLOWED)


@pytest.mark.parametrize("target,location", [
    ("/api/files//x.md", "/api/files/x.md"),
    ("/api/files/../a.md", "/api/a.md"),
    ("/static?v=1", "/static/?v=1"),
    ("/api/files/./x.md?q=<1>", "/api/files/x.md?q=<1>"),
])
def test_redirects(site, data, target, location):
    reply = raw_request(site.port,
                        f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    head, body = reply.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 301 ")
    assert f"\r\nLocation: {location}\r\n".encode() in head
    assert b"Content-Type: text/html; charset=utf-8" in head
    href = location.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    assert body == f'<a href="{href}">Moved Permanently</a>.\n\n'.encode()


def test_star_target(site, data):
    ok = raw_request(site.port, b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert ok.startswith(b"HTTP/1.1 200 ") and b"\r\nContent-Length: 0\r\n" in ok
    assert ok.endswith(b"\r\n\r\n")
    bad = raw_request(site.port, b"GET * HTTP/1.1\r\nHost: x\r\n\r\n")
    assert bad.startswith(b"HTTP/1.1 400 ") and b"\r\nConnection: close\r\n" in bad
    assert bad.endswith(b"\r\n\r\n")


def test_not_api_paths_go_to_the_front_end(site, data):
    for path in ("/api/filesx", "/API/files"):
        status, headers, _ = site.call("GET", path)
        assert status == 404 and headers["Content-Type"] == "text/plain; charset=utf-8"


def test_body_over_the_cap_is_refused_unread(site, data):
    reply = raw_request(site.port, b"PUT /api/files/big.md HTTP/1.1\r\nHost: x\r\n"
                        b"Content-Length: 10000000000\r\n\r\n")
    head, body = reply.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 413 ")
    assert json.loads(body)["error"]
    assert entries(data) == []


def test_a_data_directory_replaced_by_a_file_is_named_as_the_fault(fresh_site):
    """The store's own folder lies inside the data directory: when the directory itself is
    the fault, the error names the document's step, never the folder's."""
    data = fresh_site.dir.join("data")
    assert fresh_site.call("PUT", "/api/files/a.md", json.dumps({"content": "x"}))[0] == 200
    shutil.rmtree(data)
    with open(data, "w") as f:
        f.write("not a directory")
    cases = [
        ("DELETE", "/api/files/a.md", None, 500,
         "failed to delete file: remove data/a.md: not a directory"),
        ("PUT", "/api/files/a.md", json.dumps({"content": "y"}), 500,
         "failed to write file: open data/a.md: not a directory"),
        ("POST", "/api/files", json.dumps({"name": "b.md", "content": "y"}), 500,
         "failed to write file: open data/b.md: not a directory"),
        ("GET", "/api/files/a.md", None, 404,
         "failed to read file: open data/a.md: not a directory"),
    ]
    for method, path, body, status, error in cases:
        got, _, payload = fresh_site.call(method, path, body)
        want = json.dumps({"error": error}, separators=(",", ":")).encode() + b"\n"
        assert (method, got, payload) == (method, status, want)
