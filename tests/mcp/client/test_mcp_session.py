"""The session over an in-memory transport: what any transport relies on it
for (expired sessions, lost connections, responses out of order)."""
import asyncio

import pytest

from zarnic_lite_graphql.mcp.client._session import ConnectionLost, McpError, Session
from zarnic_lite_graphql.mcp.client._stateless import ttl_seconds
from zarnic_lite_graphql.mcp.client import SessionExpired

from ..support import run


class MemoryTransport:
    """Answers like a server would; `expire` makes the next sends of these
    methods fail as an HTTP transport does when the server forgot us."""

    server = "mem"
    answers_every_request = False

    def __init__(self):
        self.sent = []
        self.expire = set()
        self.hold = {}  # method -> event to wait for before answering

    async def open(self, on_message, on_lost):
        self.on_message, self.on_lost = on_message, on_lost

    async def send(self, message):
        self.sent.append(message)
        method = message.get("method")
        if method in self.expire:
            self.expire.discard(method)
            raise SessionExpired("MCP server 'mem': HTTP 404, the session is unknown")
        if "id" not in message or "method" not in message:
            return
        asyncio.get_running_loop().create_task(self.answer(message))

    async def answer(self, message):
        method = message["method"]
        if method in self.hold:
            await self.hold[method].wait()
        if method == "initialize":
            result = {"protocolVersion": "2025-06-18", "capabilities": {},
                      "serverInfo": {"name": "mem", "version": "1"}}
        elif method == "fail":
            self.on_message({"jsonrpc": "2.0", "id": message["id"],
                             "error": {"code": -32602, "message": "bad params"}})
            return
        else:
            result = {"echo": message.get("params")}
        self.on_message({"jsonrpc": "2.0", "id": message["id"], "result": result})

    async def close(self):
        pass


def methods(transport):
    return [message.get("method") for message in transport.sent]


def test_an_expired_session_initializes_once_and_resends():
    async def main():
        transport = MemoryTransport()
        session = Session(transport, client_name="t", client_version="1")
        await session.start(5)
        transport.expire = {"a", "b"}
        results = await asyncio.gather(session.request("a", {"n": 1}), session.request("b", {"n": 2}))
        return results, methods(transport), session.protocol_version
    results, sent, version = run(main(), 10)
    assert results == [{"echo": {"n": 1}}, {"echo": {"n": 2}}]
    # Both found the session expired; one handshake serves both resends.
    assert sent[:2] == ["initialize", "notifications/initialized"]
    assert sorted(sent[2:]) == sorted(["a", "b", "initialize", "notifications/initialized",
                                       "a", "b"])
    assert version == "2025-06-18"


def test_out_of_order_answers_errors_and_a_lost_connection():
    async def main():
        transport = MemoryTransport()
        session = Session(transport, client_name="t", client_version="1")
        await session.start(5)
        transport.hold["slow"] = asyncio.Event()
        slow = asyncio.ensure_future(session.request("slow"))
        assert await session.request("quick", {"q": 1}) == {"echo": {"q": 1}}
        with pytest.raises(McpError) as refused:
            await session.request("fail")
        waiting = asyncio.ensure_future(session.request("never"))
        transport.hold["never"] = asyncio.Event()
        await asyncio.sleep(0)
        transport.hold["slow"].set()
        assert await slow == {"echo": None}
        transport.on_lost(ConnectionLost("MCP server 'mem': the stream broke"))
        with pytest.raises(ConnectionLost, match="the stream broke"):
            await waiting
        with pytest.raises(ConnectionLost, match="the stream broke"):
            await session.request("after")
        return refused.value
    refused = run(main(), 10)
    assert (refused.code, refused.message) == (-32602, "bad params")
    assert str(refused) == "MCP server 'mem' refused fail: bad params (code -32602)"


@pytest.mark.parametrize("notification", [
    {"method": "notifications/progress", "params": {"progressToken": [1], "progress": 1}},
    {"method": "notifications/progress", "params": {"progressToken": {}, "progress": 1}},
    {"method": "notifications/cancelled", "params": {"requestId": [1]}},
])
def test_a_notification_with_an_unhashable_token_or_id_is_dropped(notification):
    # Over HTTP a message that raises here fails the call whose stream carried it.
    async def main():
        transport = MemoryTransport()
        session = Session(transport, client_name="t", client_version="1")
        await session.start(5)
        transport.on_message({"jsonrpc": "2.0", **notification})
        return await session.request("a", {"n": 1}, timeout=5)
    assert run(main(), 10) == {"echo": {"n": 1}}


@pytest.mark.parametrize("ttl, seconds", [(1500, 1.5), (0, 0.0), (-5, 0.0), ("9", 0.0),
                                          (True, 0.0), (10 ** 400, float("inf"))],
                         ids=["ms", "zero", "negative", "text", "boolean", "beyond-a-float"])
def test_a_listings_freshness_is_read_from_any_ttl_a_server_sends(ttl, seconds):
    assert ttl_seconds({"ttlMs": ttl}) == seconds
