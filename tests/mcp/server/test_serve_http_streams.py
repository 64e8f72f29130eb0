"""`serve --http`'s event streams with servers passed through: a request
whose server sends progress first is answered with an event stream that
opens with a priming event, and a client cut off mid-call resumes it with
Last-Event-ID. In process, over uvicorn on a free port; every wait bounded."""
import asyncio
import contextlib
import json
import socket

import httpx
import pytest
import uvicorn

from zarnic_lite_graphql.mcp.client import McpHost
from zarnic_lite_graphql.mcp.server._forwarding import Forwarder
from zarnic_lite_graphql.mcp.server._http import HttpApp

from .test_serve_forwarding import FIXTURE

WAIT = 20
ACCEPT = {"Accept": "application/json, text/event-stream"}


@contextlib.asynccontextmanager
async def http_gateway(peers):
    servers = {"fx": {"command": "node", "args": [str(FIXTURE)],
                      "env": {"ZARNIC_MCP_PEERS": str(peers)}, "prefix": "",
                      "protocol": "legacy"}}
    forwarder = Forwarder()
    async with McpHost({"mcpServers": servers}, **forwarder.relays()) as host:
        await forwarder.start(host)
        app = HttpApp(host, "127.0.0.1", forwarder)
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        port = listener.getsockname()[1]
        server = uvicorn.Server(uvicorn.Config(app.app, log_level="warning", lifespan="off"))
        serving = asyncio.ensure_future(server.serve(sockets=[listener]))
        try:
            async with asyncio.timeout(WAIT):
                while not server.started:
                    await asyncio.sleep(0.01)
            async with httpx.AsyncClient(base_url=f"http://127.0.0.1:{port}", headers=ACCEPT,
                                         timeout=WAIT) as client:
                answer = await client.post("/mcp", json={
                    "jsonrpc": "2.0", "id": 0, "method": "initialize",
                    "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                               "clientInfo": {"name": "t", "version": "1"}}})
                client.headers["Mcp-Session-Id"] = answer.headers["mcp-session-id"]
                yield client
        finally:
            app.end_streams()
            server.should_exit = True
            await asyncio.wait_for(serving, WAIT)
            await app.aclose()
            listener.close()


async def events(response, limit=None):
    """The events of an SSE response as dicts (id, retry, data), up to `limit`."""
    found, event = [], {}
    async for line in response.aiter_lines():
        if not line:
            if event:
                found.append(event)
                event = {}
                if limit is not None and len(found) == limit:
                    break
            continue
        name, _, value = line.partition(":")
        if name:
            event[name] = value.removeprefix(" ")
    return found


def run(test):
    asyncio.run(asyncio.wait_for(test(), WAIT * 3))


PROGRESS_CALL = {"jsonrpc": "2.0", "id": 5, "method": "tools/call",
                 "params": {"name": "test_tool_with_progress", "arguments": {},
                            "_meta": {"progressToken": 1}}}


def test_a_call_with_progress_is_answered_with_a_primed_event_stream(mcp_peers):
    async def test():
        async with http_gateway(mcp_peers) as client:
            async with client.stream("POST", "/mcp", json=PROGRESS_CALL) as response:
                assert response.headers["content-type"].startswith("text/event-stream")
                got = await events(response)
            priming, *messages = got
            assert priming["retry"] == "1000" and priming["id"] and priming.get("data") == ""
            decoded = [json.loads(event["data"]) for event in messages]
            assert [m["params"]["progress"] for m in decoded[:-1]] == [0, 50, 100]
            assert decoded[-1]["id"] == 5 and "result" in decoded[-1]
            assert len({event["id"] for event in got}) == len(got)
            # A later GET from the second progress event replays what followed.
            async with client.stream("GET", "/mcp",
                                     headers={"Last-Event-ID": messages[1]["id"]}) as again:
                replayed = [json.loads(e["data"]) for e in await events(again) if e.get("data")]
            assert replayed == decoded[2:]
            ping = await client.post("/mcp", json={"jsonrpc": "2.0", "id": 6, "method": "ping"})
            assert ping.headers["content-type"] == "application/json"  # nothing came first
    run(test)


def test_a_client_cut_off_mid_call_resumes_with_last_event_id(mcp_peers):
    async def test():
        async with http_gateway(mcp_peers) as client:
            async with client.stream("POST", "/mcp", json=PROGRESS_CALL) as response:
                [priming] = await events(response, limit=1)  # then the connection closes
            async with client.stream("GET", "/mcp",
                                     headers={"Last-Event-ID": priming["id"]}) as resumed:
                got = [json.loads(e["data"]) for e in await events(resumed) if e.get("data")]
            assert [m["params"]["progress"] for m in got[:-1]] == [0, 50, 100]
            assert got[-1]["id"] == 5 and "Tool with progress completed" in json.dumps(got[-1])
    run(test)


@pytest.mark.parametrize("last", ["nonsense", "r999-1"])
def test_an_unknown_last_event_id_opens_a_fresh_stream(mcp_peers, last):
    async def test():
        async with http_gateway(mcp_peers) as client:
            async with client.stream("GET", "/mcp", headers={"Last-Event-ID": last}) as stream:
                assert stream.status_code == 200
                [priming] = await events(stream, limit=1)
                assert priming["id"].startswith("g-")
    run(test)
