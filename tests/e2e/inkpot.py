"""Starting the real server binary for end-to-end tests: a temporary working directory, a
free port, the JSON log lines read from standard output, and an end by process id."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.environ.get("INKPOT_SERVER", os.path.join(ROOT, "build", "server"))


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


def run_cli(args, cwd, timeout=10):
    """Runs the binary to completion (help and error cases)."""
    return subprocess.run([BINARY, *args], cwd=cwd, capture_output=True, timeout=timeout)


class Server:
    """One running server process. Lines of its log are collected as they arrive."""

    def __init__(self, cwd, args=None, port=None, wait=True):
        self.cwd = cwd
        self.port = port or free_port()
        extra = list(args) if args is not None else ["--port", str(self.port)]
        self.proc = subprocess.Popen([BINARY, *extra], cwd=cwd, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if wait:
            self.wait_accepting()

    def _read(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.lines.append(raw)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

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

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=10):
        code = self.proc.wait(timeout)
        self._reader.join(timeout)
        return code

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait(10)
        self._reader.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()


class Workdir:
    """A temporary working directory, removed at the end."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="inkpot-e2e-")

    def join(self, *parts):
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
