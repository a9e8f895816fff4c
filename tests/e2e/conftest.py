"""Fixtures of the end-to-end suite, all made from inkpot.py: temporary working directories,
factories of processes that are ended by their process id when the test (or module) ends, and
the server in its own directory with a client for it."""

import pytest

# Tests import these from here as well as from inkpot.
from inkpot import BUILD, Process, Site, Workdir, binary, free_port, wait_for_port  # noqa: F401
from inkpot import ROOT as REPO  # noqa: F401
from inkpot import start as _start


def _starter():
    """A start function and the processes it started."""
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
    """A fresh temporary directory (a Workdir: a path str with join/write/read), removed after
    the test."""
    w = Workdir()
    yield w
    w.cleanup()


@pytest.fixture(scope="module")
def module_workdir():
    """workdir for the tests of one file."""
    w = Workdir()
    yield w
    w.cleanup()


@pytest.fixture(scope="module")
def site_dir(module_workdir):
    """The working directory of the module's site, as it is before its server starts. A test
    file that needs files there overrides this fixture: it writes them into module_workdir and
    returns it."""
    return module_workdir


@pytest.fixture(scope="module")
def site(site_dir):
    """The server with default arguments in site_dir, shared by the tests of one file (a Site:
    .dir, .server, .port, call(), get())."""
    s = Site(site_dir)
    yield s
    s.stop()


@pytest.fixture
def fresh_site(workdir):
    """site for one test alone, in an empty directory."""
    s = Site(workdir)
    yield s
    s.stop()
