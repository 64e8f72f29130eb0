"""serve's pass-through, in process over a real McpHost with real servers
behind it (the conformance fixture and the npm reference servers): names,
schemas and results verbatim, resources, prompts and completions of two
servers side by side, progress and logs on the call's own stream, the
servers' requests relayed to the client and their faults. Every wait is
bounded."""
import asyncio
import contextlib
import json
import os
import pathlib
import re
import subprocess
import tempfile
import time

import pytest

from zarnic_lite_graphql.mcp.client import ConfigError, FieldCollisionError, McpHost
from zarnic_lite_graphql.mcp.client._config import load_config
from zarnic_lite_graphql.mcp.server import McpServer
from zarnic_lite_graphql.mcp.server._forwarding import Forwarder
from zarnic_lite_graphql.mcp.server._http import HttpApp

from ..support import scripted
from ..support.serve_process import SERVE, Served, child_env
from ..support.services import end

WAIT = 20  # seconds; only reached when something hangs
FIXTURE = pathlib.Path(__file__).resolve().parents[2] / "conformance" / "fixture_server.mjs"


@pytest.fixture
def fixture_server(mcp_peers):
    """The conformance fixture on stdio, spoken to in the handshake's
    session: its requests of the client and its logs are the session's."""
    return {"command": "node", "args": [str(FIXTURE)], "env": {"ZARNIC_MCP_PEERS": str(mcp_peers)},
            "protocol": "legacy"}


@contextlib.contextmanager
def fixture_listening(mcp_peers):
    """Runs the conformance fixture over HTTP on a port the system picks;
    yields its URL."""
    with tempfile.TemporaryDirectory(prefix="zarnic-fixture-") as folder:
        log = pathlib.Path(folder) / "fixture.log"
        with open(log, "wb") as sink:
            process = subprocess.Popen(["node", str(FIXTURE), "--port", "0"],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=sink,
                                       env=dict(os.environ, ZARNIC_MCP_PEERS=str(mcp_peers)))
        try:
            deadline = time.monotonic() + WAIT
            while not (found := re.search(r"listening on (http://\S+)", log.read_text())):
                assert process.poll() is None and time.monotonic() < deadline, log.read_text()
                time.sleep(0.02)
            yield found.group(1)
        finally:
            end(process)


@pytest.fixture
def fixture_over_http(mcp_peers):
    """The conformance fixture on a port of its own; it refuses a stateless
    request whose routing headers do not say what its body says."""
    with fixture_listening(mcp_peers) as url:
        yield url


STATELESS_META = {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
                  "io.modelcontextprotocol/clientCapabilities": {},
                  "io.modelcontextprotocol/clientInfo": {"name": "test", "version": "1"}}


class Client:
    """The downstream client's end of an in-process gateway session."""

    def __init__(self):
        self.inbox = asyncio.Queue()
        self.notes = []  # notifications no request asked to see
        self.server = None
        self._ids = iter(range(1, 1_000_000))

    def write(self, line, request_id=None):
        self.inbox.put_nowait(json.loads(line))

    async def next(self):
        return await asyncio.wait_for(self.inbox.get(), WAIT)

    def send(self, message):
        self.server.receive(json.dumps({"jsonrpc": "2.0", **message}))

    async def request(self, method, params=None, *, on_message=None):
        """Sends a request and returns its response; what comes before it
        goes to on_message (a server's request or notification)."""
        request_id = next(self._ids)
        self.send({"id": request_id, "method": method, **({"params": params} if params else {})})
        while True:
            message = await self.next()
            if message.get("id") == request_id and "method" not in message:
                return message
            if on_message is not None:
                await on_message(message)
            else:
                assert "id" not in message, f"unexpected {message}"
                self.notes.append(message)

    async def result(self, method, params=None, **options):
        answer = await self.request(method, params, **options)
        assert "result" in answer, answer
        return answer["result"]


@contextlib.asynccontextmanager
async def gateway(servers, *, expose="all", capabilities=None, clients=1, handshake=True):
    """Clients of an in-process gateway; with handshake=False they only
    send requests of the stateless revision."""
    forwarder = Forwarder(expose)
    async with McpHost({"mcpServers": servers}, **forwarder.relays()) as host:
        await forwarder.start(host)
        made = []
        try:
            for _ in range(clients):
                client = Client()
                client.server = McpServer(host, client.write, forwarder=forwarder)
                made.append(client)
                if not handshake:
                    continue
                await client.result("initialize", {
                    "protocolVersion": "2025-11-25", "capabilities": capabilities or {},
                    "clientInfo": {"name": "test", "version": "1"}})
                client.send({"method": "notifications/initialized"})
            yield made[0] if clients == 1 else made, host
        finally:
            for client in made:
                await client.server.aclose()


def run(test):
    asyncio.run(asyncio.wait_for(test(), WAIT * 4))


async def all_pages(client, method, key):
    items, cursor = [], None
    for _ in range(50):
        result = await client.result(method, {"cursor": cursor} if cursor else None)
        items += result[key]
        cursor = result.get("nextCursor")
        if cursor is None:
            return items
    raise AssertionError("the cursors never end")


def test_tools_go_through_by_prefixed_name_with_schemas_and_results_verbatim(fixture_server):
    async def test():
        async with gateway({"fx": fixture_server}) as (client, host):
            listed = {tool["name"]: tool for tool in (await client.result("tools/list"))["tools"]}
            [direct] = [t for t in host.link("fx").tools if t["name"] == "json_schema_2020_12_tool"]
            assert listed["fx_json_schema_2020_12_tool"] == {**direct,
                                                             "name": "fx_json_schema_2020_12_tool"}
            assert "$defs" in direct["inputSchema"]
            mixed = await client.result("tools/call", {"name": "fx_test_multiple_content_types",
                                                       "arguments": {}})
            assert [item["type"] for item in mixed["content"]] == ["text", "image", "resource"]
            failed = await client.result("tools/call", {"name": "fx_test_error_handling"})
            assert failed["isError"] is True
            unknown = await client.request("resources/read", {"uri": "test://nowhere"})
            assert unknown["error"]["code"] == -32602
            assert unknown["error"]["data"] == {"uri": "test://nowhere"}
    run(test)


@pytest.mark.parametrize("entry, expose, names", [
    ({}, "all", {"s_test_simple_text"}),
    ({"prefix": ""}, "all", {"test_simple_text"}),
    ({"prefix": "x"}, "tools", {"x_test_simple_text"}),
    ({}, "graphql", set()),
    ({"expose": "tools"}, "graphql", {"s_test_simple_text"}),
])
def test_expose_and_prefix_choose_what_goes_through(fixture_server, entry, expose, names):
    async def test():
        async with gateway({"s": {**fixture_server, **entry}}, expose=expose) as (client, _):
            init = await client.result("initialize", {
                "protocolVersion": "2025-11-25", "capabilities": {},
                "clientInfo": {"name": "again", "version": "1"}})
            listed = {tool["name"] for tool in (await client.result("tools/list"))["tools"]}
            assert listed - {"graphql", "graphql_schema"} >= names
            assert bool(names) == bool(listed - {"graphql", "graphql_schema"})
            assert ("prompts" in init["capabilities"]) == (expose == "all" and "expose" not in entry)
            assert "fronts" in init["instructions"] and "- s (" in init["instructions"]
    run(test)


@pytest.mark.parametrize("entry, message", [
    ({"expose": "some"}, "\"expose\" must be one of"),
    ({"prefix": 3}, "\"prefix\" must be a string"),
])
def test_config_refuses_bad_gateway_keys(entry, message):
    with pytest.raises(ConfigError, match=message):
        load_config({"mcpServers": {"s": {"command": "x", **entry}}})


def test_a_name_collision_stops_the_start_naming_both(fixture_server):
    async def test():
        with pytest.raises(FieldCollisionError, match=r"a\.test_simple_text and b\.test_simple_text"):
            async with gateway({"a": {**fixture_server, "prefix": ""},
                                "b": {**fixture_server, "prefix": ""}}):
                pass
    run(test)


def test_two_servers_side_by_side(fixture_server, everything_server):
    async def test():
        async with gateway({"fx": fixture_server, "ev": everything_server}) as (client, _):
            resources = await all_pages(client, "resources/list", "resources")
            uris = [resource["uri"] for resource in resources]
            assert "test://static-text" in uris
            others = [uri for uri in uris if not uri.startswith("test://")]
            assert others, uris
            for uri in ("test://static-text", others[0]):
                read = await client.result("resources/read", {"uri": uri})
                assert read["contents"][0]["uri"] == uri
            templates = (await client.result("resources/templates/list"))["resourceTemplates"]
            assert "test://template/{id}/data" in {t["uriTemplate"] for t in templates}
            assert len(templates) > 1
            read = await client.result("resources/read", {"uri": "test://template/7/data"})
            assert read["contents"][0]["uri"] == "test://template/7/data"
            prompts = {p["name"] for p in (await client.result("prompts/list"))["prompts"]}
            assert "fx_test_prompt_with_arguments" in prompts
            assert any(name.startswith("ev_") for name in prompts)
            got = await client.result("prompts/get", {"name": "fx_test_prompt_with_arguments",
                                                      "arguments": {"arg1": "A", "arg2": "B"}})
            assert "A" in json.dumps(got["messages"])
            done = await client.result("completion/complete", {
                "ref": {"type": "ref/resource", "uri": "test://template/{id}/data"},
                "argument": {"name": "id", "value": ""}})
            assert done["completion"]["values"]
            done = await client.result("completion/complete", {
                "ref": {"type": "ref/prompt", "name": "fx_test_prompt_with_arguments"},
                "argument": {"name": "arg1", "value": ""}})
            assert "values" in done["completion"]
            for uri in ("test://static-text", others[0]):  # one subscription per server
                assert await client.result("resources/subscribe", {"uri": uri}) == {}
                assert await client.result("resources/unsubscribe", {"uri": uri}) == {}
            assert await client.result("logging/setLevel", {"level": "debug"}) == {}
    run(test)


def test_progress_and_logs_come_back_before_the_answer_with_the_clients_token(fixture_server):
    async def test():
        async with gateway({"fx": fixture_server}) as (client, _):
            seen = []

            async def note(message):
                seen.append(message)
            result = await client.result("tools/call", {
                "name": "fx_test_tool_with_progress", "arguments": {},
                "_meta": {"progressToken": "mine-7"}}, on_message=note)
            assert [m["params"]["progress"] for m in seen] == [0, 50, 100]
            assert {m["params"]["progressToken"] for m in seen} == {"mine-7"}
            assert "mine-7" not in result["content"][0]["text"]  # the server saw its own token
            seen.clear()
            await client.result("tools/call", {"name": "fx_test_tool_with_logging"},
                                on_message=note)
            assert [m["method"] for m in seen] == ["notifications/message"] * 3
    run(test)


@pytest.mark.parametrize("answer, expect", [
    ({"action": "decline"}, "action=decline"),
    ({"action": "accept", "content": {"username": "ada", "email": "a@b.c"}}, '"username":"ada"'),
])
def test_an_elicitation_reaches_the_client_and_its_answer_the_server(fixture_server, answer,
                                                                      expect):
    async def test():
        async with gateway({"fx": fixture_server},
                           capabilities={"elicitation": {"form": {}}}) as (client, _):
            async def reply(message):
                assert message["method"] == "elicitation/create"
                client.send({"id": message["id"], "result": answer})
            result = await client.result("tools/call", {"name": "fx_test_elicitation",
                                                        "arguments": {"message": "who?"}},
                                         on_message=reply)
            assert expect in result["content"][0]["text"]
    run(test)


def test_a_question_for_an_http_client_with_no_stream_to_take_it_fails_at_once(fixture_server):
    """A session client over HTTP that accepts only JSON answers and opened
    no GET event stream cannot be sent a server's question: the server
    behind is told so at once, and the call ends without waiting."""
    import httpx

    async def test():
        forwarder = Forwarder("all")
        async with McpHost({"mcpServers": {"fx": fixture_server}}, **forwarder.relays()) as host:
            await forwarder.start(host)
            app = HttpApp(host, "127.0.0.1", forwarder)
            transport = httpx.ASGITransport(app=app.app)
            try:
                async with httpx.AsyncClient(transport=transport, base_url="http://127.0.0.1:9",
                                             headers={"Accept": "application/json"}) as client:
                    started = await client.post("/mcp", headers={
                        "Accept": "application/json, text/event-stream"}, json={
                        "jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {
                            "protocolVersion": "2025-11-25",
                            "capabilities": {"elicitation": {"form": {}}},
                            "clientInfo": {"name": "t", "version": "1"}}})
                    session = {"Mcp-Session-Id": started.headers["mcp-session-id"],
                               "MCP-Protocol-Version": "2025-11-25"}
                    await client.post("/mcp", headers=session, json={
                        "jsonrpc": "2.0", "method": "notifications/initialized"})
                    answer = await asyncio.wait_for(client.post("/mcp", headers=session, json={
                        "jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {
                            "name": "fx_test_elicitation", "arguments": {"message": "who?"}}}),
                        WAIT)
                    assert answer.status_code == 200
                    body = answer.json()
                    failure = json.dumps(body.get("error") or body["result"])
                    assert "no stream open for requests of the server" in failure, body
            finally:
                await app.aclose()
    run(test)


def test_a_server_is_refused_what_the_client_of_the_call_does_not_offer(fixture_server):
    async def test():
        async with gateway({"fx": fixture_server}) as (client, _):
            result = await client.request("tools/call", {"name": "fx_test_sampling",
                                                         "arguments": {"prompt": "hi"}})
            assert "error" in result or result["result"]["isError"] is True
    run(test)


def test_sampling_whose_client_went_away_fails_that_call_and_nothing_hangs(fixture_server):
    async def test():
        async with gateway({"fx": fixture_server}, capabilities={"sampling": {}},
                           clients=2) as ((gone, stays), _):
            gone.send({"id": "asks", "method": "tools/call",
                       "params": {"name": "fx_test_sampling", "arguments": {"prompt": "hi"}}})
            asked = await gone.next()
            assert asked["method"] == "sampling/createMessage"
            await asyncio.wait_for(gone.server.aclose(), WAIT)  # the client goes away
            answer = await stays.result("tools/call", {"name": "fx_test_sampling",
                                                       "arguments": {"prompt": "hi"}},
                                        on_message=lambda m: _answer_sampling(stays, m))
            assert answer["content"][0]["text"] == "LLM response: sampled"
    run(test)


async def _answer_sampling(client, message):
    assert message["method"] == "sampling/createMessage"
    client.send({"id": message["id"], "result": {
        "role": "assistant", "model": "m", "content": {"type": "text", "text": "sampled"}}})


def test_the_host_answers_the_servers_requests_with_its_handlers(fixture_server):
    asked = []

    async def sample(server, params):
        asked.append((server, params["messages"][0]["content"]["text"]))
        return {"role": "assistant", "model": "m", "content": {"type": "text", "text": "ok"}}

    async def test():
        async with McpHost({"mcpServers": {"fx": fixture_server}}, sample=sample) as host:
            text = await host.execute('{ fx_test_sampling(prompt: "hello") }')
            assert json.loads(text)["data"] == {"fx_test_sampling": "LLM response: ok"}
            assert asked == [("fx", "hello")]
            assert "test://static-text" in {r["uri"] for r in await host.resources()}
            read = await host.read_resource("test://template/3/data")
            assert read["contents"][0]["uri"] == "test://template/3/data"
            assert "test_simple_prompt" in {p["name"] for p in await host.prompts()}
            got = await host.get_prompt("test_prompt_with_arguments", {"arg1": "x", "arg2": "y"})
            assert got["messages"]
            done = await host.complete({"type": "ref/prompt", "name": "test_prompt_with_arguments"},
                                       {"name": "arg1", "value": ""})
            assert "values" in done["completion"]
    run(test)


def test_a_cancelled_call_is_withdrawn_from_its_server(tmp_path):
    record = tmp_path / "record.jsonl"

    async def test():
        async with gateway({"s": scripted("--record", str(record))}) as (client, _):
            client.send({"id": 9, "method": "tools/call",
                         "params": {"name": "s_slow", "arguments": {"seconds": 3}}})
            async with asyncio.timeout(WAIT):
                while '"slow"' not in record.read_text():
                    await asyncio.sleep(0.02)
            client.send({"method": "notifications/cancelled", "params": {"requestId": 9}})
            async with asyncio.timeout(WAIT):
                while "notifications/cancelled" not in record.read_text():
                    await asyncio.sleep(0.02)
            # No answer to the cancelled call; the next one is answered.
            assert (await client.result("ping")) == {}
    run(test)


def test_a_changed_tool_list_reaches_the_client_and_the_listing():
    async def test():
        async with gateway({"s": scripted()}) as (client, _):
            await client.result("tools/call", {"name": "s_add-tool", "arguments": {"name": "new"}})
            async with asyncio.timeout(WAIT):
                while not any(n["method"] == "notifications/tools/list_changed"
                              for n in client.notes):
                    client.notes.append(await client.next())
            names = {tool["name"] for tool in (await client.result("tools/list"))["tools"]}
            assert "s_new" in names
    run(test)


def test_resource_updates_reach_only_their_subscriber(everything_server):
    async def test():
        async with gateway({"ev": everything_server}, clients=2) as ((subscriber, other), _):
            uri = (await subscriber.result("resources/list"))["resources"][0]["uri"]
            assert await subscriber.result("resources/subscribe", {"uri": uri}) == {}
            await subscriber.result("tools/call", {"name": "ev_toggle-subscriber-updates"})
            async with asyncio.timeout(WAIT):  # the server sends them every 5 s
                while not any(n["method"] == "notifications/resources/updated"
                              for n in subscriber.notes):
                    subscriber.notes.append(await subscriber.next())
            assert {n["params"]["uri"] for n in subscriber.notes
                    if n["method"] == "notifications/resources/updated"} == {uri}
            assert await other.result("ping") == {}
            assert not [n for n in other.notes if n["method"] == "notifications/resources/updated"]
    run(test)


def test_roots_come_from_the_client_that_offers_them(filesystem_server, filesystem_root, tmp_path):
    (filesystem_root / "a.txt").write_text("hello")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()

    async def test():
        # Without a client to ask, the server keeps the folder it was given.
        async with gateway({"fs": filesystem_server},
                           capabilities={"roots": {"listChanged": True}}) as (client, _):
            listed = await client.result("tools/call", {"name": "fs_list_allowed_directories"})
            assert str(filesystem_root) in json.dumps(listed)
            asked = asyncio.Event()

            async def answer(message):
                if message.get("method") == "roots/list":
                    asked.set()
                    client.send({"id": message["id"], "result": {
                        "roots": [{"uri": elsewhere.as_uri(), "name": "elsewhere"}]}})
            client.send({"method": "notifications/roots/list_changed"})
            async with asyncio.timeout(WAIT):
                while not asked.is_set():
                    await answer(await client.next())
            async with asyncio.timeout(WAIT):
                while True:  # the server takes the client's roots once it has them
                    listed = await client.result("tools/call",
                                                 {"name": "fs_list_allowed_directories"},
                                                 on_message=answer)
                    if str(elsewhere) in json.dumps(listed):
                        break
                    await asyncio.sleep(0.05)
    run(test)


def test_the_command_refuses_a_collision_and_takes_expose(write_config, tmp_path,
                                                          no_children_left):
    clash = write_config({"a": scripted(prefix=""), "b": scripted(prefix="")}, name="clash.json")
    # The client stays connected: an input that ends stops the start at once.
    client_end, served_end = os.pipe()[::-1]
    try:
        done = subprocess.run([*SERVE, "--config", str(clash)], capture_output=True, text=True,
                              timeout=WAIT * 2, env=child_env(), stdin=served_end)
    finally:
        os.close(client_end)
        os.close(served_end)
    assert done.returncode == 2
    assert "a.echo and b.echo" in done.stderr.strip().splitlines()[-1], done.stderr
    config = write_config({"s": scripted()})
    with Served(config, tmp_path / "serve.log") as served:
        served.initialize()
        names = [t["name"] for t in served.request(1, "tools/list")["result"]["tools"]]
        assert "s_echo" in names
        assert served.close_stdin_and_wait() == 0
    with Served(config, tmp_path / "only.log", "--expose", "graphql") as only:
        tools = only.request(1, "tools/list")["result"]["tools"]
        assert only.close_stdin_and_wait() == 0
    assert [t["name"] for t in tools] == ["graphql", "graphql_schema"]


def test_a_cancelled_call_withdraws_the_request_it_made_of_the_client(fixture_server):
    async def test():
        async with gateway({"fx": fixture_server}, capabilities={"sampling": {}}) as (client, _):
            client.send({"id": "call", "method": "tools/call",
                         "params": {"name": "fx_test_sampling", "arguments": {"prompt": "hi"}}})
            asked = await client.next()
            assert asked["method"] == "sampling/createMessage"
            client.send({"method": "notifications/cancelled", "params": {"requestId": "call"}})
            withdrawn = await client.next()
            assert withdrawn["method"] == "notifications/cancelled"
            assert withdrawn["params"]["requestId"] == asked["id"]
            assert await client.result("tools/call", {"name": "fx_test_simple_text"})
    run(test)


class _NoSubscribing:
    """A caller whose policy lets it use everything but resource subscriptions."""

    name = "no-subscribing"

    class view:
        @staticmethod
        def allows_method(server, method):
            return method != "resources/subscribe"

        @staticmethod
        def allows_tool(server, tool, read_only):
            return True


def test_joining_a_subscription_another_client_opened_is_checked_against_the_policy(
        everything_server):
    async def test():
        async with gateway({"ev": everything_server}, clients=2) as ((first, second), _):
            uri = (await first.result("resources/list"))["resources"][0]["uri"]
            assert await first.result("resources/subscribe", {"uri": uri}) == {}
            refusal = second.server.accept(json.dumps({
                "jsonrpc": "2.0", "id": 7, "method": "resources/subscribe",
                "params": {"uri": uri}}), _NoSubscribing)
            assert refusal is None
            answer = await second.next()
            assert answer["id"] == 7 and answer["error"]["code"] == -32003, answer
    run(test)


@pytest.mark.parametrize("protocol", ["legacy", "auto"])
def test_a_stateless_call_mirrors_its_header_parameters_whichever_era_listed_the_tool(
        fixture_over_http, protocol):
    # With "legacy" the tool was listed in the handshake's session, and the
    # call goes through that session, as a request of its own.
    async def test():
        entry = {"type": "http", "url": fixture_over_http, "protocol": protocol}
        async with gateway({"fx": entry}) as (client, _):
            for region in ("eu-west", "Zürich"):
                result = await client.result("tools/call", {
                    "name": "fx_test_custom_header", "arguments": {"region": region},
                    "_meta": STATELESS_META})
                assert result["content"] == [{"type": "text", "text": f"Region: {region}"}]
    run(test)


def test_a_stateless_call_to_a_handshake_only_server_goes_through_its_session(http_everything):
    """server-everything over HTTP knows only the handshake: a stateless
    call through the gateway reaches it in the session, and its question
    mid-call comes back as an InputRequiredResult whose retry completes."""
    async def test():
        entry = {"type": "http", "url": http_everything.url}
        async with gateway({"ev": entry}) as (client, _):
            echoed = await client.result("tools/call", {
                "name": "ev_echo", "arguments": {"message": "hi"}, "_meta": STATELESS_META})
            assert echoed["content"][0]["text"].endswith("hi"), echoed
            meta = {**STATELESS_META,
                    "io.modelcontextprotocol/clientCapabilities": {"elicitation": {"form": {}}}}
            call = {"name": "ev_trigger-elicitation-request", "arguments": {}, "_meta": meta}
            first = await client.result("tools/call", call)
            assert first["resultType"] == "input_required", first
            (key, asked), = first["inputRequests"].items()
            assert asked["method"] == "elicitation/create"
            done = await client.result("tools/call", {
                **call, "requestState": first["requestState"],
                "inputResponses": {key: {"action": "decline"}}})
            assert done["resultType"] == "complete" and not done.get("isError"), done
            assert "decline" in json.dumps(done["content"]), done
    run(test)


def test_a_log_line_after_the_first_round_reaches_the_retry_that_waits():
    """A session server behind logs between two of its questions: the first
    round's answer has gone out by then, so the line comes before the
    retry's answer, at the level that retry asked for."""
    async def test():
        async with gateway({"s": scripted()}, handshake=False) as (client, _):
            def call(level, **params):
                meta = {**STATELESS_META, "io.modelcontextprotocol/logLevel": level,
                        "io.modelcontextprotocol/clientCapabilities": {
                            "roots": {}, "elicitation": {"form": {}}}}
                return {"name": "s_ask", "arguments": {"log": True, "elicit": "Who?"},
                        "_meta": meta, **params}
            for level, heard in (("info", ["the roots came"]), ("error", [])):
                first = await client.result("tools/call", call("info"))
                (key,) = first["inputRequests"]
                client.notes.clear()
                asked = await client.result("tools/call", call(
                    level, requestState=first["requestState"],
                    inputResponses={key: {"roots": []}}))
                assert [q["method"] for q in asked["inputRequests"].values()] == [
                    "elicitation/create"], asked
                assert [n["params"]["data"] for n in client.notes
                        if n["method"] == "notifications/message"] == heard
    run(test)


@pytest.mark.parametrize("token", ["again", None])
def test_progress_after_the_first_round_reaches_the_retry_under_its_own_token(token):
    """A session server behind reports progress between two of its
    questions, under the token of the call's first request, which has been
    answered by then: the retry that waits gets it under its own token, and
    a retry that asked for no progress gets none."""
    async def test():
        async with gateway({"s": scripted()}, handshake=False) as (client, _):
            def call(progress, **params):
                meta = {**STATELESS_META, "io.modelcontextprotocol/clientCapabilities": {
                    "roots": {}, "elicitation": {"form": {}}}}
                if progress is not None:
                    meta["progressToken"] = progress
                return {"name": "s_ask", "arguments": {"log": True, "elicit": "Who?"},
                        "_meta": meta, **params}
            first = await client.result("tools/call", call("first"))
            (key,) = first["inputRequests"]
            asked = await client.result("tools/call", call(
                token, requestState=first["requestState"], inputResponses={key: {"roots": []}}))
            assert [q["method"] for q in asked["inputRequests"].values()] == [
                "elicitation/create"], asked
            progress = [n["params"] for n in client.notes
                        if n["method"] == "notifications/progress"]
            assert progress == ([{"progressToken": token, "progress": 1,
                                  "message": "the roots came"}] if token else [])
    run(test)


def test_questions_of_a_session_server_come_named_gathered_and_under_a_new_token_each_round(
        fixture_server):
    """The fixture in its session asks with requests of its own, whose ids
    are its names for them: questions asked side by side come in one
    InputRequiredResult under those names, each round has a token of its
    own, and a spent token is refused."""
    async def test():
        async with gateway({"fx": fixture_server}) as (client, _):
            meta = {**STATELESS_META, "io.modelcontextprotocol/clientCapabilities": {
                "elicitation": {"form": {}}, "sampling": {}, "roots": {}}}
            many = {"name": "fx_test_input_required_result_multiple_inputs", "arguments": {},
                    "_meta": meta}
            asked = await client.result("tools/call", many)
            assert {key: q["method"] for key, q in asked["inputRequests"].items()} == {
                "user_name": "elicitation/create", "greeting": "sampling/createMessage",
                "client_roots": "roots/list"}, asked
            done = await client.result("tools/call", {**many, "requestState": asked["requestState"],
                                                      "inputResponses": {
                "user_name": {"action": "accept", "content": {"name": "Ada"}},
                "greeting": {"role": "assistant", "model": "m",
                             "content": {"type": "text", "text": "Hi"}},
                "client_roots": {"roots": [{"uri": "file:///w"}]}}})
            assert done["content"][0]["text"] == "name=Ada; greeting=Hi; roots=file:///w", done

            rounds = {"name": "fx_test_input_required_result_multi_round", "arguments": {},
                      "_meta": meta}
            first = await client.result("tools/call", rounds)
            second = await client.result("tools/call", {
                **rounds, "requestState": first["requestState"],
                "inputResponses": {"step1": {"action": "accept", "content": {"name": "Ada"}}}})
            assert list(second["inputRequests"]) == ["step2"], second
            assert second["requestState"] != first["requestState"]
            spent = await client.request("tools/call", {
                **rounds, "requestState": first["requestState"],
                "inputResponses": {"step2": {"action": "accept", "content": {"color": "red"}}}})
            assert spent["error"]["code"] == -32602, spent
            last = await client.result("tools/call", {
                **rounds, "requestState": second["requestState"],
                "inputResponses": {"step2": {"action": "accept", "content": {"color": "red"}}}})
            assert last["content"][0]["text"] == "Ada's favorite color is red", last
    run(test)
