"""Shared fixtures of the end-to-end suite: built binaries, free ports, temporary
directories, and processes started for a test and ended by their process id."""

import os
import shutil
import signal
import subprocess
import tempfile

import pytest

from inkpot import free_port, wait_for_port  # noqa: F401  (fixtures and tests use both)

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("INKPOT_BUILD_DIR", os.path.join(REPO, "build"))


def binary(name):
    """Path of a program built into the build directory; skips the test when it is missing."""
    path = os.path.join(BUILD, name)
    if not os.access(path, os.X_OK):
        pytest.skip(f"{path} is not built")
    return path


class Process:
    """A started program: its Popen, its port, and stop() which ends it by its pid."""

    def __init__(self, proc, port):
        self.proc = proc
        self.port = port
        self.pid = proc.pid

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait(timeout=10)
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream is not None:
                stream.close()


def _start(args, cwd=None, port=None, port_from_stdout=False, host="127.0.0.1", env=None,
           preexec_fn=None, timeout=10.0):
    proc = subprocess.Popen(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=preexec_fn)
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


def _starter():
    """A start function and the processes it started, for the two fixtures below."""
    started = []

    def start(args, **kwargs):
        handle = _start(args, **kwargs)
        started.append(handle)
        return handle

    return start, started


@pytest.fixture
def start_binary():
    """Factory: start_binary(args, cwd=None, port=None, port_from_stdout=False, ...) starts a
    program, waits until its port accepts, and returns a Process. Every process started
    through it is ended by its pid when the test ends."""
    start, started = _starter()
    yield start
    for handle in started:
        handle.stop()


@pytest.fixture(scope="module")
def start_module_binary():
    """start_binary for module-scoped servers shared by the tests of one file."""
    start, started = _starter()
    yield start
    for handle in started:
        handle.stop()


@pytest.fixture
def workdir():
    """A fresh temporary directory, removed after the test."""
    path = tempfile.mkdtemp(prefix="inkpot-e2e-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="module")
def module_workdir():
    path = tempfile.mkdtemp(prefix="inkpot-e2e-")
    yield path
    shutil.rmtree(path, ignore_errors=True)
