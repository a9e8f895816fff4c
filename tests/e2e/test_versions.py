"""Document versions on the wire: content tags, conditional saves and deletes, and the
history of replaced versions under /api/history."""

import http.client
import json
import os

import pytest


CHANGED = b'{"error":"document changed since it was read"}\n'
EXISTS = b'{"error":"document already exists"}\n'


def tag_of(server, name):
    status, headers, _ = server.call("GET", f"/api/files/{name}")
    assert status == 200
    return headers["etag"]


def doc_path(w, name):
    return w.join("data", name)


# (what, method, exists, conditional headers as a function of the current tag, status, body,
#  whether the document is changed)
CONDITIONAL = [
    ("PUT, no header", "PUT", True, lambda t: {}, 200, b"", True),
    ("PUT, match", "PUT", True, lambda t: {"If-Match": t}, 200, b"", True),
    ("PUT, match within a list", "PUT", True, lambda t: {"If-Match": f'"x", {t}'}, 200, b"", True),
    ("PUT, a malformed element ends the list", "PUT", True,
     lambda t: {"If-Match": f"junk, {t}"}, 412, CHANGED, False),
    ("PUT, tags before a malformed element count", "PUT", True,
     lambda t: {"If-Match": f"{t}, junk"}, 200, b"", True),
    ("PUT, none-match after a malformed element", "PUT", True,
     lambda t: {"If-None-Match": f"junk, {t}"}, 200, b"", True),
    ("PUT, an empty If-Match is no condition", "PUT", True, lambda t: {"If-Match": ""}, 200, b"",
     True),
    ("PUT, mismatch", "PUT", True, lambda t: {"If-Match": '"0000"'}, 412, CHANGED, False),
    ("PUT, weak form of the tag", "PUT", True, lambda t: {"If-Match": "W/" + t}, 412, CHANGED,
     False),
    ("PUT, star on an existing name", "PUT", True, lambda t: {"If-Match": "*"}, 200, b"", True),
    ("PUT, star on a missing name", "PUT", False, lambda t: {"If-Match": "*"}, 412, CHANGED, False),
    ("PUT, a tag on a missing name", "PUT", False, lambda t: {"If-Match": '"abc"'}, 412, CHANGED,
     False),
    ("PUT, none-match star on an existing name", "PUT", True, lambda t: {"If-None-Match": "*"},
     412, EXISTS, False),
    ("PUT, none-match star on a missing name", "PUT", False, lambda t: {"If-None-Match": "*"},
     200, b"", True),
    ("POST, none-match star on an existing name", "POST", True,
     lambda t: {"If-None-Match": "*"}, 412, EXISTS, False),
    ("POST, none-match star on a missing name", "POST", False,
     lambda t: {"If-None-Match": "*"}, 201, b"", True),
    ("POST, mismatch", "POST", True, lambda t: {"If-Match": '"0000"'}, 412, CHANGED, False),
    ("POST, no header", "POST", True, lambda t: {}, 201, b"", True),
    ("DELETE, match", "DELETE", True, lambda t: {"If-Match": t}, 200, b"", True),
    ("DELETE, mismatch", "DELETE", True, lambda t: {"If-Match": '"0000"'}, 412, CHANGED, False),
    ("DELETE, none-match star on an existing name", "DELETE", True,
     lambda t: {"If-None-Match": "*"}, 412, EXISTS, False),
    ("DELETE, no header", "DELETE", True, lambda t: {}, 200, b"", True),
]


@pytest.mark.parametrize("what,method,exists,headers,status,body,changed", CONDITIONAL,
                         ids=[c[0] for c in CONDITIONAL])
def test_conditional_writes(fresh_site, what, method, exists, headers, status, body, changed):
    w, server = fresh_site.dir, fresh_site.server
    path = doc_path(w, "c.md")
    if exists:
        w.write("data/c.md", b"old")
    tag = tag_of(server, "c.md") if exists else None
    payload = {"content": "new"}
    url = "/api/files/c.md"
    if method == "POST":
        payload, url = {"name": "c.md", "content": "new"}, "/api/files"
    if method == "DELETE":
        payload = None
    got_status, got_headers, got_body = server.call(method, url, payload, headers(tag))
    assert (got_status, got_body) == (status, body)
    if status == 412:
        # The current tag comes back, so the client can re-read or decide; none when missing.
        assert got_headers.get("etag") == tag
        assert got_headers["content-type"] == "application/json"
    elif method != "DELETE":
        # A successful save carries the tag of what it wrote.
        assert got_headers["etag"] == tag_of(server, "c.md")
        assert got_headers["etag"] != tag
    else:
        assert "etag" not in got_headers
    if not changed:
        assert os.path.exists(path) == exists
        if exists:
            assert open(path, "rb").read() == b"old"
    elif method == "DELETE":
        assert not os.path.exists(path)
    else:
        assert open(path, "rb").read() == b"new"


def test_outside_change_in_the_same_second_at_the_same_size_gets_a_new_tag(fresh_site):
    w, server = fresh_site.dir, fresh_site.server
    path = w.write("data/o.md", b"aaaa")
    before = os.stat(path)
    tag = tag_of(server, "o.md")
    # Another program rewrites it in place: same size, and the times put back as they were.
    with open(path, "r+b") as f:
        f.write(b"aaab")
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    assert os.stat(path).st_size == before.st_size
    assert tag_of(server, "o.md") != tag
    status, headers, body = server.call("PUT", "/api/files/o.md", {"content": "mine"},
                                 {"If-Match": tag})
    assert (status, body) == (412, CHANGED)
    assert headers["etag"] == tag_of(server, "o.md")
    assert open(path, "rb").read() == b"aaab"


def test_the_same_bytes_get_the_same_tag_and_get_carries_it(fresh_site):
    w, server = fresh_site.dir, fresh_site.server
    w.write("data/a.md", b"same")
    w.write("data/b.md", b"same")
    assert tag_of(server, "a.md") == tag_of(server, "b.md")
    status, headers, _ = server.call("PUT", "/api/files/c.md", {"content": "same"})
    assert (status, headers["etag"]) == (200, tag_of(server, "a.md"))
    # The listing has no tag; HEAD stays refused as before.
    assert "etag" not in server.call("GET", "/api/files")[1]
    assert server.call("HEAD", "/api/files/a.md")[0] == 405


def versions(server, name):
    status, headers, body = server.call("GET", f"/api/history/{name}")
    assert (status, headers["content-type"]) == (200, "application/json")
    return json.loads(body)


def version_bytes(server, name, vid):
    status, headers, body = server.call("GET", f"/api/history/{name}/{vid}")
    assert (status, headers["content-type"]) == (200, "text/markdown; charset=utf-8")
    return body


def test_history_keeps_what_saves_and_deletes_replaced_and_survives_a_restart(fresh_site):
    w, server = fresh_site.dir, fresh_site.server
    status, _, body = server.call("GET", "/api/history")
    assert (status, body) == (200, b"[]")
    # Changed by another program first: caught as the version the next save replaces.
    w.write("data/n.md", b"written outside")
    assert server.call("PUT", "/api/files/n.md", {"content": "second"})[0] == 200
    # Saves seconds apart each keep what they replaced, a conflict choice as well.
    assert server.call("PUT", "/api/files/n.md", {"content": "third"},
                       {"Inkpot-Conflict-Choice": "keep-mine"})[0] == 200
    assert server.call("PUT", "/api/files/n.md", {"content": "fourth"})[0] == 200
    assert server.call("DELETE", "/api/files/n.md")[0] == 200
    assert server.call("PUT", "/api/files/live.md", {"content": "x"})[0] == 200
    assert server.call("PUT", "/api/files/live.md", {"content": "y"})[0] == 200

    listed = versions(server, "n.md")
    assert [version_bytes(server, "n.md", v["id"]) for v in listed] == [
        b"fourth", b"third", b"second", b"written outside"]
    assert [v["size"] for v in listed] == [6, 5, 6, 15]
    assert all(v["time"].endswith("Z") and "T" in v["time"] for v in listed)
    assert [v["time"] for v in listed] == sorted((v["time"] for v in listed), reverse=True)
    status, _, body = server.call("GET", "/api/history")
    assert json.loads(body) == [
        {"name": "live.md", "versions": 1, "deleted": False},
        {"name": "n.md", "versions": 4, "deleted": True},
    ]
    # Never listed as a document.
    assert json.loads(server.call("GET", "/api/files")[2]) == ["live.md"]
    for name in os.listdir(w.join("data", ".inkpot", "history")):
        assert not name.endswith(".md")

    fresh_site.restart()
    server = fresh_site.server
    again = versions(server, "n.md")
    assert again == listed
    assert version_bytes(server, "n.md", again[-1]["id"]) == b"written outside"
    # Restoring is a plain save, itself versioned on the next change.
    assert server.call("PUT", "/api/files/n.md", {"content": "written outside"})[0] == 200
    assert json.loads(server.call("GET", "/api/history")[2])[1]["deleted"] is False


@pytest.mark.parametrize("method,path,headers,status,error", [
    ("GET", "/api/history/none.md", {}, 404, "history not found: none.md"),
    ("GET", "/api/history/h.md/123-4-5", {}, 404, "version not found: h.md/123-4-5"),
    ("GET", "/api/history/h.md/..%2F..%2Fh.md", {}, 404, "version not found: h.md/../../h.md"),
    ("POST", "/api/history", {}, 405, "method not allowed"),
    ("DELETE", "/api/history/h.md", {}, 405, "method not allowed"),
    # The same guard as the files API: a page that rebinds its name to this machine.
    ("GET", "/api/history", {"Sec-Fetch-Site": "same-origin", "Host": "evil.example"}, 403,
     "host not allowed"),
])
def test_history_refusals(fresh_site, method, path, headers, status, error):
    w, server = fresh_site.dir, fresh_site.server
    w.write("data/h.md", b"x")
    got = server.call(method, path, None, headers)
    assert (got[0], got[1]["content-type"], got[2]) == (
        status, "application/json", json.dumps({"error": error}, separators=(",", ":")).encode() + b"\n")


def test_an_existing_document_without_versions_has_an_empty_history(fresh_site):
    w, server = fresh_site.dir, fresh_site.server
    w.write("data/fresh.md", b"x")
    assert versions(server, "fresh.md") == []


def test_a_large_document_sent_from_its_copy_has_the_tag_of_its_bytes(fresh_site):
    w, server = fresh_site.dir, fresh_site.server
    # Above the size that is answered from memory: the reply comes from a copy of the file.
    text = "".join(f"line {i} of a large document\n" for i in range(120_000))
    status, headers, _ = server.call("PUT", "/api/files/big.md", {"content": text})
    assert status == 200
    written = headers["etag"]
    status, headers, body = server.call("GET", "/api/files/big.md")
    assert (status, headers["etag"], body) == (200, written, text.encode())
    changed = text[:-2] + "!\n"
    w.write("data/big.md", changed.encode())
    assert tag_of(server, "big.md") != written
    status, _, body = server.call("PUT", "/api/files/big.md", {"content": "x"}, {"If-Match": written})
    assert (status, body) == (412, CHANGED)


def test_if_match_over_several_header_lines_is_one_list(fresh_site):
    w, server = fresh_site.dir, fresh_site.server
    w.write("data/l.md", b"old")
    tag = tag_of(server, "l.md")
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    body = json.dumps({"content": "new"}).encode()
    conn.putrequest("PUT", "/api/files/l.md")
    conn.putheader("If-Match", '"elsewhere"')
    conn.putheader("if-match", tag)
    conn.putheader("Content-Length", str(len(body)))
    conn.endheaders(body)
    resp = conn.getresponse()
    assert (resp.status, resp.read()) == (200, b"")
    conn.close()
    assert open(doc_path(w, "l.md"), "rb").read() == b"new"


def version_file(w, vid):
    return w.join("data", ".inkpot", "history", vid)


def test_a_damaged_version_is_listed_as_damaged_and_never_served(fresh_site):
    w, server = fresh_site.dir, fresh_site.server
    # Bytes zstd stores as they are: a flipped byte in the file is a flipped byte of the text.
    old = os.urandom(60_000).hex()
    w.write("data/d.md", old.encode())
    assert server.call("PUT", "/api/files/d.md", {"content": "new"})[0] == 200
    [listed] = versions(server, "d.md")
    assert (listed["checksum"], listed["damaged"]) == (True, False)
    assert version_bytes(server, "d.md", listed["id"]) == old.encode()

    path = version_file(w, listed["id"])
    data = bytearray(open(path, "rb").read())
    data[len(data) // 2] ^= 0x01
    open(path, "wb").write(bytes(data))

    def refused(server):
        status, headers, body = server.call("GET", f"/api/history/d.md/{listed['id']}")
        assert (status, headers["content-type"]) == (500, "application/json")
        assert json.loads(body) == {
            "error": f"version damaged: d.md/{listed['id']}: its bytes do not match their checksum"}
        assert [v["damaged"] for v in versions(server, "d.md")] == [True]

    refused(server)
    fresh_site.restart()
    refused(fresh_site.server)


def test_history_that_cannot_be_kept_is_said_and_saves_go_on(fresh_site):
    w = fresh_site.dir
    fresh_site.stop()
    w.write("data/.inkpot/history", b"not a folder")
    fresh_site.restart()
    server = fresh_site.server
    why = "failed to open history: open data/.inkpot/history: not a directory"
    errors = [r["msg"] for r in server.records() if r["level"] == "error"]
    assert errors == ["History disabled: " + why], server.records()
    w.write("data/s.md", b"one")
    assert server.call("PUT", "/api/files/s.md", {"content": "two"})[0] == 200
    assert open(w.join("data", "s.md"), "rb").read() == b"two"
    for url in ["/api/history", "/api/history/s.md", "/api/history/s.md/123-4-5"]:
        status, headers, body = server.call("GET", url)
        assert (status, headers["content-type"], json.loads(body)) == (
            503, "application/json", {"error": "history is off: " + why}), url
