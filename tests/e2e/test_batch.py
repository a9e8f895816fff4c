"""Changes of many notes at once (a tag renamed everywhere) that a kill -9 leaves all old or
all new."""

import json
import os
import signal
import threading
import time

from inkpot import Server, fetch, free_port


def start(cwd):
    port = free_port()
    return Server(cwd, ["--port", str(port), "--data-dir", "data"], port=port)


def wait_until(predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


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
        assert wait_until(lambda: tag_counts(server).get("Proj") == 1)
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
        assert wait_until(lambda: tag_counts(server).get("proj") == 500)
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
        counts = wait_until(lambda: (lambda c: c if c.get(tag) == 500 else None)(tag_counts(server)))
        assert counts is not None
        assert counts[tag] == 500 and counts[tag + "/sub"] == 500 and gone not in counts
        journal = os.path.join(data, ".inkpot", "journal")
        assert [f for f in os.listdir(journal) if f.startswith("batch-")] == []
    finally:
        server.stop()
