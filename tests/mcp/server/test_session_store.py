"""Handshake sessions of `serve --http` in a session store: two endpoints in
process over the stand-in host, sharing a real redis-server or not. Every
wait is bounded."""
import asyncio

import httpx
import pytest

from ..support.serve_process import WAIT
from ..support.serve_standin import StandInHost
from ..support.services import redis_server
from zarnic_lite_graphql.mcp.server._http import HttpApp
from zarnic_lite_graphql.mcp.server._session_store import MemoryStore, open_store

INITIALIZE = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
              "params": {"protocolVersion": "2025-11-25",
                         "capabilities": {"elicitation": {"form": {}}},
                         "clientInfo": {"name": "t", "version": "1"}}}
ACCEPT = {"Accept": "application/json, text/event-stream"}
LIST = {"jsonrpc": "2.0", "id": 1, "method": "tools/list"}


def run_pair(stores, test):
    """Runs test(a, b) with two endpoints, each with its store."""
    async def main():
        async with StandInHost() as host:
            apps = [HttpApp(host, "127.0.0.1", store=store()) for store in stores]
            clients = [httpx.AsyncClient(transport=httpx.ASGITransport(app=app.app),
                                         base_url="http://127.0.0.1:9", headers=ACCEPT)
                       for app in apps]
            try:
                await test(*clients)
            finally:
                for client in clients:
                    await client.aclose()
                for app in apps:
                    await app.aclose()
    asyncio.run(asyncio.wait_for(main(), WAIT))


async def start(client):
    answer = await client.post("/mcp", json=INITIALIZE)
    assert answer.status_code == 200
    return {"Mcp-Session-Id": answer.headers["mcp-session-id"],
            "MCP-Protocol-Version": "2025-11-25"}


def test_a_shared_store_carries_a_session_to_another_instance(tmp_path):
    with redis_server(tmp_path) as url:
        async def test(a, b):
            session = await start(a)
            listed = await b.post("/mcp", headers=session, json=LIST)
            assert listed.status_code == 200
            assert [t["name"] for t in listed.json()["result"]["tools"]][:1] == ["graphql"]
            # Ended before another instance saw it, it is gone there too.
            fresh = await start(a)
            await a.delete("/mcp", headers=fresh)
            assert (await b.post("/mcp", headers=fresh, json=LIST)).status_code == 404
        run_pair([lambda: open_store(url)] * 2, test)


def test_in_memory_another_instance_does_not_know_the_session():
    async def test(a, b):
        session = await start(a)
        assert (await a.post("/mcp", headers=session, json=LIST)).status_code == 200
        refused = await b.post("/mcp", headers=session, json=LIST)
        assert refused.status_code == 404
        assert refused.json()["error"]["message"] == "Not Found: no such session"
    run_pair([MemoryStore, MemoryStore], test)


def test_an_unreachable_store_is_named_and_the_session_still_serves_here(tmp_path):
    with redis_server(tmp_path) as url:
        dead = url.rsplit(":", 1)[0] + ":1/0"  # nothing listens on port 1

        async def test(a, b):
            session = await start(a)  # the record cannot be kept; served here alone
            assert (await a.post("/mcp", headers=session, json=LIST)).status_code == 200
            refused = await b.post("/mcp", headers=session, json=LIST)
            assert refused.status_code == 503
            assert "session store at redis://127.0.0.1:1 is unreachable" in (
                refused.json()["error"]["message"])
        run_pair([lambda: open_store(dead)] * 2, test)


@pytest.mark.parametrize("spec, error", [
    ("postgres://x", "the session store is \"memory\" or a redis:// URL"),
])
def test_a_store_that_is_not_known_is_refused(spec, error):
    with pytest.raises(ValueError, match=error):
        open_store(spec)
