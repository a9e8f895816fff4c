"""Changes of many notes at once (a tag renamed everywhere) that a kill -9 leaves all old or
all new."""

import http.client
import json
import os
import signal
import threading

from inkpot import Server, fetch, free_port, wait_until


def start(cwd):
    port = free_port()
    return Server(cwd, ["--port", str(port), "--data-dir", "data"], port=port)



def tag_counts(server):
    status, _, body = server.call("GET", "/api/tags")
    assert status == 200, body
    return {t["tag"]: t["count"] for t in json.loads(body)}


def post(server, path, body, headers=None, **options):
    return server.call("POST", path, json.dumps(body).encode(),
                       {"Content-Type": "application/json", **(headers or {})}, **options)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def test_tag_rename_replies(workdir):
    data = workdir.join("data")
    os.makedirs(data)
    workdir.write("data/a.md", b"---\ntags: [Proj, misc]\n---\n#proj/sub and #project\n")
    workdir.write("data/b.md", b"nothing tagged, `#proj` in code\n")
    server = start(workdir.path)
    try:
        assert wait_until(lambda: tag_counts(server).get("Proj") == 1, timeout=30)
        for body, want in [({"from": "proj", "to": "a b"}, "to is not a tag"),
                           ({"from": "12", "to": "x"}, "from is not a tag"),
                           ({"to": "x"}, "from is not a tag")]:
            status, _, reply = post(server, "/api/tags/rename", body)
            assert (status, json.loads(reply)) == (400, {"error": want}), body
        status, _, reply = post(server, "/api/tags/rename", {"from": "proj", "to": "work"})
        assert (status, json.loads(reply)) == (200, {"renamed": 1})
        assert read(os.path.join(data, "a.md")) == \
            "---\ntags: [work, misc]\n---\n#work/sub and #project\n"
        assert read(os.path.join(data, "b.md")) == "nothing tagged, `#proj` in code\n"
        status, _, reply = server.call("GET", "/api/history/a.md")
        assert status == 200 and len(json.loads(reply)) == 1, reply
        # The route keeps the guards of every /api/ route.
        status, _, _ = post(server, "/api/tags/rename", {"from": "work", "to": "x"},
                            headers={"Sec-Fetch-Site": "cross-site"})
        assert status == 403
    finally:
        server.stop()


def note(i):
    # Large enough that writing 500 of them takes a while; every "proj" is a tag.
    body = f"Note {i} #proj/sub\n" + ("filler text " * 800) + "\n"
    return f"---\ntags: [proj, other]\n---\n{body}"


def test_tag_rename_across_500_notes_survives_a_kill(workdir):
    data = workdir.join("data")
    os.makedirs(data)
    names = [f"n{i:03d}.md" for i in range(500)]
    old = {n: note(i) for i, n in enumerate(names)}
    new = {n: text.replace("proj", "work") for n, text in old.items()}
    for n in names:
        workdir.write(os.path.join("data", n), old[n].encode())
    server = start(workdir.path)
    try:
        assert wait_until(lambda: tag_counts(server).get("proj") == 500, timeout=30)
        reply = {}

        def rename():
            try:
                reply["status"] = post(server, "/api/tags/rename",
                                       {"from": "proj", "to": "work"}, timeout=120)[0]
            except OSError:
                reply["status"] = None

        renamer = threading.Thread(target=rename)
        renamer.start()
        # The notes are written in name order: once the first shows the new tag, the batch is
        # in the middle of writing them.
        first = os.path.join(data, names[0])
        assert wait_until(lambda: read(first) == new[names[0]], timeout=120)
        os.kill(server.proc.pid, signal.SIGKILL)
        renamer.join(60)
        server.stop()
        cut = [read(os.path.join(data, n)) == new[n] for n in names]
        mixed = any(cut) and not all(cut)
    finally:
        server.stop()

    server = start(workdir.path)
    try:
        texts = {n: read(os.path.join(data, n)) for n in names}
        fresh = texts[names[0]] == new[names[0]]
        want = new if fresh else old
        assert [n for n in names if texts[n] != want[n]] == []
        if mixed:
            assert "Recovered batch: 500 documents" in server.messages()
        if reply.get("status") == 200:
            assert fresh
        tag = "work" if fresh else "proj"
        gone = "proj" if fresh else "work"
        counts = wait_until(lambda: (lambda c: c if c.get(tag) == 500 else None)(tag_counts(server)), timeout=30)
        assert counts is not None
        assert counts[tag] == 500 and counts[tag + "/sub"] == 500 and gone not in counts
        journal = os.path.join(data, ".inkpot", "journal")
        assert [f for f in os.listdir(journal) if f.startswith("batch-")] == []
    finally:
        server.stop()


class Events:
    """An open GET /api/events; next(names) is the next change event of one of names."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        self.conn.request("GET", "/api/events")
        self.resp = self.conn.getresponse()
        assert self.resp.status == 200

    def next(self, names):
        event = None
        while True:
            line = self.resp.fp.readline()
            if not line:
                raise AssertionError("stream ended")
            line = line.decode().rstrip("\r\n")
            if line.startswith("event: "):
                event = line[7:]
            elif line.startswith("data: ") and event == "change":
                data = json.loads(line[6:])
                if data.get("name") in names:
                    return data

    def close(self):
        self.conn.close()


def links_of(server, name):
    status, _, body = server.call("GET", "/api/links/" + name)
    assert status == 200, body
    return json.loads(body)


def test_rename_moves_the_file_its_history_and_its_links(workdir):
    data = workdir.join("data")
    os.makedirs(data)
    workdir.write("data/a.md", b"first [[a#top]]\n")
    workdir.write("data/c.md", b"see [[a|the note]], [it](a.md) and [[ab]]\n")
    workdir.write("data/taken.md", b"taken\n")
    server = start(workdir.path)
    events = None
    try:
        status, _, _ = server.call("PUT", "/api/files/a.md", json.dumps({"content": "second [[a]]\n"}).encode())
        assert status == 200
        assert wait_until(lambda: links_of(server, "a.md")["incoming"] == ["c.md"], timeout=30)
        inode = os.stat(os.path.join(data, "a.md")).st_ino
        status, headers, _ = server.call("GET", "/api/files/a.md")
        tag = headers["ETag"]

        status, headers, body = post(server, "/api/rename", {"from": "a.md", "to": "b.md"},
                                     headers={"If-Match": '"0000"'})
        assert (status, json.loads(body)) == (412, {"error": "document changed since it was read"})
        assert headers["ETag"] == tag
        for body, want in [({"from": "a.md", "to": "taken.md"}, 409),
                           ({"from": "gone.md", "to": "new.md"}, 404),
                           ({"from": "a.md", "to": "b.txt"}, 400)]:
            status, _, reply = post(server, "/api/rename", body)
            assert status == want and "error" in json.loads(reply), (body, reply)
        assert sorted(os.listdir(data)) == [".inkpot", "a.md", "c.md", "taken.md"]

        events = Events(server.port)
        status, headers, body = post(server, "/api/rename", {"from": "a.md", "to": "b.md"},
                                     headers={"If-Match": tag})
        assert status == 200, body
        reply = json.loads(body)
        assert (reply["name"], reply["from"], reply["relinked"]) == ("b.md", "a.md", 1)
        assert reply["etag"] == headers["ETag"]
        assert os.stat(os.path.join(data, "b.md")).st_ino == inode
        assert not os.path.exists(os.path.join(data, "a.md"))
        assert read(os.path.join(data, "b.md")) == "second [[b]]\n"
        assert read(os.path.join(data, "c.md")) == \
            "see [[b|the note]], [it](b.md) and [[ab]]\n"
        event = events.next({"a.md", "b.md"})
        assert event == {"name": "b.md", "kind": "renamed", "from": "a.md", "etag": reply["etag"]}

        # The versions follow the name, and a.md is not listed as deleted.
        status, _, body = server.call("GET", "/api/history")
        listed = {h["name"]: h for h in json.loads(body)}
        assert "a.md" not in listed
        assert listed["b.md"]["deleted"] is False and listed["b.md"]["versions"] >= 2
        status, _, body = server.call("GET", "/api/history/b.md")
        versions = json.loads(body)
        texts = set()
        for v in versions:
            status, _, got = server.call("GET", "/api/history/b.md/" + v["id"])
            assert status == 200
            texts.add(got.decode())
        assert "first [[a#top]]\n" in texts
    finally:
        if events:
            events.close()
        server.stop()
    # Still so after a restart, which reads the history from its files.
    server = start(workdir.path)
    try:
        status, _, body = server.call("GET", "/api/history")
        assert [h["name"] for h in json.loads(body) if h["name"] in ("a.md", "b.md")] == ["b.md"]
    finally:
        server.stop()


def test_rename_linked_from_200_notes_survives_a_kill(workdir):
    data = workdir.join("data")
    os.makedirs(data)
    linkers = [f"l{i:03d}.md" for i in range(200)]
    old = {n: f"Note {n}: [[hub]] and [more](hub.md#part)\n" + "filler " * 2000 + "\n" for n in linkers}
    new = {n: text.replace("hub", "center") for n, text in old.items()}
    for n in linkers:
        workdir.write(os.path.join("data", n), old[n].encode())
    workdir.write("data/hub.md", b"the hub\n")
    inode = os.stat(os.path.join(data, "hub.md")).st_ino
    server = start(workdir.path)
    try:
        assert wait_until(lambda: len(links_of(server, "hub.md")["incoming"]) == 200, timeout=30)
        reply = {}

        def rename():
            try:
                reply["status"] = post(server, "/api/rename",
                                       {"from": "hub.md", "to": "center.md"}, timeout=120)[0]
            except OSError:
                reply["status"] = None

        renamer = threading.Thread(target=rename)
        renamer.start()
        first = os.path.join(data, linkers[0])
        assert wait_until(lambda: read(first) == new[linkers[0]], timeout=120)
        os.kill(server.proc.pid, signal.SIGKILL)
        renamer.join(60)
        server.stop()
        cut = [read(os.path.join(data, n)) == new[n] for n in linkers]
        mixed = any(cut) and not all(cut)
    finally:
        server.stop()

    server = start(workdir.path)
    try:
        moved = os.path.exists(os.path.join(data, "center.md"))
        assert moved != os.path.exists(os.path.join(data, "hub.md"))
        name = "center.md" if moved else "hub.md"
        assert os.stat(os.path.join(data, name)).st_ino == inode
        want = new if moved else old
        assert [n for n in linkers if read(os.path.join(data, n)) != want[n]] == []
        if mixed:
            assert "Recovered batch: 200 documents, hub.md renamed to center.md" in server.messages()
        if reply.get("status") == 200:
            assert moved
        assert wait_until(lambda: len(links_of(server, name)["incoming"]) == 200, timeout=30)
    finally:
        server.stop()
