"""`serve --http`: the MCP server on Streamable HTTP. Sessions, headers and
the answers' shapes in process over the stand-in host; the official SDK
client end to end over the reference servers. Every wait is bounded."""
import asyncio
import json
import os
import socket
import subprocess
import time

import httpx
import pytest

from ..support.serve_process import WAIT, child_env, serve_command
from ..support.serve_standin import StandInHost
from ..support import SESSION_MARK
from ..support.processes import left_behind, processes_marked
from zarnic_lite_graphql.mcp.server._http import HttpApp
from zarnic_lite_graphql.mcp.server._session_store import MemoryStore

INITIALIZE = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
              "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                         "clientInfo": {"name": "t", "version": "1"}}}
ACCEPT = {"Accept": "application/json, text/event-stream"}


def run(test, store=None):
    async def main():
        async with StandInHost() as host:
            app = HttpApp(host, "127.0.0.1", store=store)
            transport = httpx.ASGITransport(app=app.app)
            async with httpx.AsyncClient(transport=transport, base_url="http://127.0.0.1:9",
                                         headers=ACCEPT) as client:
                try:
                    await test(client, host)
                finally:
                    await app.aclose()
    asyncio.run(asyncio.wait_for(main(), WAIT))


async def start_session(client):
    answer = await client.post("/mcp", json=INITIALIZE)
    assert answer.status_code == 200
    assert answer.json()["result"]["protocolVersion"] == "2025-11-25"
    session = answer.headers["mcp-session-id"]
    done = await client.post("/mcp", json={"jsonrpc": "2.0", "method": "notifications/initialized"},
                             headers={"Mcp-Session-Id": session})
    assert done.status_code == 202 and done.content == b""
    return {"Mcp-Session-Id": session, "MCP-Protocol-Version": "2025-11-25"}


def test_a_session_runs_graphql_and_ends_with_delete():
    async def test(client, host):
        session = await start_session(client)
        answer = await client.post("/mcp", headers=session, json={
            "jsonrpc": "2.0", "id": 1, "method": "tools/call",
            "params": {"name": "graphql", "arguments": {
                "query": "query($t: String) { alpha_echo(text: $t) beta_add(a: 1, b: 2) }",
                "variables": {"t": "hi"}}}})
        assert answer.status_code == 200
        assert answer.headers["content-type"] == "application/json"
        result = answer.json()["result"]
        assert result["structuredContent"]["data"] == {"alpha_echo": {"echo": "hi"}, "beta_add": 3}
        assert (await client.delete("/mcp", headers=session)).status_code == 200
        gone = await client.post("/mcp", headers=session,
                                 json={"jsonrpc": "2.0", "id": 2, "method": "ping"})
        assert gone.status_code == 404
    run(test)


class SlowTouchStore(MemoryStore):
    """Every request renews its session's record, and the renewal yields,
    as a shared store's does."""

    def __init__(self):
        super().__init__(ttl=0.0)

    async def touch(self, session_id):
        await asyncio.sleep(0)
        await super().touch(session_id)


def test_deletes_of_one_session_at_once_end_it_once():
    async def test(client, host):
        session = await start_session(client)
        answers = await asyncio.gather(*(client.delete("/mcp", headers=session) for _ in range(3)))
        assert sorted(a.status_code for a in answers) == [200, 404, 404]
        assert (await client.post("/mcp", headers=session, json={
            "jsonrpc": "2.0", "id": 2, "method": "ping"})).status_code == 404
    run(test, SlowTouchStore())


def test_a_cancelled_request_is_answered_without_a_body():
    async def test(client, host):
        session = await start_session(client)
        slow = asyncio.ensure_future(client.post("/mcp", headers=session, json={
            "jsonrpc": "2.0", "id": "slow", "method": "tools/call",
            "params": {"name": "graphql", "arguments": {"query": "{ alpha_slow }"}}}))
        await asyncio.wait_for(host.slow.entered.wait(), WAIT)
        ping = await client.post("/mcp", headers=session,
                                 json={"jsonrpc": "2.0", "id": 1, "method": "ping"})
        assert ping.json() == {"jsonrpc": "2.0", "id": 1, "result": {}}
        await client.post("/mcp", headers=session, json={
            "jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": "slow"}})
        answer = await asyncio.wait_for(slow, WAIT)
        assert answer.status_code == 204 and answer.content == b""
        assert host.slow.cancelled == 1
    run(test)


@pytest.mark.parametrize("headers, body, status, message", [
    ({}, {"jsonrpc": "2.0", "id": 1, "method": "ping"}, 400, "Bad Request: no Mcp-Session-Id"),
    ({"Mcp-Session-Id": "nope"}, {"jsonrpc": "2.0", "id": 1, "method": "ping"}, 404, "Not Found"),
    ({"Origin": "http://evil.example"}, INITIALIZE, 403, "Forbidden"),
    ({"Origin": "http://[::1"}, INITIALIZE, 403, "Forbidden"),
    ({"MCP-Protocol-Version": "1999-01-01"}, INITIALIZE, 400, "Unsupported protocol version"),
    ({}, "{not json", 400, "Parse error"),
    ({}, {**INITIALIZE, "id": [0]}, 400, "Invalid Request: an id is a string or an integer"),
    ({}, {"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {}}, 200,
     'Invalid params: "protocolVersion"'),
])
def test_refusals(headers, body, status, message):
    async def test(client, host):
        content = body if isinstance(body, str) else json.dumps(body)
        answer = await client.post("/mcp", headers=headers, content=content)
        assert answer.status_code == status
        assert answer.json()["error"]["message"].startswith(message)
        assert "mcp-session-id" not in answer.headers  # nothing was started
    run(test)


def test_a_local_origin_is_accepted():
    async def test(client, host):
        answer = await client.post("/mcp", json=INITIALIZE,
                                   headers={"Origin": "http://localhost:6274"})
        assert answer.status_code == 200
    run(test)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_the_sdk_client_over_http(mcp_peers, write_config, everything_server, memory_server,
                                  tmp_path, no_children_left):
    config = write_config({"everything": everything_server, "memory": memory_server})
    port = free_port()
    with open(tmp_path / "serve.log", "w+b") as log:
        served = subprocess.Popen([*serve_command(config), "--http", str(port)], stdin=subprocess.DEVNULL,
                                  stdout=log, stderr=log, env=child_env())
        try:
            deadline = time.monotonic() + WAIT
            while True:
                assert served.poll() is None, log.seek(0) or log.read().decode()
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    assert time.monotonic() < deadline, "serve --http never listened"
                    time.sleep(0.05)
            plan = json.dumps({"calls": [{"name": "graphql", "arguments": {
                "query": 'query($m: String) { a: everything_echo(message: $m) '
                         'b: everything_echo(message: "2") g: memory_read_graph }',
                "variables": {"m": "one"}}}]})
            script = os.path.join(os.path.dirname(__file__), os.pardir, "support", "sdk_client.mjs")
            done = subprocess.run(["node", script, str(mcp_peers), plan,
                                   f"http://127.0.0.1:{port}/mcp"],
                                  capture_output=True, text=True, timeout=WAIT, env=child_env())
            assert done.returncode == 0, done.stderr[-3000:]
            got = json.loads(done.stdout)
            names = [tool["name"] for tool in got["tools"]]
            assert names[:2] == ["graphql", "graphql_schema"] and "memory_read_graph" in names
            [result] = got["results"]
            assert result["structuredContent"] == {
                "data": {"a": "Echo: one", "b": "Echo: 2", "g": {"entities": [], "relations": []}},
                "errors": []}
            assert processes_marked(SESSION_MARK)  # the servers behind it run
            served.terminate()
            assert served.wait(WAIT) == 0
            left = left_behind(SESSION_MARK)
            assert not left, f"left behind: {left}"
        finally:
            if served.poll() is None:
                served.kill()
                served.wait(WAIT)


def test_past_the_most_sessions_the_one_unused_longest_ends(monkeypatch):
    monkeypatch.setattr("zarnic_lite_graphql.mcp.server._http.MAX_SESSIONS", 2)

    async def test(client, host):
        first, second = await start_session(client), await start_session(client)
        ping = {"jsonrpc": "2.0", "id": 1, "method": "ping"}
        assert (await client.post("/mcp", headers=first, json=ping)).status_code == 200
        third = await start_session(client)  # "second" is now the one unused longest
        assert (await client.post("/mcp", headers=second, json=ping)).status_code == 404
        for alive in (first, third):
            assert (await client.post("/mcp", headers=alive, json=ping)).status_code == 200
    run(test)
