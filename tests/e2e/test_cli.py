"""The command line as a user sees it: help, errors, exit statuses, and nothing started."""

import os

import pytest

from inkpot import Server, free_port, run_cli

HELP = (
    "Inkpot Server\n"
    "\n"
    "Usage:\n"
    "  server [flags]\n"
    "\n"
    "Flags:\n"
    "      --data-dir string   Storage path for markdown files (default \"./data\")\n"
    "  -h, --help              help for server\n"
    "      --host string       Bind address (default \"127.0.0.1\")\n"
    "      --port int          Server port (default 8080)\n"
)
USAGE = HELP[HELP.index("Usage:"):]


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["--port", "1", "-h", "x"]])
def test_help_goes_to_stdout_and_starts_nothing(workdir, args):
    out = run_cli(args, workdir.path)
    assert (out.returncode, out.stdout.decode(), out.stderr) == (0, HELP, b"")
    assert not os.path.exists(workdir.join("data"))


@pytest.mark.parametrize("args,error", [
    (["--verbose"], "unknown flag: --verbose"),
    (["--verbose=1"], "unknown flag: --verbose"),
    (["-p", "8080"], "unknown shorthand flag: 'p' in -p"),
    (["-hp"], "unknown shorthand flag: 'p' in -p"),
    (["--port"], "flag needs an argument: --port"),
    (["---port=1"], "bad flag syntax: ---port=1"),
    (["--=x"], "bad flag syntax: --=x"),
    (["--help", "--verbose"], "unknown flag: --verbose"),
    (["--port", "abc"], None),
    (["--port="], None),
    (["--port", "99999999999999999999"], None),
])
def test_errors_print_usage_and_exit_1(workdir, args, error):
    out = run_cli(args, workdir.path)
    err = out.stderr.decode()
    assert out.returncode == 1 and out.stdout == b""
    first, rest = err.split("\n", 1)
    assert first.startswith("Error: ")
    text = first[len("Error: "):]
    if error is not None:
        assert text == error
    else:
        value = args[1] if len(args) > 1 else ""
        assert text.startswith(f'invalid argument "{value}" for "--port" flag: ')
        assert text.endswith("value out of range" if value.isdigit() else "invalid syntax")
    assert rest == USAGE + "\n" + text + "\n"
    assert not os.path.exists(workdir.join("data"))


@pytest.mark.parametrize("args,bind", [
    (["--port=0x{:X}"], "127.0.0.1:{}"),
    (["--host=", "--port", "{}"], ":{}"),
    (["extra", "help", "--port", "{}", "words"], "127.0.0.1:{}"),
    (["--port", "1", "--port", "{}"], "127.0.0.1:{}"),
    (["--port", "{}", "--", "--port", "1"], "127.0.0.1:{}"),
])
def test_flag_forms_reach_the_bind_line(workdir, args, bind):
    port = free_port()
    filled = [a.format(port) for a in args]
    server = Server(workdir.path, filled, port=port)
    try:
        # The port accepts before the reader thread need have seen the log: wait for the line.
        line = server.wait_for_message(lambda m: m.startswith("Server will bind to"))
        assert line == f"Server will bind to {bind.format(port)}"
    finally:
        server.stop()


def test_port_with_underscores(workdir):
    # 8_080 is 8080: only the bind line matters, so a busy 8080 is fine here.
    server = Server(workdir.path, ["--port", "8_080"], wait=False)
    try:
        server.wait_for_message(lambda m: m.startswith("Server will bind to"))
        assert "Server will bind to 127.0.0.1:8080" in server.messages()
    finally:
        server.stop()
