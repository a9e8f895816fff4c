"""Search, links and the change stream against the real binary and a real data directory."""

import http.client
import json
import os
import socket
import time
import urllib.parse

import pytest

from inkpot import wait_until

DOCS = {
    "alpha.md": "# Alpha notes\nThe quick brown fox\nCaf\u00e9 au lait\n".encode(),
    "beta.md": b"plain text with alpha inside\nNew York is big\n",
    "gamma.md": "\u00c9lan and \u00c9COLE\nnew\nyork\n".encode(),
    "bin.md": b"bytes \xff\xfe here alpha\n",
    "notes.txt": b"alpha quick zebra",
    "links-a.md": b"[to b](links-b.md) and [[links-c]] and [[links-c|again]] [web](https://x.org/y.md)",
    "links-b.md": b"[back](/docs/links-a.md#top) `[[not-a-link]]`",
    "links-c.md": b"no links here",
    "h-one.md": b"# Lantern\nplain\n",
    "h-many.md": b"lantern lantern lantern\n",
    "pct.md": b"rose 12%zz today\n",
}


@pytest.fixture(scope="module")
def site_dir(module_workdir):
    for name, content in DOCS.items():
        module_workdir.write(os.path.join("data", name), content)
    os.makedirs(module_workdir.join("data", "folder.md"))
    return module_workdir


def search(site, q, extra=""):
    status, headers, body = site.get("/api/search?q=" + urllib.parse.quote(q, safe="") + extra)
    assert status == 200, body
    assert headers["Content-Type"] == "application/json"
    return json.loads(body)



@pytest.mark.parametrize("q,names", [
    ("quick fox", ["alpha.md"]),                          # every word, anywhere in the text
    ("fox zebra", []),                                     # one word missing: no match
    ("CAF\u00c9", ["alpha.md"]),                           # case folding beyond ASCII
    ("\u00e9lan \u00e9cole", ["gamma.md"]),
    ('"new york"', ["beta.md"]),                           # a phrase keeps its space
    ("new york", ["beta.md", "gamma.md"]),                 # two words: ties by name
    ("gamma", ["gamma.md"]),                               # the name alone matches
    ("alpha", ["alpha.md", "beta.md", "bin.md"]),          # name first, then count and name
    ("links-c", ["links-c.md", "links-a.md"]),
    ("lantern", ["h-one.md", "h-many.md"]),                # a heading before a higher count
    ("zebra", []),                                         # notes.txt is no document
    ("folder", []),                                        # nor is a directory
    ("\udcff\udcfe", ["bin.md"]),                          # invalid UTF-8, bytewise
])
def test_search_semantics(site, q, names):
    if "\udcff" in q:
        status, _, body = site.get("/api/search?q=%FF%FE")
        assert status == 200
        hits = json.loads(body)
    else:
        hits = search(site, q)
    assert [h["name"] for h in hits] == names
    for h in hits:
        assert isinstance(h["score"], int)
        assert all(m["line"] >= 1 and isinstance(m["text"], str) for m in h["matches"])
    scores = [h["score"] for h in hits]
    assert scores == sorted(scores, reverse=True)


def test_search_reply_shape(site):
    hits = search(site, "quick")
    assert hits == [{"name": "alpha.md", "score": hits[0]["score"],
                     "matches": [{"line": 2, "text": "The quick brown fox"}]}]
    # Stray bytes reach the client as U+FFFD and the JSON stays valid.
    status, _, body = site.get("/api/search?q=here")
    assert status == 200
    assert json.loads(body)[0]["matches"][0]["text"] == "bytes \ufffd\ufffd here alpha"
    assert len(search(site, "alpha", "&limit=2")) == 2
    # The query is form-encoded ("+" is a blank); a stray "%" is searched for as typed.
    for raw, names in [("New+York", ["beta.md", "gamma.md"]), ("12%zz+today", ["pct.md"])]:
        status, _, body = site.get("/api/search?q=" + raw)
        assert (status, [h["name"] for h in json.loads(body)]) == (200, names), raw
    assert len(search(site, "alpha", "&limit=5000")) == 3


@pytest.mark.parametrize("query,message", [
    ("", "q is required"),
    ("?q=", "q is required"),
    ("?q=%20%20", "q is required"),
    ("?limit=3", "q is required"),
    ("?q=a&limit=0", "limit must be a whole number from 1 to 1000"),
    ("?q=a&limit=-1", "limit must be a whole number from 1 to 1000"),
    ("?q=a&limit=ten", "limit must be a whole number from 1 to 1000"),
    ("?q=a&limit=", "limit must be a whole number from 1 to 1000"),
])
def test_search_errors(site, query, message):
    status, headers, body = site.get("/api/search" + query)
    assert (status, headers["Content-Type"]) == (400, "application/json")
    assert json.loads(body) == {"error": message}


def test_outside_change_becomes_searchable(site):
    w = site.dir
    w.write("data/fresh.md", b"a zeppelin arrives")
    hits = wait_until(lambda: search(site, "zeppelin"))
    assert [h["name"] for h in hits] == ["fresh.md"]
    os.unlink(w.join("data", "fresh.md"))
    assert wait_until(lambda: search(site, "zeppelin") == [])


@pytest.mark.parametrize("name,outgoing,incoming", [
    ("links-a.md", ["links-b.md", "links-c.md"], ["links-b.md"]),
    ("links-b.md", ["links-a.md"], ["links-a.md"]),
    ("links-c.md", [], ["links-a.md"]),
    ("missing.md", [], []),
])
def test_links(site, name, outgoing, incoming):
    status, headers, body = site.get("/api/links/" + name)
    assert (status, headers["Content-Type"]) == (200, "application/json")
    assert json.loads(body) == {"outgoing": outgoing, "incoming": incoming}


def test_links_of_a_missing_target_and_bad_name(site):
    w = site.dir
    w.write("data/links-d.md", b"[[nowhere]]")
    assert wait_until(lambda: site.get("/api/links/nowhere.md").json()["incoming"]) == \
        ["links-d.md"]
    os.unlink(w.join("data", "links-d.md"))
    status, _, body = site.get("/api/links/notes.txt")
    assert status == 400 and json.loads(body) == {"error": "filename must end with .md"}


class EventStream:
    """An open GET /api/events; next() returns the next event as (type, data)."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        self.conn.request("GET", "/api/events")
        self.resp = self.conn.getresponse()
        assert self.resp.status == 200
        assert self.resp.getheader("Content-Type") == "text/event-stream"

    def next(self, names):
        """The next change event for one of names; events of other tests' files are skipped."""
        while True:
            event, data = self._next()
            if data.get("name") in names:
                return event, data

    def _next(self):
        event, data = None, None
        while True:
            line = self.resp.fp.readline()
            if not line:
                raise AssertionError("stream ended")
            line = line.decode().rstrip("\r\n")
            if line.startswith("event: "):
                event = line[7:]
            elif line.startswith("data: "):
                data = json.loads(line[6:])
            elif line == "" and event is not None:
                return event, data

    def close(self):
        self.conn.close()


# Gaps between an outside program's writes: within the quiet a file still open gets, and
# beyond it (then the earlier states are usually reported too).
@pytest.mark.parametrize("gap", [0.005, 0.25])
def test_events_for_api_and_outside_changes(site, gap):
    w = site.dir
    stream = EventStream(site.port)
    mine = {"evented.md", "outside.md"}
    try:
        # A save is one event, with the tag of its reply, however slow it is: a new document
        # (linked in empty, then written) and a shorter one over it (written, then cut).
        for content in ("one and more", "two"):
            status, headers, _ = site.call("PUT", "/api/files/evented.md", {"content": content})
            assert status == 200
            assert stream.next(mine) == ("change", {"name": "evented.md", "kind": "saved",
                                                    "etag": headers["ETag"]})
        # Another program, in several write calls: the events end with the state it left.
        path = w.join("data", "outside.md")
        with open(path, "wb", buffering=0) as f:
            for part in (b"written ", b"by another ", b"program"):
                f.write(part)
                time.sleep(gap)
        final_tag = site.get("/api/files/outside.md").headers["ETag"]
        while True:
            event, data = stream.next(mine)
            assert (event, data["name"], data["kind"]) == ("change", "outside.md", "saved")
            if data["etag"] == final_tag:
                break
        # ... and nothing after that state: the next event is the deletion.
        os.unlink(path)
        assert stream.next(mine) == ("change", {"name": "outside.md", "kind": "deleted"})
        assert site.call("DELETE", "/api/files/evented.md").status == 200
        assert stream.next(mine) == ("change", {"name": "evented.md", "kind": "deleted"})
    finally:
        stream.close()


def test_events_stream_framing_and_guard(site):
    with socket.create_connection(("127.0.0.1", site.port), timeout=5) as s:
        s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(4096)
        assert b"Transfer-Encoding: chunked\r\n" in head
        assert b"Content-Length" not in head
    # HTTP/1.0: no chunks, the body ends with the connection.
    with socket.create_connection(("127.0.0.1", site.port), timeout=5) as s:
        s.sendall(b"GET /api/events HTTP/1.0\r\n\r\n")
        data = b""
        while b"retry:" not in data:
            data += s.recv(4096)
        assert b"chunked" not in data and b"\r\n\r\n: open\n" in data
    status, _, _ = site.get("/api/search?q=a", headers={"Host": "evil.example", "Sec-Fetch-Site": "cross-site"})
    assert status == 403
    status, _, body = site.get("/api/events", headers={"Host": "evil.example", "Sec-Fetch-Site": "cross-site"})
    assert status == 403
    reply = site.call("POST", "/api/events")
    assert reply.status == 405 and reply.json() == {"error": "method not allowed"}
