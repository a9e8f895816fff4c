"""The attachments API on the wire: names, listing, serving with validators and ranges, the
headers that keep user content from running as a page, deletion and the body cap."""

import json
import os
import shutil
import socket
from urllib.parse import quote

import pytest

PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + bytes(range(64))
SVG = b'<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>'
HTML = b"<!doctype html><script>alert(document.cookie)</script>"
CSP = "default-src 'none'; sandbox"


@pytest.fixture
def store(site):
    """The attachment folder, emptied before each test (it may not exist yet)."""
    folder = site.dir.join("data", "attachments")
    shutil.rmtree(folder, ignore_errors=True)
    return folder


def upload(site, query, body=b"x"):
    reply = site.call("POST", "/api/attachments?" + query, body,
                      {"Content-Type": "application/octet-stream"})
    return reply.status, reply.headers, reply.json()


def assert_guarded(headers):
    assert headers["x-content-type-options"] == "nosniff"
    assert headers["content-security-policy"] == CSP


def test_names(site, store):
    # In order: each upload sees the ones before it.
    cases = [
        ("name=shot.png", "shot.png"),
        ("name=shot.png", "shot-2.png"),
        ("name=shot.png", "shot-3.png"),
        ("name=folder%2Fsub%2Fshot.png", "shot-4.png"),
        ("name=a%00b%0A%09c.png", "abc.png"),
        ("name=.hidden.txt", "hidden.txt"),
        ("name=..%2F..%2Fetc%2Fpasswd", "passwd"),
        ("name=" + "a" * 300 + ".png", "a" * 196 + ".png"),
        ("name=" + "a" * 300 + ".png", "a" * 194 + "-2.png"),
        ("name=README", "README"),
        ("name=README", "README-2"),
        ("name=r%C3%A9sum%C3%A9.pdf", "r\u00e9sum\u00e9.pdf"),
        ("name=%E6%97%A5%E6%9C%AC%20(1).png", "\u65e5\u672c (1).png"),
        ("name=a+b%2Bc.png", "a+b+c.png"),  # "+" is no blank in a name
    ]
    for query, name in cases:
        status, headers, body = upload(site, query, name.encode())
        assert status == 201, (query, body)
        assert body["name"] == name, query
        assert body["url"].startswith("/api/attachments/")
        assert headers["location"] == body["url"]
        assert_guarded(headers)
        # The URL leads back to the bytes.
        got = site.call("GET", body["url"])
        assert (got[0], got[2]) == (200, name.encode()), query
    assert sorted(os.listdir(store)) == sorted(name for _, name in cases)


@pytest.mark.parametrize("query,error", [
    ("", "attachment name is required (?name=...)"),
    ("name=%2E%2E", "attachment name is empty once unsafe characters are removed"),
    ("name=%01%02", "attachment name is empty once unsafe characters are removed"),
    ("name=%zz", "invalid attachment name: malformed percent-escape"),
])
def test_bad_names(site, store, query, error):
    status, headers, payload = site.call("POST", "/api/attachments?" + query, b"x")
    assert (status, json.loads(payload)) == (400, {"error": error})
    assert_guarded(headers)
    assert not os.path.exists(store) or os.listdir(store) == []


def test_listing_order_and_documents_unaffected(site, store):
    for name, size in [("b.png", 3), ("B.png", 1), ("a.png", 2), ("a-2.png", 4),
                       ("\u00e9.png", 5)]:
        assert upload(site, "name=" + quote(name), b"x" * size)[0] == 201
    status, headers, payload = site.call("GET", "/api/attachments")
    assert (status, headers["content-type"]) == (200, "application/json")
    assert_guarded(headers)
    assert json.loads(payload) == [
        {"name": "B.png", "size": 1}, {"name": "a-2.png", "size": 4},
        {"name": "a.png", "size": 2}, {"name": "b.png", "size": 3},
        {"name": "\u00e9.png", "size": 5},
    ]
    # The folder is not a document.
    assert site.call("GET", "/api/files")[2] == b"[]"
    mode = os.stat(store).st_mode & 0o777
    assert mode & 0o755 == mode and mode & 0o700 == 0o700


@pytest.mark.parametrize("name,body,ctype,disposition", [
    ("shot.png", PNG, "image/png", "inline"),
    ("drawing.svg", SVG, "image/svg+xml", "attachment"),
    ("page.html", HTML, "text/html; charset=utf-8", "attachment"),
    ("page", HTML, "text/html; charset=utf-8", "attachment"),  # by sniffing
    ("paper.pdf", b"%PDF-1.4\n", "application/pdf", "inline"),
    ("notes.txt", b"plain", "text/plain; charset=utf-8", "attachment"),
])
def test_security_headers(site, store, name, body, ctype, disposition):
    assert upload(site, "name=" + name, body)[0] == 201
    for method in ("GET", "HEAD"):
        status, headers, payload = site.call(method, "/api/attachments/" + name)
        assert status == 200
        assert_guarded(headers)
        assert headers["content-type"] == ctype
        assert headers["content-disposition"] == (
            f"{disposition}; filename=\"{name}\"; filename*=UTF-8''{name}")
        assert headers["content-length"] == str(len(body))
        assert payload == (body if method == "GET" else b"")


def test_validators_and_ranges(site, store):
    assert upload(site, "name=ten.bin", b"0123456789")[0] == 201
    status, headers, _ = site.call("GET", "/api/attachments/ten.bin")
    etag, modified = headers["etag"], headers["last-modified"]
    assert status == 200 and etag.startswith('"') and headers["accept-ranges"] == "bytes"

    status, headers, payload = site.call("GET", "/api/attachments/ten.bin",
                                    headers={"Range": "bytes=2-5"})
    assert (status, headers["content-range"], payload) == (206, "bytes 2-5/10", b"2345")
    assert_guarded(headers)
    status, headers, payload = site.call("GET", "/api/attachments/ten.bin",
                                    headers={"Range": "bytes=20-"})
    assert (status, headers["content-range"]) == (416, "bytes */10")
    assert_guarded(headers)

    for extra, want in [
        ({"If-None-Match": etag}, 304),
        ({"If-Modified-Since": modified}, 304),
        ({"If-None-Match": '"stale"'}, 200),
        ({"If-Match": '"stale"'}, 412),
        ({"If-Match": f"junk, {etag}"}, 412),  # a malformed element ends the list
        ({"If-Match": f"{etag}, junk"}, 200),
        ({"Range": "bytes=0-0", "If-Range": etag}, 206),
        ({"Range": "bytes=0-0", "If-Range": '"stale"'}, 200),
    ]:
        status, headers, _ = site.call("GET", "/api/attachments/ten.bin", headers=extra)
        assert status == want, extra
        assert_guarded(headers)
        if want == 304:
            assert headers["etag"] == etag


def test_delete(site, store):
    assert upload(site, "name=gone.png", PNG)[0] == 201
    status, headers, payload = site.call("DELETE", "/api/attachments/gone.png")
    assert (status, payload) == (200, b"")
    assert_guarded(headers)
    for method in ("GET", "DELETE"):
        status, headers, payload = site.call(method, "/api/attachments/gone.png")
        assert (status, headers["content-type"]) == (404, "application/json")
        assert json.loads(payload) == {"error": "attachment not found: gone.png"}
        assert_guarded(headers)


@pytest.mark.parametrize("method,path", [
    ("PUT", "/api/attachments/x.png"),
    ("POST", "/api/attachments/x.png"),
    ("DELETE", "/api/attachments"),
    ("PATCH", "/api/attachments"),
])
def test_other_methods(site, store, method, path):
    status, headers, payload = site.call(method, path, b"")
    assert (status, payload) == (405, b'{"error":"method not allowed"}\n')
    assert_guarded(headers)


def test_cross_site_upload_is_refused(site, store):
    status, headers, payload = site.call("POST", "/api/attachments?name=x.png", b"x",
                                    {"Sec-Fetch-Site": "cross-site"})
    assert status == 403
    assert_guarded(headers)
    assert not os.path.exists(os.path.join(store, "x.png"))


def test_body_over_the_cap(site, store):
    head = (b"POST /api/attachments?name=big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Content-Length: %d\r\n\r\n" % (64 * 1024 * 1024 + 1))
    with socket.create_connection(("127.0.0.1", site.port), timeout=10) as s:
        s.sendall(head)
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
        head_bytes, _, rest = reply.partition(b"\r\n\r\n")
        lines = head_bytes.decode().split("\r\n")
        assert lines[0].startswith("HTTP/1.1 413")
        headers = {k.lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
        assert_guarded(headers)
        length = int(headers["content-length"])
        while len(rest) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            rest += chunk
    assert json.loads(rest) == {"error": "request body too large"}
    assert not os.path.exists(os.path.join(store, "big.bin"))
