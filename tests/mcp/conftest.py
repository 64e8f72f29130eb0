"""Fixtures for tests against real MCP servers.

The reference servers are installed outside the checkout (tools/dev puts them
where ZARNIC_MCP_PEERS points). Without them these tests skip, except in CI,
where a missing peer is a failure.
"""
import json
import os
import pathlib
import shutil
import time

import pytest

from .support import SESSION_MARK, child_processes, marked
from .support.processes import left_behind, new_mark, processes_marked

PACKAGES = "node_modules/@modelcontextprotocol"


def _peers_folder():
    folder = os.environ.get("ZARNIC_MCP_PEERS")
    missing = None
    if not folder:
        missing = "ZARNIC_MCP_PEERS is not set"
    elif not (pathlib.Path(folder) / PACKAGES).is_dir():
        missing = f"no MCP peers installed in {folder}"
    elif shutil.which("node") is None:
        missing = "node is not installed"
    if missing:
        if os.environ.get("CI") == "true":
            pytest.fail(f"{missing}; CI needs them")
        pytest.skip(missing)
    return pathlib.Path(folder)


@pytest.fixture(scope="session")
def mcp_peers():
    """The folder holding the npm reference servers and official clients."""
    return _peers_folder()


def _entry(peers, package):
    return str(peers / PACKAGES / package / "dist" / "index.js")


@pytest.fixture(scope="session")
def everything_server(mcp_peers):
    """The config entry of the reference server that has a bit of everything."""
    return marked({"command": "node", "args": [_entry(mcp_peers, "server-everything"), "stdio"]})


@pytest.fixture
def memory_server(mcp_peers, tmp_path):
    """The reference knowledge-graph server, keeping its graph in a temp file."""
    return marked({"command": "node", "args": [_entry(mcp_peers, "server-memory")],
                   "env": {"MEMORY_FILE_PATH": str(tmp_path / "memory.jsonl")}})


@pytest.fixture
def filesystem_root(tmp_path):
    root = tmp_path / "files"
    root.mkdir()
    return root


@pytest.fixture
def filesystem_server(mcp_peers, filesystem_root):
    """The reference file server, allowed only into a temp directory."""
    return marked({"command": "node",
                   "args": [_entry(mcp_peers, "server-filesystem"), str(filesystem_root)]})


@pytest.fixture
def write_config(tmp_path):
    """Writes {"mcpServers": servers} to a file and returns its path."""
    def write(servers, name="mcp.json"):
        path = tmp_path / name
        path.write_text(json.dumps({"mcpServers": servers}))
        return path
    return write


@pytest.fixture
def server_mark():
    """A mark for the servers of one test (see support/processes.py): what
    still carries it when the test ends, however it ends, is killed."""
    mark = new_mark()
    yield mark
    left_behind(mark, bound=0)


@pytest.fixture
def no_children_left():
    """Fails the test if it leaves processes behind: children of this
    process (running or zombie), or servers with the session's mark
    (wherever they went: a server's own children, or servers of a command
    the test ran, outlive their parent).

    The host reaps its servers before its shutdown returns, so nothing should
    be left at all; the short bounded wait only covers processes that another
    part of the test harness is itself still reaping."""
    before = set(child_processes())
    marked_before = set(processes_marked(SESSION_MARK))  # a module's shared server
    yield
    deadline = time.monotonic() + 5.0
    while True:
        left = {pid: info for pid, info in child_processes().items() if pid not in before}
        if not left or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert not left, f"child processes left behind: {left}"
    marked_left = left_behind(SESSION_MARK, before=marked_before)
    assert not marked_left, f"servers left behind: {marked_left}"


@pytest.fixture
def http_everything(mcp_peers, tmp_path):
    """server-everything over Streamable HTTP on 127.0.0.1 and a free port;
    the test may stop and start it again (same port)."""
    from .support.http_support import EverythingOverHttp

    pytest.importorskip("httpx", reason="servers over HTTP need httpx (the 'http' extra)")
    server = EverythingOverHttp(mcp_peers, tmp_path)
    server.start()
    yield server
    server.stop()
