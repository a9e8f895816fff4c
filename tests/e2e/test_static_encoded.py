"""Precompressed assets, caching and the index page's headers on the wire: a file with .br and
.gz beside it is sent in the coding the client takes best, with the validators and ranges of
the encoded bytes; everything else is sent as it always was."""

import gzip
import os
import shutil
import subprocess

import pytest

from inkpot import raw_request

PLAIN = b"export const answer = 42;\n" * 40
JS = "text/javascript; charset=utf-8"
IMMUTABLE = "public, max-age=31536000, immutable"
# Whole seconds apart, so that each file's Last-Modified tells which file was sent.
T_PLAIN, T_GZ, T_BR = 1700000000, 1700000100, 1700000200


def brotli(data):
    """Real brotli when the tool is there; the server never decodes, so any bytes would do."""
    if shutil.which("brotli"):
        return subprocess.run(["brotli", "-c"], input=data, capture_output=True, check=True).stdout
    return b"not really brotli " + data[:20]


@pytest.fixture(scope="module")
def files():
    return {
        "assets/app-1a2b.js": PLAIN,
        "assets/app-1a2b.js.gz": gzip.compress(PLAIN, mtime=0),
        "assets/app-1a2b.js.br": brotli(PLAIN),
        "assets/only-gz.css": b"body{color:red}\n" * 20,
        "assets/only-gz.css.gz": gzip.compress(b"body{color:red}\n" * 20, mtime=0),
        "assets/plain-9f.css": b"p{margin:0}\n",
        "assets/dir.js": b"d\n",
        "NOTES": b"words without an extension\n",
        "NOTES.gz": gzip.compress(b"words without an extension\n", mtime=0),
        "other.txt": b"outside the hashed assets\n",
    }


@pytest.fixture(scope="module")
def site_dir(module_workdir, files):
    w = module_workdir
    w.write("static/index.html", "<!doctype html><title>page</title>\n")
    for rel, data in files.items():
        w.write("static/" + rel, data)
    os.mkdir(w.join("static/assets/dir.js.br"))  # not a file: never a variant
    for rel, stamp in [("assets/app-1a2b.js", T_PLAIN), ("assets/app-1a2b.js.gz", T_GZ),
                       ("assets/app-1a2b.js.br", T_BR)]:
        os.utime(w.join("static/" + rel), (stamp, stamp))
    return w


def get(site, path, headers=None, method="GET"):
    # skip_accept_encoding: http.client would add "Accept-Encoding: identity" by itself.
    return site.call(method, path, headers=headers, skip_accept_encoding=True)


def http_date(stamp):
    from email.utils import formatdate
    return formatdate(stamp, usegmt=True)


APP = "/static/assets/app-1a2b.js"


@pytest.mark.parametrize("accept,coding", [
    ("br", "br"),
    ("gzip", "gzip"),
    ("x-gzip", "gzip"),
    ("gzip, deflate, br, zstd", "br"),
    ("br;q=0.5, gzip", "gzip"),
    ("br;q=0.4, gzip;q=0.8", "gzip"),
    ("gzip;q=0.8, br;q=0.8", "br"),
    ("*", "br"),
    ("*;q=0.5, br;q=0", "gzip"),
    ("gzip;q=0.5, identity", None),
    ("br;q=0, gzip;q=0", None),
    ("identity", None),
    ("deflate", None),
    ("", None),
])
def test_best_variant_for_accept_encoding(site, files, accept, coding):
    status, headers, body = get(site, APP, {"Accept-Encoding": accept})
    suffix = {"br": ".br", "gzip": ".gz", None: ""}[coding]
    expected = files["assets/app-1a2b.js" + suffix]
    stamp = {"br": T_BR, "gzip": T_GZ, None: T_PLAIN}[coding]
    assert (status, body) == (200, expected)
    assert headers["Content-Type"] == JS
    assert headers.get("Content-Encoding") == coding
    assert headers["Content-Length"] == str(len(expected))
    assert headers["Last-Modified"] == http_date(stamp)
    assert headers["Vary"] == "Accept-Encoding"
    assert headers["Cache-Control"] == IMMUTABLE
    assert headers["Accept-Ranges"] == "bytes"
    if coding == "gzip":
        assert gzip.decompress(body) == PLAIN


def test_without_accept_encoding_the_file_is_sent_as_always(site):
    status, headers, body = get(site, APP)
    assert (status, body) == (200, PLAIN)
    assert "Content-Encoding" not in headers and "Vary" not in headers
    assert headers["Last-Modified"] == http_date(T_PLAIN)


def test_a_file_without_variants_is_the_same_whatever_the_client_accepts(site):
    def reply(headers):
        status, h, body = get(site, "/static/assets/plain-9f.css", headers)
        return status, sorted((k, v) for k, v in h.items() if k != "Date"), body

    plain = reply({})
    assert plain[0] == 200 and plain[2] == b"p{margin:0}\n"
    assert ("Cache-Control", IMMUTABLE) in plain[1]
    for accept in ["gzip, deflate, br", "br", "*"]:
        assert reply({"Accept-Encoding": accept}) == plain, accept
    # A directory named like a variant is not one.
    status, headers, body = get(site, "/static/assets/dir.js", {"Accept-Encoding": "br"})
    assert (status, body, headers.get("Content-Encoding"), headers.get("Vary")) == (
        200, b"d\n", None, None)


def test_only_the_variants_that_exist(site, files):
    status, headers, body = get(site, "/static/assets/only-gz.css", {"Accept-Encoding": "br, gzip"})
    assert (status, headers["Content-Encoding"], body) == (200, "gzip", files["assets/only-gz.css.gz"])
    assert headers["Content-Type"] == "text/css; charset=utf-8"
    status, headers, body = get(site, "/static/assets/only-gz.css", {"Accept-Encoding": "br"})
    assert (status, headers.get("Content-Encoding"), headers["Vary"]) == (200, None, "Accept-Encoding")
    assert body == files["assets/only-gz.css"]


def test_type_of_the_original_even_when_sniffed(site, files):
    status, headers, body = get(site, "/static/NOTES", {"Accept-Encoding": "gzip"})
    assert (status, headers["Content-Type"], headers["Content-Encoding"], body) == (
        200, "text/plain; charset=utf-8", "gzip", files["NOTES.gz"])
    assert "Cache-Control" not in headers  # outside the hashed assets


def test_ranges_are_over_the_encoded_bytes(site, files):
    gz = files["assets/app-1a2b.js.gz"]
    status, headers, body = get(site, APP, {"Accept-Encoding": "gzip", "Range": "bytes=0-9"})
    assert (status, headers["Content-Range"], headers["Content-Length"], body) == (
        206, f"bytes 0-9/{len(gz)}", "10", gz[:10])
    assert headers["Content-Encoding"] == "gzip"
    status, headers, body = get(site, APP, {"Accept-Encoding": "gzip", "Range": "bytes=-5,0-1"})
    assert status == 206 and headers["Content-Type"].startswith("multipart/byteranges; boundary=")
    assert int(headers["Content-Length"]) == len(body)
    assert f"Content-Range: bytes {len(gz) - 5}-{len(gz) - 1}/{len(gz)}\r\nContent-Type: {JS}".encode() in body
    status, headers, body = get(site, APP, {"Accept-Encoding": "gzip", "Range": f"bytes={len(gz)}-"})
    assert (status, headers["Content-Range"], body) == (
        416, f"bytes */{len(gz)}", b"invalid range: failed to overlap\n")
    for gone in ("Content-Encoding", "Cache-Control", "Last-Modified"):
        assert gone not in headers, gone


def test_validators_are_those_of_the_variant(site, files):
    gz_stamp, plain_stamp = http_date(T_GZ), http_date(T_PLAIN)
    status, headers, body = get(site, APP, {"Accept-Encoding": "gzip", "If-Modified-Since": gz_stamp})
    assert (status, body, headers["Last-Modified"]) == (304, b"", gz_stamp)
    assert headers["Vary"] == "Accept-Encoding" and headers["Cache-Control"] == IMMUTABLE
    assert "Content-Encoding" not in headers and "Content-Type" not in headers
    # The plain file is older than its gzip form: not a match for the gzip form.
    assert get(site, APP, {"Accept-Encoding": "gzip", "If-Modified-Since": plain_stamp})[0] == 200
    assert get(site, APP, {"If-Modified-Since": plain_stamp})[0] == 304
    ranged = get(site, APP, {"Accept-Encoding": "gzip", "Range": "bytes=0-1", "If-Range": plain_stamp})
    assert ranged[0] == 200
    status, headers, body = get(site, APP, {"Accept-Encoding": "br"}, method="HEAD")
    assert (status, headers["Content-Encoding"], body) == (200, "br", b"")
    assert headers["Content-Length"] == str(len(files["assets/app-1a2b.js.br"]))


def test_accept_encoding_over_several_fields(site, files):
    reply = raw_request(site.port, f"GET {APP} HTTP/1.1\r\nHost: x\r\nAccept-Encoding: identity"
                        "\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n".encode())
    head, body = reply.split(b"\r\n\r\n", 1)
    assert b"\r\nContent-Encoding: gzip\r\n" in head and body == files["assets/app-1a2b.js.gz"]


@pytest.mark.parametrize("path,cache", [
    ("/", "no-cache"),
    ("/docs/notes.md", "no-cache"),
    ("/static/", "no-cache"),
    (APP, IMMUTABLE),
    ("/static/other.txt", None),
    ("/static/assets/missing.js", None),  # an error is never cached as the asset
    ("/static/assets/", None),  # a listing changes with every build
])
def test_cache_control(site, path, cache):
    assert get(site, path)[1].get("Cache-Control") == cache


@pytest.mark.parametrize("path", ["/", "/docs/a.md", "/static/"])
def test_index_page_security_headers(site, path):
    status, headers, _ = get(site, path)
    assert status == 200
    policy = [d.strip() for d in headers["Content-Security-Policy"].split(";")]
    assert "frame-ancestors 'none'" in policy and "script-src 'self'" in policy
    assert (headers["X-Frame-Options"], headers["Referrer-Policy"]) == ("DENY", "no-referrer")


def test_other_static_files_carry_no_page_headers(site):
    headers = get(site, "/static/other.txt")[1]
    for name in ("Content-Security-Policy", "X-Frame-Options", "Referrer-Policy"):
        assert name not in headers
