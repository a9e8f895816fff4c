"""Static files and the index page on the wire: types, validators, ranges, listings,
redirects, error replies and traversal attempts, against a small fixture tree."""

import email.parser
import os
import re

import pytest

from inkpot import raw_request

INDEX = b"<!doctype html><title>editor</title>\n"
NOT_FOUND = b"404 page not found\n"


@pytest.fixture(scope="module")
def site_dir(module_workdir):
    w = module_workdir
    w.write("static/index.html", INDEX)
    w.write("static/app.js", "console.log(1)\n")
    w.write("static/sw.js", "self.addEventListener('fetch', () => {});\n")
    w.write("static/ten.txt", "0123456789")
    w.write("static/LOGO.PNG", b"\x89PNG\r\n\x1a\nrest")
    w.write("static/README", "just words\n")
    w.write("static/blob", b"\x00\x01\x02binary")
    w.write("static/page", b"<!DOCTYPE html><p>x")
    for name in ["a&b.txt", "what?.md", "c:d.txt", "my notes.md", "<x>.txt"]:
        w.write(f"static/docs/{name}", "x")
    os.mkdir(w.join("static/docs/sub"))
    w.write("etc/passwd", "outside the root")
    w.write("data/doc.md", "secret")
    return w


@pytest.mark.parametrize("method,path", [
    ("GET", "/"), ("GET", "/docs/notes.md"), ("POST", "/anything"), ("DELETE", "/x"),
    ("GET", "/static/"), ("PUT", "/deep/a/b?q=1"),
])
def test_index_page_for_every_other_path(site, method, path):
    status, headers, body = site.call(method, path)
    assert (status, headers["Content-Type"], body) == (200, "text/html; charset=utf-8", INDEX)
    assert headers["Accept-Ranges"] == "bytes"
    assert headers["Content-Length"] == str(len(INDEX))
    assert re.match(r"\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$", headers["Last-Modified"])


def test_head_has_headers_without_body(site):
    status, headers, body = site.call("HEAD", "/")
    assert (status, headers["Content-Length"], body) == (200, str(len(INDEX)), b"")


@pytest.mark.parametrize("path,location", [
    ("/index.html", "./"), ("/index.html?v=2", "./?v=2"), ("/a/b/index.html", "./"),
    ("/static/index.html", "./"), ("/static/docs", "docs/"), ("/static/docs?x=1", "docs/?x=1"),
    ("/static/app.js/", "../app.js"),
])
def test_relative_redirects(site, path, location):
    status, headers, body = site.get(path)
    assert (status, headers["Location"], body) == (301, location, b"")
    assert "Content-Type" not in headers


@pytest.mark.parametrize("path,ctype", [
    ("/static/app.js", "text/javascript; charset=utf-8"),
    ("/static/LOGO.PNG", "image/png"),
    ("/static/README", "text/plain; charset=utf-8"),
    ("/static/blob", "application/octet-stream"),
    ("/static/page", "text/html; charset=utf-8"),
])
def test_content_types(site, path, ctype):
    status, headers, _ = site.get(path)
    assert (status, headers["Content-Type"]) == (200, ctype)


@pytest.mark.parametrize("path", [
    "/static/missing.css", "/static/app.js/x", "/stat%69c/app.js", "/static/a%00b",
    "/static/..%2F..%2Fetc%2Fpasswd", "/static/..%2Fdata%2Fdoc.md",
])
def test_not_found_and_traversal_stays_inside(site, path):
    status, headers, body = site.get(path)
    assert (status, body) == (404, NOT_FOUND)
    assert headers["Content-Type"] == "text/plain; charset=utf-8"
    assert headers["X-Content-Type-Options"] == "nosniff"
    assert "Last-Modified" not in headers


@pytest.mark.parametrize("path", ["/..%2Fdata%2Fdoc.md", "/a\\..\\b", "/x/..%5C..%5Cy"])
def test_front_end_refuses_dot_dot(site, path):
    reply = raw_request(site.port,
                        f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    assert reply.startswith(b"HTTP/1.1 400 ")
    assert reply.endswith(b"\r\n\r\ninvalid URL path\n")


def test_listing(site):
    # The page itself is the listing unit's to pin down byte for byte; here, that the real
    # directory reaches it: every entry, sorted, escaped, the subdirectory marked.
    status, headers, body = site.get("/static/docs/")
    assert (status, headers["Content-Type"]) == (200, "text/html; charset=utf-8")
    assert re.findall(r'<a href="([^"]*)">([^<]*)</a>\n', body.decode()) == [
        ("%3Cx%3E.txt", "&lt;x&gt;.txt"),
        ("a&b.txt", "a&amp;b.txt"),
        ("./c:d.txt", "c:d.txt"),
        ("my%20notes.md", "my notes.md"),
        ("sub/", "sub/"),
        ("what%3F.md", "what?.md"),
    ]
    again = site.get("/static/docs/", {"If-Modified-Since": headers["Last-Modified"]})
    assert again[0] == 304 and "Last-Modified" not in again[1] and again[2] == b""


def test_conditional_requests(site):
    _, headers, _ = site.get("/")
    stamp = headers["Last-Modified"]
    status, h304, body = site.get("/", {"If-Modified-Since": stamp})
    assert (status, h304["Last-Modified"], body) == (304, stamp, b"")
    assert "Content-Type" not in h304
    assert site.get("/", {"If-None-Match": "*"})[0] == 304
    assert site.call("PUT", "/", headers={"If-None-Match": "*"})[0] == 412
    assert site.get("/", {"If-Match": '"x"'})[0] == 412
    assert site.get("/", {"If-Match": "*"})[0] == 200
    assert site.get("/", {"If-Unmodified-Since": "Sat, 01 Jan 2000 00:00:00 GMT"})[0] == 412
    assert site.get("/", {"If-Modified-Since": "not a date"})[0] == 200


def test_single_range_and_range_errors(site):
    status, headers, body = site.get("/static/ten.txt", {"Range": "bytes=0-4"})
    assert (status, headers["Content-Range"], headers["Content-Length"], body) == (
        206, "bytes 0-4/10", "5", b"01234")
    status, headers, body = site.get("/static/ten.txt", {"Range": "bytes=-3"})
    assert (status, body) == (206, b"789")
    status, headers, body = site.get("/static/ten.txt", {"Range": "bytes=20-"})
    assert (status, headers["Content-Range"], body) == (
        416, "bytes */10", b"invalid range: failed to overlap\n")
    assert "Last-Modified" not in headers
    assert site.get("/static/ten.txt", {"Range": "bytes=x"})[2] == b"invalid range\n"
    status, _, body = site.get("/static/ten.txt", {"Range": "bytes=0-9,0-9"})
    assert (status, body) == (200, b"0123456789")
    # If-Range: the file's own date keeps the range, any other date gives the whole file.
    _, headers, _ = site.get("/static/ten.txt")
    fresh = site.get("/static/ten.txt",
                     {"Range": "bytes=0-1", "If-Range": headers["Last-Modified"]})
    assert (fresh[0], fresh[2]) == (206, b"01")
    stale = site.get("/static/ten.txt",
                     {"Range": "bytes=0-1", "If-Range": "Sat, 01 Jan 2000 00:00:00 GMT"})
    assert (stale[0], stale[2]) == (200, b"0123456789")


def test_multiple_ranges(site):
    status, headers, body = site.get("/static/ten.txt", {"Range": "bytes=7-8,0-1"})
    assert status == 206
    ctype = headers["Content-Type"]
    match = re.fullmatch(r"multipart/byteranges; boundary=([0-9a-f]{60})", ctype)
    assert match
    assert int(headers["Content-Length"]) == len(body)
    message = email.parser.BytesParser().parsebytes(
        b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body)
    parts = [(p["Content-Range"], p["Content-Type"], p.get_payload(decode=True))
             for p in message.get_payload()]
    assert parts == [("bytes 7-8/10", "text/plain; charset=utf-8", b"78"),
                     ("bytes 0-1/10", "text/plain; charset=utf-8", b"01")]
    other = site.get("/static/ten.txt", {"Range": "bytes=7-8,0-1"})[1]["Content-Type"]
    assert other != ctype


def test_only_the_service_worker_may_control_every_path(site):
    status, headers, body = site.get("/static/sw.js")
    assert (status, headers["Service-Worker-Allowed"], headers["Content-Type"]) == (
        200, "/", "text/javascript; charset=utf-8")
    assert body == b"self.addEventListener('fetch', () => {});\n"
    assert site.call("HEAD", "/static/sw.js")[1]["Service-Worker-Allowed"] == "/"
    for path in ["/static/app.js", "/static/", "/", "/static/sw.js/", "/static/sw.jsx", "/sw.js"]:
        assert "Service-Worker-Allowed" not in site.get(path)[1], path


def test_replaced_file_is_served_at_once(site):
    w = site.dir
    w.write("static/changing.txt", "first")
    assert site.get("/static/changing.txt")[2] == b"first"
    w.write("static/changing.txt", "second!")
    assert site.get("/static/changing.txt")[2] == b"second!"


def test_missing_or_odd_static_root(fresh_site):
    assert fresh_site.get("/")[0::2] == (404, NOT_FOUND)
    fresh_site.dir.write("static", "a file, not a directory")
    assert fresh_site.get("/")[0::2] == (404, NOT_FOUND)
    status, _, body = fresh_site.get("/static/")
    assert (status, body) == (500, b"http: attempting to traverse a non-directory\n")


def test_large_file_streams_intact(site):
    w = site.dir
    block = bytes(range(256)) * 4096
    with open(w.join("static/big.bin"), "wb") as f:
        for _ in range(48):
            f.write(block)
    status, headers, body = site.get("/static/big.bin")
    assert status == 200 and len(body) == 48 * len(block) and body[:len(block)] == block
    assert body[-len(block):] == block


def test_fifo_under_the_root_does_not_hold_the_server(site):
    w = site.dir
    os.mkfifo(w.join("static/pipe"))
    status, _, body = site.get("/static/pipe")
    assert (status, body) == (200, b"")
    assert site.get("/static/ten.txt")[2] == b"0123456789"
