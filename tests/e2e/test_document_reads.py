"""Document GETs: small documents answered without the blocking pool when nothing can wait,
the same reply whichever way it is made, and a save's lock never waited for on an I/O thread."""

import collections
import fcntl
import http.client
import json
import os
import select
import socket
import struct
import subprocess
import threading
import time

import pytest

from inkpot import Site, fetch


def send_get(port, target):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
    return s


def read_reply(s):
    """The status line and headers (Date dropped: it is the clock's) and the body."""
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    lines = [line for line in head.split(b"\r\n") if not line.lower().startswith(b"date:")]
    return lines, body


def get(port, target):
    return read_reply(send_get(port, target))


def lock(fd, kind, wait=True):
    """An open-file-description lock on the whole file, as the store takes them."""
    flock = struct.pack("hhqqi4x", kind, os.SEEK_SET, 0, 0, 0)
    fcntl.fcntl(fd, fcntl.F_OFD_SETLKW if wait else fcntl.F_OFD_SETLK, flock)


def answered_within(s, seconds):
    return bool(select.select([s], [], [], seconds)[0])


def test_a_read_waits_for_a_save_on_the_pool_while_other_requests_are_served(fresh_site):
    server, data = fresh_site, fresh_site.dir.join("data")
    content = "# Notes\n\n" + "a line of the document\n" * 40
    with open(os.path.join(data, "a.md"), "w") as f:
        f.write(content)
    with open(os.path.join(data, "b.md"), "w") as f:
        f.write("b")
    fast = get(server.port, "/api/files/a.md")
    assert fast[1] == content.encode()

    # What a save holds while it writes in place: another process's exclusive lock.
    held = os.open(os.path.join(data, "a.md"), os.O_RDWR)
    try:
        lock(held, fcntl.F_WRLCK)
        waiting = [send_get(server.port, "/api/files/a.md") for _ in range(4)]
        # Meanwhile every I/O thread serves: small documents, the page, the listing.
        for _ in range(20):
            assert get(server.port, "/api/files/b.md")[1] == b"b"
        assert get(server.port, "/api/files")[1] == b'["a.md","b.md"]'
        # (no page in this working directory: its 404 is an answer all the same)
        assert get(server.port, "/")[0][0] == b"HTTP/1.1 404 Not Found"
        assert not any(answered_within(s, 0.2) for s in waiting)
    finally:
        os.close(held)  # releases the lock
    # The same reply as without the lock, down to the tag and the header order.
    for s in waiting:
        assert read_reply(s) == fast


def test_replies_are_the_same_from_memory_and_from_the_pool(fresh_site):
    """A shared lock does not stop a read; the sizes on either side of the limit of reads
    tried without the pool give the same reply shape, and the tag is the save's."""
    server, data = fresh_site, fresh_site.dir.join("data")
    for size in (0, 1, 64 << 10, (64 << 10) + 1, (1 << 20) + 1):
        content = ("x" * 61 + "\n") * (size // 62) + "y" * (size % 62)
        saved = server.call("PUT", "/api/files/d.md", {"content": content})
        assert saved.status == 200
        tag = [b"ETag: " + saved.headers["ETag"].encode()]

        reader = os.open(os.path.join(data, "d.md"), os.O_RDONLY)
        try:
            lock(reader, fcntl.F_RDLCK)
            head, got = get(server.port, "/api/files/d.md")
        finally:
            os.close(reader)
        assert got == content.encode(), size
        assert head == [b"HTTP/1.1 200 OK", b"X-Content-Type-Options: nosniff",
                        b"Content-Type: text/markdown", tag[0],
                        b"Content-Length: %d" % size, b"Connection: close"], size


def test_a_missing_document_and_a_foreign_host_answer_as_before(fresh_site):
    server = fresh_site
    head, body = get(server.port, "/api/files/none.md")
    assert head[0] == b"HTTP/1.1 404 Not Found"
    assert body == b'{"error":"file not found: none.md"}\n'
    with open(server.dir.join("data", "here.md"), "w") as f:
        f.write("here")
    s = socket.create_connection(("127.0.0.1", server.port), timeout=30)
    s.sendall(b"GET /api/files/here.md HTTP/1.1\r\nHost: evil.example\r\n"
              b"Connection: close\r\n\r\n")
    head, body = read_reply(s)
    assert head[0] == b"HTTP/1.1 403 Forbidden"
    assert body == b'{"error":"host not allowed"}\n'


def put(site, name, content):
    """Saves content; returns the status and the new tag."""
    reply = site.call("PUT", f"/api/files/{name}", {"content": content}, timeout=60)
    return reply.status, reply.headers["ETag"].encode()


def large(seed, size=8 << 20):
    line = f"{seed} " + "abcdefghijklmnopqrstuvwxyz" * 3 + "\n"
    return (line * (size // len(line) + 1))[:size]


def test_a_reader_that_stops_reading_holds_no_save_back_and_gets_the_version_it_began(
        fresh_site):
    server = fresh_site
    old, new = large("old"), large("new")
    status, old_tag = put(server, "big.md", old)
    assert status == 200
    # A client with a small window that reads nothing for now.
    stalled = socket.socket()
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.settimeout(60)
    stalled.connect(("127.0.0.1", server.port))
    stalled.sendall(b"GET /api/files/big.md HTTP/1.1\r\nHost: localhost\r\n"
                    b"Connection: close\r\n\r\n")
    assert answered_within(stalled, 10)  # the reply has begun
    # The save goes through while the reader still reads nothing. (Sending the document's
    # own pages, which the socket refers to until the client reads them, would either hold
    # the save back or let it change bytes already "sent".)
    status, new_tag = put(server, "big.md", new)
    assert status == 200
    assert new_tag != old_tag
    # The stalled reply is the version it began with, whole, under its own tag.
    head, body = read_reply(stalled)
    assert head[0] == b"HTTP/1.1 200 OK"
    assert b"ETag: " + old_tag in head
    assert b"Content-Length: %d" % len(old) in head
    assert body == old.encode()
    # A reply after the save: the new bytes and their tag (same size, a new tag).
    head, body = get(server.port, "/api/files/big.md")
    assert b"ETag: " + new_tag in head
    assert body == new.encode()
    # Nothing of the copy stays behind by name.
    assert sorted(os.listdir(server.dir.join("data", ".inkpot"))) == ["history", "journal"]


class KeepAlive:
    """One keep-alive connection: the server answers all its requests on one I/O thread, so
    they meet the same copies of kept documents."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)

    def get(self, name):
        self.conn.request("GET", f"/api/files/{name}")
        reply = self.conn.getresponse()
        return reply.status, reply.getheader("ETag"), reply.read()

    def close(self):
        self.conn.close()


def get_under_save(conn, path, name):
    """A GET while another process holds the lock a save takes: answered only from a kept
    copy (the read otherwise waits on the pool for the lock, past the connection's timeout)."""
    held = os.open(path, os.O_RDWR)
    try:
        lock(held, fcntl.F_WRLCK)
        return conn.get(name)
    finally:
        os.close(held)


def test_a_kept_document_is_seen_to_change_at_once(fresh_site):
    server, data = fresh_site, fresh_site.dir.join("data")
    paths = {}
    for name in ("put.md", "other.md", "renamed.md", "gone.md"):
        paths[name] = os.path.join(data, name)
        with open(paths[name], "w") as f:
            f.write(f"# {name}\n\nthe first version\n")
    # Kept only once the change time is older than the settle interval (about 2 s).
    time.sleep(2.5)
    conn = KeepAlive(server.port)
    first = {}
    try:
        for name, path in paths.items():
            # Kept by whichever read finds it in memory (the first, unless it had to wait).
            conn.get(name)
            first[name] = conn.get(name)
            assert first[name][::2] == (200, f"# {name}\n\nthe first version\n".encode())
            assert get_under_save(conn, path, name) == first[name], name

        # A PUT's reply comes after its write: the next GET has the new bytes and tag.
        saved = server.call("PUT", "/api/files/put.md",
                            {"content": "# put.md\n\nthe next version\n"})
        assert saved.status == 200
        assert conn.get("put.md") == (200, saved.headers["ETag"], b"# put.md\n\nthe next version\n")

        # Another program rewrites in place at the same size and puts the time back.
        before = os.stat(paths["other.md"])
        with open(paths["other.md"], "r+b") as f:
            f.write(b"# other.md\n\nTHE FIRST VERSION\n")
        os.utime(paths["other.md"], ns=(before.st_atime_ns, before.st_mtime_ns))
        status, tag, body = conn.get("other.md")
        assert (status, body) == (200, b"# other.md\n\nTHE FIRST VERSION\n")
        assert tag != first["other.md"][1]
        assert tag == fetch(server.port, "GET", "/api/files/other.md").headers["ETag"]

        # A new file renamed over the name; a delete answers 404 as before.
        with open(os.path.join(data, "new.tmp"), "w") as f:
            f.write("# renamed.md\n\nthe other version\n")
        os.rename(os.path.join(data, "new.tmp"), paths["renamed.md"])
        assert conn.get("renamed.md")[2] == b"# renamed.md\n\nthe other version\n"
        assert server.call("DELETE", "/api/files/gone.md").status == 200
        assert conn.get("gone.md") == (404, None, b'{"error":"file not found: gone.md"}\n')
    finally:
        conn.close()


def open_copies(server):
    """The unlinked files under the store's folder that the server holds open, each with the
    number of its descriptors open on it."""
    fds = f"/proc/{server.server.proc.pid}/fd"
    store = server.dir.join("data", ".inkpot")
    found = collections.Counter()
    for fd in os.listdir(fds):
        try:
            target = os.readlink(os.path.join(fds, fd))
            if target.startswith(store + "/") and target.endswith(" (deleted)"):
                found[os.stat(os.path.join(fds, fd)).st_ino] += 1
        except FileNotFoundError:
            continue
    return found


def test_reads_of_an_unchanged_large_document_share_a_copy_and_a_save_is_seen_at_once(
        fresh_site):
    server = fresh_site
    old, new = large("old"), large("new")
    status, old_tag = put(server, "big.md", old)
    assert status == 200
    # Copies are kept only of a state whose change time has settled (2.1 s).
    changed = os.stat(server.dir.join("data", "big.md")).st_ctime
    time.sleep(max(0.0, changed + 3 - time.time()))
    for _ in range(2):
        head, body = get(server.port, "/api/files/big.md")
        assert b"ETag: " + old_tag in head
        assert body == old.encode()
    kept = open_copies(server)
    assert len(kept) == 1  # one copy, kept by the store once both replies are done
    (copy,) = kept
    # A reader of the kept copy that reads nothing for now.
    stalled = socket.socket()
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.settimeout(60)
    stalled.connect(("127.0.0.1", server.port))
    stalled.sendall(b"GET /api/files/big.md HTTP/1.1\r\nHost: localhost\r\n"
                    b"Connection: close\r\n\r\n")
    assert answered_within(stalled, 10)
    assert open_copies(server)[copy] == 2  # the store's and the stalled reply's

    status, new_tag = put(server, "big.md", new)
    assert status == 200 and new_tag != old_tag
    # The next reply is the new version (same size) under its tag, at once.
    head, body = get(server.port, "/api/files/big.md")
    assert b"ETag: " + new_tag in head
    assert body == new.encode()
    # The save let go of the old copy; the stalled reply still has it, whole.
    assert open_copies(server)[copy] == 1
    head, body = read_reply(stalled)
    assert b"ETag: " + old_tag in head
    assert body == old.encode()
    assert open_copies(server)[copy] == 0


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_an_endless_file_fails_at_the_bound_and_leaves_memory_flat(fresh_site):
    """A name linked to a device that never ends: the read stops at 64 MiB instead of
    growing the server until it dies."""
    os.symlink("/dev/zero", fresh_site.dir.join("data", "zero.md"))
    pid = fresh_site.server.proc.pid
    before = rss_kib(pid)
    for _ in range(2):
        status, _, body = fresh_site.call("GET", "/api/files/zero.md", timeout=60)
        assert (status, body) == (
            500, b'{"error":"failed to read file: read data/zero.md: file too large"}\n')
    # The bound is held while a read runs, and let go when it fails; ASan's allocator keeps
    # freed blocks (its quarantine) instead, so there only growth without end is caught.
    allowed = (256 if "ASAN_OPTIONS" in os.environ else 32) << 10
    assert rss_kib(pid) - before < allowed


def stalled_get(port, target):
    """A client with a small window that sends a GET and reads nothing."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(60)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
    return s


def free_bytes(path):
    vfs = os.statvfs(path)
    return vfs.f_bavail * vfs.f_frsize


class LeastFree:
    """The least free space seen on a file system while it runs: polled on a thread of its
    own, so it can only miss a low point, never make one up."""

    def __init__(self, path):
        self.path, self.least = path, free_bytes(path)
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._poll, daemon=True)
        self._thread.start()

    def _poll(self):
        while not self._done.wait(0.002):
            self.least = min(self.least, free_bytes(self.path))

    def stop(self):
        self._done.set()
        self._thread.join()
        return self.least


@pytest.fixture
def small_disk_site(workdir):
    """A server whose data directory is a 400 MiB tmpfs of its own."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root: large replies on a small disk not tested")
    data = workdir.join("data")
    os.makedirs(data)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=400m", "tmpfs", data],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        site = Site(workdir)
        try:
            yield site
        finally:
            site.stop()
    finally:
        subprocess.run(["umount", "-l", data], capture_output=True)


def status_and_headers(head):
    lines = head.split(b"\r\n")
    fields = dict(line.split(b": ", 1) for line in lines[1:] if b": " in line)
    return int(lines[0].split()[1]), {k.lower(): v for k, v in fields.items()}


def test_readers_that_never_read_cannot_fill_the_disk_with_copies(small_disk_site):
    """Every reader of a document just written copies it for itself (an unsettled state is
    never shared): 100 of them that never read would hold 100 copies. The copies stay within
    a quarter of the free space; the readers past it get 503 with Retry-After, never 404, and
    other documents are still served."""
    site, data = small_disk_site, small_disk_site.dir.join("data")
    big, other = large("big", 60 << 20), large("other", 16 << 20)
    for name, content in (("big.md", big), ("other.md", other), ("small.md", "# small\n")):
        with open(os.path.join(data, name), "w") as f:
            f.write(content)
    before = free_bytes(data)
    watch = LeastFree(data)
    stalled = []
    try:
        stalled += [stalled_get(site.port, "/api/files/big.md") for _ in range(100)]
        # Each has its answer begun: its head (and a 503's body) waits in its socket.
        heads = []
        for s in stalled:
            assert answered_within(s, 30)
            got = b""
            while b"\r\n\r\n" not in got:
                got += s.recv(4096)
            heads.append(got)
        assert site.get("/api/files/small.md", timeout=30)[::2] == (200, b"# small\n")
        reply = site.get("/api/files/other.md", timeout=30)
        if reply.status == 200:
            assert reply.body == other.encode()
        else:
            assert reply.status == 503 and int(reply.headers["Retry-After"]) > 0, reply
        least = watch.stop()

        statuses = collections.Counter()
        served = []
        for s, got in zip(stalled, heads):
            status, fields = status_and_headers(got.split(b"\r\n\r\n")[0])
            statuses[status] += 1
            if status == 503:
                assert int(fields[b"retry-after"]) > 0
                body = read_reply_after(s, got)[1]
                assert "too many large replies in progress" in json.loads(body)["error"]
            elif status == 200:
                served.append((s, got))
        assert set(statuses) <= {200, 503} and statuses[200] > 0, statuses
        assert before - least <= before // 4, f"copies took {(before - least) >> 20} MiB"

        # A stalled reply is the document whole; once the readers go, their copies' space is
        # free again and the next reader gets its own.
        assert read_reply_after(*served[0])[1] == big.encode()
    finally:
        watch.stop()
        for s in stalled:
            s.close()
    deadline = time.monotonic() + 30
    while (reply := site.get("/api/files/big.md", timeout=60)).status == 503:
        assert time.monotonic() < deadline, "the copies' space never came back"
        time.sleep(0.1)
    assert reply.status == 200 and reply.body == big.encode()


def read_reply_after(s, start):
    """The rest of a reply whose first bytes were start."""
    data = bytearray(start)
    while chunk := s.recv(1 << 20):
        data += chunk
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    return head, body
