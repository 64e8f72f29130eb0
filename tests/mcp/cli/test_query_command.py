"""`python -m zarnic_lite_graphql`: the query, --fields, stdin, the exit
status, --help and Ctrl-C. Each run is its own interpreter with a bound."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from ..support import MARK, recorded, scripted
from ..support.processes import left_behind, processes_marked

BOUND = 60


def command(*args, stdin=None, cwd=None):
    return subprocess.run([sys.executable, "-m", "zarnic_lite_graphql", *args], input=stdin,
                          capture_output=True, text=True, timeout=BOUND, cwd=cwd)


@pytest.fixture
def config(write_config):
    return str(write_config({"s": scripted()}))


@pytest.mark.parametrize("args, stdin, status, out", [
    (['{ s_echo(message: "hi") }'], None, 0, {"data": {"s_echo": "hi"}, "errors": []}),
    (["--variables", '{"m": "from stdin"}', "-"], "query ($m: String) { s_echo(message: $m) }",
     0, {"data": {"s_echo": "from stdin"}, "errors": []}),
    (["{ s_fail }"], None, 1, {"data": {"s_fail": {
        "isError": True, "json": None, "text": "ToolCallError: the disk is full"}}, "errors": []}),
    (["{ s_nothing }"], None, 1,
     {"data": None, "errors": [{"message": "unknown GraphQL field: s_nothing"}]}),
], ids=["query", "stdin and variables", "tool error", "document error"])
def test_a_query_prints_its_document_and_exits_by_its_errors(config, args, stdin, status, out):
    done = command("--config", config, *args, stdin=stdin)
    assert (done.returncode, json.loads(done.stdout)) == (status, out), done.stderr


def test_fields_lists_each_with_server_kind_and_description(config):
    done = command("--config", config, "--fields")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert "s_echo\ts\tquery\tEchoes" in lines
    assert "s_append\ts\tmutation\tAppends a value (unannotated: it writes)" in lines
    assert "s_slow\ts\tquery\tSleeps, then answers" in lines


@pytest.mark.parametrize("servers, message", [
    (None, "cannot read the config: No such file or directory"),
    ({"s": {"url": "http://192.0.2.7:1/mcp"}}, "refusing http:// to 192.0.2.7"),
    ({"s": scripted("--exit", "4")}, "MCP server 's' did not start: it exited with code 4"),
], ids=["no file", "refused entry", "cannot start"])
def test_an_unusable_config_or_server_exits_2_with_one_line(tmp_path, write_config, servers, message):
    path = tmp_path / "absent.json" if servers is None else write_config(servers)
    done = command("--config", str(path), "{ s_echo }")
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.count("\n") == 1 and message in done.stderr, done.stderr


def test_help_documents_the_command():
    done = command("--help")
    assert done.returncode == 0
    for part in ("--config FILE", "--variables JSON", "--fields", "reads it from stdin",
                 "exit status:", "mcpServers", "readOnly", "timeout"):
        assert part in done.stdout, part


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)],
                         ids=["Ctrl-C", "SIGTERM"])
def test_ctrl_c_ends_the_servers_in_order_and_leaves_no_process(tmp_path, write_config, signum,
                                                                 status, server_mark):
    record = tmp_path / "record.jsonl"
    mark = server_mark
    # A server that outlives its stdin: the shutdown must go on to SIGTERM.
    path = write_config({"s": scripted("--stay", "--record", str(record), env={MARK: mark})})
    running = subprocess.Popen(
        [sys.executable, "-m", "zarnic_lite_graphql", "--config", str(path), "-vv",
         "{ s_slow(seconds: 60) }"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        deadline = time.monotonic() + BOUND
        while not any(m.get("method") == "tools/call" for m in recorded(record)):
            assert time.monotonic() < deadline, "the call never reached the server"
            time.sleep(0.05)
        assert processes_marked(mark)  # seen while it runs
        os.killpg(running.pid, signum)  # SIGINT: what a terminal's Ctrl-C does
        _, stderr = running.communicate(timeout=BOUND)
    finally:
        if running.poll() is None:
            running.kill()
            running.wait(BOUND)
    assert not left_behind(mark)
    assert running.returncode == status, stderr
    assert "did not exit when its stdin closed; SIGTERM" in stderr
