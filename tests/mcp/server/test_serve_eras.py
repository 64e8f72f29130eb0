"""serve between the eras: the log level a client wants reaches a server of
the stateless revision (which has no logging/setLevel) whichever era the
client speaks, with the conformance fixture over HTTP behind, and with
its session to another instance through a shared store; and each
stateless request is served by the capabilities it declares, however many
run at once on one connection, when servers of a session behind ask their
client something (the scripted server). Every wait is bounded."""
import asyncio
import contextlib
import json

import httpx
import pytest

from zarnic_lite_graphql.mcp.client import McpHost
from zarnic_lite_graphql.mcp.server import McpServer
from zarnic_lite_graphql.mcp.server._forwarding import Forwarder
from zarnic_lite_graphql.mcp.server._http import HttpApp
from zarnic_lite_graphql.mcp.server._session_store import MemoryStore

from ..support import scripted
from ..support.serve_process import Served
from .test_serve_forwarding import WAIT, Client, fixture_listening

V = "2026-07-28"
LEVEL = "io.modelcontextprotocol/logLevel"


def meta(capabilities=None, level=None):
    out = {"io.modelcontextprotocol/protocolVersion": V,
           "io.modelcontextprotocol/clientCapabilities": capabilities or {},
           "io.modelcontextprotocol/clientInfo": {"name": "t", "version": "1"}}
    if level is not None:
        out[LEVEL] = level
    return out


@pytest.fixture(scope="module")
def fixture_url(mcp_peers):
    """The fixture over HTTP: the stateless revision to a client that speaks
    it, sessions to one that shakes hands."""
    with fixture_listening(mcp_peers) as url:
        yield url


@contextlib.asynccontextmanager
async def gateway(entry):
    forwarder = Forwarder()
    async with McpHost({"mcpServers": {"fx": entry}}, **forwarder.relays()) as host:
        await forwarder.start(host)
        client = Client()
        client.server = McpServer(host, client.write, forwarder=forwarder)
        try:
            yield client, host
        finally:
            await client.server.aclose()


async def shake_hands(client):
    await client.result("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                       "clientInfo": {"name": "test", "version": "1"}})
    client.send({"method": "notifications/initialized"})


CALLS = {"passed": {"name": "fx_test_tool_with_logging", "arguments": {}},
         "graphql": {"name": "graphql", "arguments": {"query": "{ fx_test_tool_with_logging }"}}}


@pytest.mark.parametrize("via", ["passed", "graphql"])
@pytest.mark.parametrize("era", ["session", "stateless"])
@pytest.mark.parametrize("level, lines", [(None, 0), ("info", 3), ("warning", 0)],
                         ids=["no level", "info", "warning"])
def test_a_log_level_reaches_a_stateless_server_from_either_era(fixture_url, era, via, level,
                                                                lines):
    """The fixture logs three lines at "info" only for a request whose
    `_meta` asks for them, at that level or below: a session's setLevel and
    a stateless request's own level both get there, through a passed tool
    and through graphql alike."""
    async def test():
        async with gateway({"type": "http", "url": fixture_url}) as (client, host):
            assert host.link("fx").session.modern
            params = dict(CALLS[via])
            if era == "session":
                await shake_hands(client)
                if level is not None:
                    assert await client.result("logging/setLevel", {"level": level}) == {}
            else:
                params["_meta"] = meta(level=level)
            result = await client.result("tools/call", params)
            assert result.get("isError") is not True, result
            logged = [note for note in client.notes if note["method"] == "notifications/message"]
            assert len(logged) == lines, client.notes
            assert all(note["params"]["level"] == "info" for note in logged)
    asyncio.run(asyncio.wait_for(test(), WAIT * 2))


def test_a_session_is_refused_a_level_that_is_none(fixture_url):
    async def test():
        async with gateway({"type": "http", "url": fixture_url}) as (client, _):
            await shake_hands(client)
            refused = await client.request("logging/setLevel", {"level": "loud"})
            assert refused["error"]["code"] == -32602 and "loud" in refused["error"]["message"]
    asyncio.run(asyncio.wait_for(test(), WAIT * 2))


ASK = {"arguments": {"elicit": "name?"}}  # the scripted server asks for roots, then a form


def test_a_stateless_request_beside_a_session_leaves_the_session_its_capabilities():
    """On a connection that shook hands offering elicitation, a stateless
    request that offers nothing is refused the server's questions, and the
    session's next call is still asked for the form."""
    async def test():
        async with gateway(scripted()) as (client, _):
            await client.result("initialize", {
                "protocolVersion": "2025-11-25", "capabilities": {"elicitation": {"form": {}}},
                "clientInfo": {"name": "test", "version": "1"}})
            client.send({"method": "notifications/initialized"})
            lacked = await client.result("tools/call", {"name": "fx_ask", **ASK, "_meta": meta()})
            assert lacked["resultType"] == "complete"
            assert lacked["structuredContent"]["form"]["code"] == -32601, lacked

            async def reply(message):
                assert message["method"] == "elicitation/create"
                client.send({"id": message["id"], "result": {"action": "decline"}})
            result = await client.result("tools/call", {"name": "fx_ask", **ASK}, on_message=reply)
            assert result["structuredContent"]["form"] == {"action": "decline"}
    asyncio.run(asyncio.wait_for(test(), WAIT * 2))


@pytest.mark.parametrize("first", ["offers", "lacks"])
def test_requests_in_flight_on_one_stdio_connection_each_have_their_own_capabilities(
        tmp_path, first):
    """Two stateless calls sent together on one connection, each to a server
    that asks its client for roots and then a form: the call that offers
    elicitation (and no roots) gets the form as an InputRequiredResult, and
    its answer completes the call; the one that offers nothing is refused
    both. Either may come first: neither takes the other's capabilities."""
    config = tmp_path / "serve.json"
    config.write_text(json.dumps({"mcpServers": {"a": scripted(), "b": scripted()}}))
    sent = {"offers": {"id": "offers", "method": "tools/call", "params": {
                "name": "a_ask", **ASK, "_meta": meta({"elicitation": {"form": {}}})}},
            "lacks": {"id": "lacks", "method": "tools/call", "params": {
                "name": "b_ask", **ASK, "_meta": meta()}}}
    with Served(config, tmp_path / "serve.log") as served:
        for name in (first, "lacks" if first == "offers" else "offers"):
            served.send(sent[name])
        answers = {}
        while len(answers) < 2:
            message = served.next()
            if message.get("id") in sent and "method" not in message:
                answers[message["id"]] = message["result"]
        asked = answers["offers"]
        assert asked["resultType"] == "input_required", asked
        [(key, question)] = asked["inputRequests"].items()
        assert question["method"] == "elicitation/create"
        lacked = answers["lacks"]
        assert lacked["resultType"] == "complete", lacked
        assert [lacked["structuredContent"][k]["code"] for k in ("roots", "form")] == [-32601] * 2
        retry = {**sent["offers"]["params"], "requestState": asked["requestState"],
                 "inputResponses": {key: {"action": "accept", "content": {"name": "ada"}}}}
        done = served.request("again", "tools/call", retry)["result"]
        assert done["resultType"] == "complete", done
        assert done["structuredContent"]["form"] == {"action": "accept", "content": {"name": "ada"}}
        assert done["structuredContent"]["roots"]["code"] == -32601


def test_a_sessions_log_level_goes_with_it_to_another_instance(fixture_url):
    """Two `serve --http` instances sharing a session store: the level set
    through one is asked for by the other, which carries the session on."""
    store = MemoryStore()

    def events(answer):
        if answer.headers["content-type"].startswith("application/json"):
            return [answer.json()]
        return [json.loads(line[5:]) for line in answer.text.splitlines()
                if line.startswith("data:") and line[5:].strip()]

    async def test():
        forwarder = Forwarder()
        async with McpHost({"mcpServers": {"fx": {"type": "http", "url": fixture_url}}},
                           **forwarder.relays()) as host:
            await forwarder.start(host)
            apps = [HttpApp(host, "127.0.0.1", forwarder, store=store) for _ in range(2)]
            a, b = [httpx.AsyncClient(transport=httpx.ASGITransport(app=app.app),
                                      base_url="http://127.0.0.1:9", timeout=WAIT,
                                      headers={"Accept": "application/json, text/event-stream"})
                    for app in apps]
            try:
                started = await a.post("/mcp", json={
                    "jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {
                        "protocolVersion": "2025-11-25", "capabilities": {},
                        "clientInfo": {"name": "t", "version": "1"}}})
                session = {"Mcp-Session-Id": started.headers["mcp-session-id"],
                           "MCP-Protocol-Version": "2025-11-25"}
                level = await a.post("/mcp", headers=session, json={
                    "jsonrpc": "2.0", "id": 1, "method": "logging/setLevel",
                    "params": {"level": "info"}})
                assert level.json()["result"] == {}
                called = await b.post("/mcp", headers=session, json={
                    "jsonrpc": "2.0", "id": 2, "method": "tools/call",
                    "params": {"name": "fx_test_tool_with_logging", "arguments": {}}})
                sent = events(called)
                assert [m.get("method") for m in sent[:-1]] == ["notifications/message"] * 3, sent
                assert sent[-1]["id"] == 2 and "result" in sent[-1]
            finally:
                for client in (a, b):
                    await client.aclose()
                for app in apps:
                    await app.aclose()
    asyncio.run(asyncio.wait_for(test(), WAIT * 2))
