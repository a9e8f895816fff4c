"""Saves that survive a kill -9, a power cut and a second server on the same data directory,
and a pipe in the data directory that holds nothing up."""

import functools
import json
import os
import random
import shutil
import signal
import stat
import subprocess
import threading
import time

import pytest

from inkpot import Server, fetch, free_port


def start(cwd, data_dir="data"):
    port = free_port()
    return Server(cwd, ["--port", str(port), "--data-dir", data_dir], port=port)


# A save of tens of MiB may take a while on a loaded machine.
call = functools.partial(fetch, timeout=60)


def content_for(tag, size):
    """A document of about size bytes that no other tag's document shares a byte run with."""
    seed = random.Random(tag)
    unit = f"{tag}:" + "".join(seed.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(4093))
    return (unit * (size // len(unit) + 1))[:size]


def put_body(content):
    return json.dumps({"content": content})


def journal_entries(data):
    """Journal entries of saves that have not finished (an entry file that stays for the next
    save of its document is emptied, or its first 8 bytes zeroed)."""
    journal = os.path.join(data, ".inkpot", "journal")
    live = []
    for name in sorted(os.listdir(journal)) if os.path.isdir(journal) else []:
        with open(os.path.join(journal, name), "rb") as f:
            if f.read(8).strip(b"\0"):
                live.append(name)
    return live


# ---- kill -9 during large saves ------------------------------------------------------------

@pytest.mark.parametrize("size,rounds", [(16 << 20, 16), (60 << 20, 8)])
def test_kill_during_large_saves_leaves_each_document_wholly_old_or_new(workdir, size, rounds):
    data = workdir.join("data")
    os.makedirs(data)
    # One save that runs to its end gives the first old content and the time a save takes,
    # so that the kills below fall anywhere in a save (the earliest before it has begun).
    old = content_for("round-start", size)
    server = start(workdir.path)
    began = time.monotonic()
    assert call(server.port, "PUT", "/api/files/big.md", put_body(old))[0] == 200
    span = time.monotonic() - began
    server.stop()
    inode = os.stat(os.path.join(data, "big.md")).st_ino
    rng = random.Random(size)
    outcomes = {"old": 0, "new": 0, "recovered": 0, "answered": 0}
    for round_no in range(rounds):
        new = content_for(f"round-{round_no}", size)
        body = put_body(new)
        server = start(workdir.path)
        reply = {}

        def save():
            try:
                reply["status"] = call(server.port, "PUT", "/api/files/big.md", body)[0]
            except OSError:
                reply["status"] = None

        saver = threading.Thread(target=save)
        saver.start()
        time.sleep(rng.uniform(0, span * 1.2))
        os.kill(server.proc.pid, signal.SIGKILL)
        saver.join(60)
        server.stop()

        server = start(workdir.path)
        try:
            status, _, got = call(server.port, "GET", "/api/files/big.md")
            assert status == 200
            text = got.decode()
            assert text in (old, new), f"round {round_no}: neither version ({len(text)} bytes)"
            if reply.get("status") == 200:
                outcomes["answered"] += 1
                assert text == new, f"round {round_no}: answered 200 but the old content came back"
            outcomes["new" if text == new else "old"] += 1
            if any(m == "Recovered document: big.md" for m in server.messages()):
                outcomes["recovered"] += 1
            assert journal_entries(data) == []
        finally:
            server.stop()
        assert os.stat(os.path.join(data, "big.md")).st_ino == inode
        old = text
    print(f"kill -9 loop, {size >> 20} MiB saves, save {span:.2f} s: {outcomes}")


# ---- power cut right after the reply -------------------------------------------------------

def run(*args):
    return subprocess.run(args, capture_output=True, text=True)


@pytest.fixture
def ext4(workdir):
    """An ext4 file system on a loop device, mounted at workdir/mnt; yields (image, mount point)."""
    for tool in ("mkfs.ext4", "mount", "umount"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is missing: the power-cut check needs an ext4 image")
    image, mnt = workdir.join("disk.img"), workdir.join("mnt")
    os.makedirs(mnt)
    with open(image, "wb") as f:
        f.truncate(128 << 20)
    made = run("mkfs.ext4", "-q", "-F", image)
    if made.returncode != 0:
        pytest.skip(f"mkfs.ext4 failed: {made.stderr.strip()}")
    mounted = run("mount", "-o", "loop", image, mnt)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a loop device here: {mounted.stderr.strip()}")
    yield image, mnt
    run("umount", "-l", mnt)


def snapshot_and_read(workdir, image, names):
    """Copies the disk image as it is now (what a power cut would leave: only what reached
    the device), mounts the copy, and returns the named documents' bytes (None if missing)."""
    copy, mnt = workdir.join("cut.img"), workdir.join("cut")
    shutil.copyfile(image, copy)
    os.makedirs(mnt, exist_ok=True)
    mounted = run("mount", "-o", "loop", copy, mnt)
    assert mounted.returncode == 0, mounted.stderr
    try:
        out = {}
        for name in names:
            path = os.path.join(mnt, "data", name)
            out[name] = open(path, "rb").read() if os.path.exists(path) else None
        return out
    finally:
        run("umount", mnt)
        os.unlink(copy)


def test_power_cut_right_after_the_reply_keeps_the_save(workdir, ext4):
    image, mnt = ext4
    data = os.path.join(mnt, "data")
    os.makedirs(data)
    with open(os.path.join(data, "old.md"), "w") as f:
        f.write("before " * 1000)
    os.sync()  # the starting state is on the device; only the server's saves are in question
    server = start(workdir.path, data)
    try:
        cases = [
            ("PUT", "/api/files/old.md", {"content": "replaced " * 3000}, 200, "old.md"),
            ("POST", "/api/files", {"name": "new.md", "content": "created " * 3000}, 201,
             "new.md"),
        ]
        for method, path, body, status, name in cases:
            assert call(server.port, method, path, json.dumps(body))[0] == status
            got = snapshot_and_read(workdir, image, [name])
            assert got[name] == body["content"].encode(), f"{method} {name} lost by a power cut"

        assert call(server.port, "DELETE", "/api/files/new.md")[0] == 200
        assert snapshot_and_read(workdir, image, ["new.md"])["new.md"] is None
    finally:
        server.stop()


# ---- two servers on one data directory -----------------------------------------------------

def test_two_servers_saving_one_document_never_interleave(workdir):
    data = workdir.join("data")
    first, second = start(workdir.path), start(workdir.path)
    try:
        versions = [content_for(f"server-{i}", 2 << 20) for i in range(2)]
        bodies = [put_body(v) for v in versions]
        ports = [first.port, second.port]
        mixed = 0
        for round_no in range(40):
            statuses = [None, None]

            def save(i):
                statuses[i] = call(ports[i], "PUT", "/api/files/shared.md", bodies[i])[0]

            threads = [threading.Thread(target=save, args=(i,)) for i in range(2)]
            for t in threads:
                t.start()
            # A reader through each server meanwhile must see one version whole, or the
            # document still missing in the first round.
            for port in ports:
                status, _, got = call(port, "GET", "/api/files/shared.md")
                if status == 200:
                    mixed += got.decode() not in versions
            for t in threads:
                t.join(60)
            assert statuses == [200, 200], f"round {round_no}"
            with open(os.path.join(data, "shared.md")) as f:
                assert f.read() in versions, f"round {round_no}: the saves interleaved"
        assert mixed == 0, f"{mixed} reads saw a document half-written by the other server"
        assert journal_entries(data) == []
    finally:
        first.stop()
        second.stop()


# ---- a pipe in the data directory ----------------------------------------------------------

def test_a_pipe_in_the_data_directory_holds_nothing_up(workdir):
    data = workdir.join("data")
    os.makedirs(data)
    os.mkfifo(os.path.join(data, "f.md"))
    server = start(workdir.path)
    try:
        results = []

        def read_pipe():
            results.append(call(server.port, "GET", "/api/files/f.md", timeout=20)[0::2])

        readers = [threading.Thread(target=read_pipe) for _ in range(20)]
        for t in readers:
            t.start()
        # Served meanwhile: the front end's page and another document.
        with open(os.path.join(data, "a.md"), "w") as f:
            f.write("a")
        assert call(server.port, "GET", "/", timeout=20)[0] in (200, 404)
        assert call(server.port, "GET", "/api/files/a.md", timeout=20)[0::2] == (200, b"a")
        for t in readers:
            t.join(30)
        assert results == [(200, b"")] * 20  # no writer: empty

        # A writer that writes nothing: still no wait.
        held = os.open(os.path.join(data, "f.md"), os.O_RDWR | os.O_NONBLOCK)
        try:
            assert call(server.port, "GET", "/api/files/f.md", timeout=20)[0::2] == (200, b"")
        finally:
            os.close(held)

        # No reader: the save fails with the system's reason.
        status, _, body = call(server.port, "PUT", "/api/files/f.md", put_body("x"), timeout=20)
        assert (status, body) == (
            500, b'{"error":"failed to write file: open data/f.md: no such device or address"}\n')
        assert stat.S_ISFIFO(os.stat(os.path.join(data, "f.md")).st_mode)

        server.signal(signal.SIGTERM)
        assert server.wait(timeout=10) == 0
    finally:
        server.stop()
