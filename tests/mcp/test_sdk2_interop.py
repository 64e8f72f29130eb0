"""Interop with the official SDK's 2.x line (the packages pinned in
tools/mcp-peers): our client against its server in each era, and against
one that speaks only one of them; its client against `serve` over stdio and
HTTP in each era. Every wait is bounded."""
import json
import os
import subprocess

import pytest

from .support import field_values, scripted
from .support.serve_process import WAIT, child_env, serve_command
from .server.test_serve_stateless import free_port, wait_ready
from zarnic_lite_graphql.mcp.client import McpHost, ServerStartError
from .support import run

SUPPORT = os.path.join(os.path.dirname(__file__), "support")
MODERN, LEGACY = "2026-07-28", "2025-11-25"


def sdk2_server(peers, *flags, protocol="auto"):
    return {"command": "node", "args": [os.path.join(SUPPORT, "sdk2_server.mjs"), str(peers),
                                        *flags], "protocol": protocol}


@pytest.mark.parametrize("flags, protocol, version", [
    ((), "auto", MODERN),
    (("--modern-only",), "auto", MODERN),
    (("--legacy-only",), "auto", LEGACY),
    ((), "legacy", LEGACY),
    (("--modern-only",), "modern", MODERN),
], ids=["dual-era", "modern only", "legacy only", "forced legacy", "forced modern"])
def test_our_client_against_the_sdk2_server(mcp_peers, flags, protocol, version):
    async def main():
        config = {"mcpServers": {"s": sdk2_server(mcp_peers, *flags, protocol=protocol)}}
        async with McpHost(config) as host:
            assert [s.protocol_version for s in host.servers()] == [version]
            values = field_values(await host.execute('{ s_echo(message: "hi") s_add(a: 1, b: 2) }'))
            assert values == {"s_echo": "hi", "s_add": {"sum": 3}}
    run(main())


def test_a_modern_client_refuses_a_legacy_only_server_clearly(mcp_peers):
    async def main():
        config = {"mcpServers": {"s": sdk2_server(mcp_peers, "--legacy-only", protocol="modern")}}
        with pytest.raises(ServerStartError, match="MCP server 's' did not start: .*server/discover"):
            async with McpHost(config, start_timeout=10):
                pass
    run(main())


@pytest.fixture
def inner(tmp_path):
    path = tmp_path / "inner.json"
    path.write_text(json.dumps({"mcpServers": {"s": scripted()}}))
    return path


def sdk2_client(peers, mode, target):
    done = subprocess.run(["node", os.path.join(SUPPORT, "sdk2_client.mjs"), str(peers), mode,
                           '{ s_echo(message: "hi") }', *target],
                          capture_output=True, text=True, timeout=WAIT * 2, env=child_env())
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("mode, version", [("legacy", LEGACY), ("auto", MODERN),
                                           ("modern", MODERN)])
@pytest.mark.parametrize("wire", ["stdio", "http"])
def test_the_sdk2_client_against_serve(mcp_peers, inner, wire, mode, version):
    if wire == "stdio":
        got = sdk2_client(mcp_peers, mode, serve_command(inner))
    else:
        port = free_port()
        process = subprocess.Popen([*serve_command(inner), "--http", str(port)], env=child_env(),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_ready(port, process)
            got = sdk2_client(mcp_peers, mode, [f"http://127.0.0.1:{port}/mcp"])
        finally:
            process.terminate()
            process.wait(WAIT)
    assert got["version"] == version
    assert got["tools"][:2] == ["graphql", "graphql_schema"] and "s_echo" in got["tools"]
    assert got["result"]["structuredContent"] == {"data": {"s_echo": "hi"}, "errors": []}
