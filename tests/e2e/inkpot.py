"""The one way the end-to-end suite runs programs: built binaries, free ports, temporary
working directories, started processes (the server with its JSON log read as it arrives),
and one end for all of them, by process id; and the one HTTP client of the tests that do not
need byte-exact requests. conftest.py turns these into fixtures."""

import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from typing import NamedTuple

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("INKPOT_BUILD_DIR", os.path.join(ROOT, "build"))
BINARY = os.environ.get("INKPOT_SERVER", os.path.join(BUILD, "server"))


def binary(name):
    """Path of a program built into the build directory; skips the test when it is missing."""
    path = os.path.join(BUILD, name)
    if not os.access(path, os.X_OK):
        import pytest
        pytest.skip(f"{path} is not built")
    return path


def free_port(host="127.0.0.1"):
    """A TCP port that was free a moment ago (the kernel picks it)."""
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_for_port(port, host="127.0.0.1", timeout=10.0, proc=None):
    """Waits until host:port accepts a connection; fails early when proc has exited."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process exited with status {proc.returncode} before listening")
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.02)
    raise TimeoutError(f"nothing accepts on {host}:{port} after {timeout} s")


class Workdir(str):
    """A fresh temporary directory, removed by cleanup(). It is the str of its path, so it
    goes wherever a path does (os.path.join(workdir, ...), cwd=workdir); .path says so."""

    def __new__(cls):
        return super().__new__(cls, tempfile.mkdtemp(prefix="inkpot-e2e-"))

    @property
    def path(self):
        return str(self)

    def join(self, *parts):  # a path below this directory, not str.join
        return os.path.join(self.path, *parts)

    def write(self, rel, data, mode=None):
        full = self.join(rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        if mode is not None:
            os.chmod(full, mode)
        return full

    def read(self, rel):
        with open(self.join(rel), "rb") as f:
            return f.read()

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


class Process:
    """A started program: its Popen, its port, and stop(), which ends it by its pid."""

    def __init__(self, proc, port=None):
        self.proc = proc
        self.port = port
        self.pid = proc.pid

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        """Kills the program if it still runs, reaps it and closes its pipes; idempotent."""
        if self.proc.poll() is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait(timeout=10)
        self._after_exit()
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream is not None:
                stream.close()

    def _after_exit(self):
        pass


def wait_until(predicate, timeout=10.0):
    """Polls predicate until it holds or the bound runs out; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


def start(args, cwd=None, port=None, port_from_stdout=False, host="127.0.0.1", env=None,
          preexec_fn=None, timeout=10.0, stdout=subprocess.PIPE):
    """Starts a program and waits until its port (given, or read as the first line of its
    standard output) accepts. Returns a Process; the caller ends it with stop()."""
    proc = subprocess.Popen(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                            stderr=subprocess.PIPE, preexec_fn=preexec_fn)
    handle = Process(proc, port)
    try:
        if port_from_stdout:
            line = proc.stdout.readline()
            if not line:
                raise RuntimeError("no port on standard output: " +
                                   proc.stderr.read().decode(errors="replace"))
            handle.port = int(line)
        if handle.port is not None:
            wait_for_port(handle.port, host=host, timeout=timeout, proc=proc)
    except Exception:
        handle.stop()
        raise
    return handle


class Headers:
    """The header fields of a reply. Lookup by name ignores case, and a missing name raises
    KeyError, so that a check on a header that is not there fails. A repeated field is looked
    up as its first occurrence; items() gives every field as received."""

    def __init__(self, fields):
        self._fields = list(fields)

    def _values(self, name):
        name = name.lower()
        return [v for k, v in self._fields if k.lower() == name]

    def __getitem__(self, name):
        values = self._values(name)
        if not values:
            raise KeyError(name)
        return values[0]

    def get(self, name, default=None):
        values = self._values(name)
        return values[0] if values else default

    def __contains__(self, name):
        return bool(self._values(name))

    def items(self):
        return list(self._fields)

    def __repr__(self):
        return f"Headers({self._fields!r})"


class Reply(NamedTuple):
    """A whole reply; it unpacks as (status, headers, body)."""
    status: int
    headers: Headers
    body: bytes

    def json(self):
        return json.loads(self.body)


def fetch(port, method, path, body=None, headers=None, timeout=10, host="127.0.0.1",
          skip_accept_encoding=False):
    """One request on its own connection, sent by http.client, and the whole reply to it. A
    dict or list body goes as JSON. http.client adds Host, Content-Length and, unless
    skip_accept_encoding, "Accept-Encoding: identity" when the headers do not name them."""
    if isinstance(body, (dict, list)):
        body = json.dumps(body)
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        if skip_accept_encoding:
            # HTTPConnection.request() would add an Accept-Encoding of its own.
            conn.putrequest(method, path, skip_accept_encoding=True)
            headers = headers or {}
            if isinstance(body, str):
                body = body.encode()
            if body is not None and "content-length" not in {k.lower() for k in headers}:
                conn.putheader("Content-Length", str(len(body)))
            for name, value in headers.items():
                conn.putheader(name, value)
            conn.endheaders(body)
        else:
            conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        payload = resp.read()
        return Reply(resp.status, Headers(resp.getheaders()), payload)
    finally:
        conn.close()


class Server(Process):
    """The server binary running in cwd, by default on a free port. Lines of its log are
    collected as they arrive."""

    def __init__(self, cwd, args=None, port=None, wait=True, env=None):
        """env: variables set for the process on top of this one's environment."""
        port = port or free_port()
        extra = list(args) if args is not None else ["--port", str(port)]
        super().__init__(subprocess.Popen([BINARY, *extra], cwd=cwd, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          env=None if env is None else {**os.environ, **env}),
                         port)
        self.cwd = cwd
        self.lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if wait:
            try:
                self.wait_accepting()
            except BaseException:
                self.stop()
                raise

    def _read(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.lines.append(raw)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def _after_exit(self):
        self._reader.join(5)

    def records(self):
        with self._cond:
            return [json.loads(line) for line in self.lines]

    def messages(self):
        return [r["msg"] for r in self.records()]

    def wait_for_message(self, predicate, timeout=10):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    msg = json.loads(line)["msg"]
                    if predicate(msg):
                        return msg
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError(f"no matching log line; got {self.lines!r}")
                self._cond.wait(left)

    def wait_accepting(self, timeout=10):
        try:
            wait_for_port(self.port, timeout=timeout, proc=self.proc)
        except RuntimeError as exited:
            raise AssertionError(f"{exited}: {self.proc.stderr.read()!r}") from None

    def call(self, method, path, body=None, headers=None, **options):
        """fetch() from this server; options as fetch() takes them."""
        return fetch(self.port, method, path, body, headers, **options)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=10):
        code = self.proc.wait(timeout)
        self._reader.join(timeout)
        return code


class Site:
    """A server running in its own working directory: .dir (a Workdir), .server, .port, and
    call()/get() to send it requests."""

    def __init__(self, workdir):
        self.dir = workdir
        self.server = Server(workdir.path)

    @property
    def port(self):
        return self.server.port

    def call(self, method, path, body=None, headers=None, **options):
        return self.server.call(method, path, body, headers, **options)

    def get(self, path, headers=None, **options):
        return self.server.call("GET", path, None, headers, **options)

    def restart(self):
        """Stops the server and starts a new one on the same directory."""
        self.server.stop()
        self.server = Server(self.dir.path)

    def stop(self):
        self.server.stop()


def run_cli(args, cwd, timeout=10):
    """Runs the server binary to completion (help and error cases)."""
    return subprocess.run([BINARY, *args], cwd=cwd, capture_output=True, timeout=timeout)


def raw_request(port, data, timeout=5):
    """Sends raw bytes, reads until the server closes or goes quiet; returns all bytes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        except socket.timeout:
            pass
        return b"".join(chunks)
