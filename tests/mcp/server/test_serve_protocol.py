"""The MCP server over a stand-in host, in process: the protocol, the
graphql tool's results and errors, concurrency, cancellation and list
changes. Every wait is bounded."""
import asyncio
import json

import pytest

from ..support.serve_standin import WAIT, StandInHost, Wire
from zarnic_lite_graphql.mcp.server import McpServer
from zarnic_lite_graphql.mcp.server._stdio import TOO_LONG, split_lines


def run(test):
    """Runs test(server, wire, host) on a new loop against a started stand-in."""
    async def main():
        async with StandInHost() as host:
            wire = Wire()
            server = McpServer(host, wire.write, version="9.9")
            try:
                await test(server, wire, host)
            finally:
                await server.aclose()
    asyncio.run(asyncio.wait_for(main(), WAIT * 3))


def send(server, message_id, method, params=None):
    message = {"jsonrpc": "2.0", "id": message_id, "method": method}
    if params is not None:
        message["params"] = params
    server.receive(json.dumps(message))


async def call(server, wire, arguments, name="graphql", message_id=1):
    send(server, message_id, "tools/call", {"name": name, "arguments": arguments})
    answer = await wire.next()
    assert answer["id"] == message_id, answer
    return answer["result"]


@pytest.mark.parametrize("asked, answered", [
    ("2025-11-25", "2025-11-25"),
    ("2025-06-18", "2025-06-18"),
    ("2024-11-05", "2024-11-05"),
    ("2031-01-01", "2025-11-25"),
])
def test_initialize_answers_the_asked_version_when_supported(asked, answered):
    async def test(server, wire, host):
        send(server, 0, "initialize", {"protocolVersion": asked, "capabilities": {},
                                       "clientInfo": {"name": "t", "version": "1"}})
        result = (await wire.next())["result"]
        assert result["protocolVersion"] == answered
        assert result["capabilities"] == {"tools": {"listChanged": True}}
        assert result["serverInfo"] == {"name": "zarnic-lite-graphql", "version": "9.9"}
        server.receive('{"jsonrpc":"2.0","method":"notifications/initialized"}')
        await wire.nothing()
    run(test)


def test_tools_list_offers_graphql_with_a_short_teaching_description():
    async def test(server, wire, host):
        send(server, 1, "tools/list")
        tools = {tool["name"]: tool for tool in (await wire.next())["result"]["tools"]}
        assert set(tools) == {"graphql", "graphql_schema"}
        graphql = tools["graphql"]
        assert graphql["inputSchema"]["required"] == ["query"]
        assert set(graphql["inputSchema"]["properties"]) == {"query", "variables"}
        text = graphql["description"]
        for taught in ("server_tool", "{ search }", "{ servers }", "Aliases", "same time",
                       "mutation", "alpha (3 tools)", "beta (3 tools)"):
            assert taught in text
        assert "echo" not in text  # tools are for search to list
        assert len(text) < 1200
        assert tools["graphql_schema"]["annotations"]["readOnlyHint"] is True
    run(test)


def test_graphql_runs_fields_of_two_servers_with_aliases_and_variables():
    async def test(server, wire, host):
        result = await call(server, wire, {
            "query": "query($t: String, $n: Int) { a: alpha_echo(text: $t) b: alpha_echo(text: \"x\") "
                     "sum: beta_add(a: $n, b: 2) }",
            "variables": {"t": "hi", "n": 40}})
        assert result["isError"] is False
        assert result["structuredContent"] == {
            "data": {"a": {"echo": "hi"}, "b": {"echo": "x"}, "sum": 42}, "errors": []}
        [item] = result["content"]
        assert item["type"] == "text" and json.loads(item["text"]) == result["structuredContent"]
    run(test)


@pytest.mark.parametrize("query, error", [
    ("{ alpha_nothing }", {"errors": [{"message": "unknown GraphQL field: alpha_nothing"}]}),
    ("{ ok: beta_add(a: 1, b: 1) bad: alpha_boom }",
     {"data": {"ok": 2, "bad": {"isError": True, "json": None, "text": "ValueError: boom"}}}),
])
def test_a_document_with_errors_or_a_tool_error_sets_is_error(query, error):
    async def test(server, wire, host):
        result = await call(server, wire, {"query": query})
        assert result["isError"] is True
        for key, value in error.items():
            assert result["structuredContent"][key] == value
    run(test)


BAD = [
    # (message text, code, start of the message, the answer's id)
    ('{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nope"}}',
     -32602, "Invalid params: unknown tool 'nope'"),
    ('{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{}}}',
     -32602, 'Invalid params: "name" is a string, not null'),
    ('{"jsonrpc":"2.0","id":1,"method":"tools/call","params":[1]}',
     -32602, 'Invalid params: "params" is an object, not an array'),
    ('{"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"c"}}',
     -32602, "Invalid params: unknown cursor 'c'"),
    ('{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}',
     -32602, 'Invalid params: "protocolVersion" is a string, not null'),
    ('{"jsonrpc":"2.0","id":1,"method":"resources/list"}', -32601, "Method not found: resources/list"),
    ('{"jsonrpc":"2.0","id":1,"method":', -32700, "Parse error"),
    ('\xff', -32700, "Parse error"),
    ('[{"jsonrpc":"2.0","id":1,"method":"ping"}]', -32600, "Invalid Request: batches are not"),
    ('"ping"', -32600, "Invalid Request: a message is an object, not a string"),
    ('{"jsonrpc":"2.0","id":null,"method":"ping"}', -32600, "Invalid Request: an id is a string"),
    ('{"jsonrpc":"2.0","id":[1],"method":"ping"}', -32600, "Invalid Request: an id is a string"),
    ('{"id":1,"method":"ping"}', -32600, 'Invalid Request: the "jsonrpc" member must be "2.0"'),
    ('{"jsonrpc":"2.0","id":1}', -32600, 'Invalid Request: a request has a "method"'),
    ('{"jsonrpc":"2.0","id":1,"method":7}', -32600, 'Invalid Request: "method" is a string'),
]


@pytest.mark.parametrize("name, arguments, message", [
    ("graphql", {}, 'the argument "query" is a string, not null'),
    ("graphql", {"query": "{ servers }", "variables": [1]},
     'the argument "variables" is an object, not an array'),
    ("graphql", {"query": "{ servers }", "vars": {}},
     "unknown argument 'vars' (the arguments are 'query', 'variables')"),
    ("graphql_schema", {"server": 1}, 'the argument "server" is a string, not a number'),
])
def test_arguments_that_do_not_fit_are_the_tools_error(name, arguments, message):
    """The model that called the tool reads why, and can call again."""
    async def test(server, wire, host):
        send(server, 1, "tools/call", {"name": name, "arguments": arguments})
        result = (await wire.next())["result"]
        assert result["isError"] is True
        assert result["content"] == [{"type": "text",
                                      "text": f"invalid arguments for {name}: {message}"}]
    run(test)


@pytest.mark.parametrize("text, code, message", BAD)
def test_bad_requests_get_an_error_and_the_server_goes_on(text, code, message):
    async def test(server, wire, host):
        server.receive(text.encode("latin-1") if text == "\xff" else text)
        answer = await wire.next()
        assert answer["error"]["code"] == code
        assert answer["error"]["message"].startswith(message), answer
        # An id that can be read is answered; otherwise the answer's id is null.
        readable = code in (-32601, -32602) or "method" in message or "jsonrpc" in message
        assert answer["id"] == (1 if readable else None)
        send(server, "after", "ping")
        assert await wire.next() == {"jsonrpc": "2.0", "id": "after", "result": {}}
    run(test)


@pytest.mark.parametrize("text", [
    '{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":[1]}}',
    '{"jsonrpc":"2.0","method":"notifications/cancelled","params":"x"}',
    '{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"unknown"}}',
    '{"jsonrpc":"2.0","method":"notifications/whatever"}',
    '{"method":"notifications/initialized"}',
    '{"jsonrpc":"2.0","id":5,"result":{}}',
])
def test_bad_notifications_and_stray_responses_are_dropped(text):
    async def test(server, wire, host):
        server.receive(text)
        await wire.nothing()
        send(server, 2, "ping")
        assert (await wire.next())["id"] == 2
    run(test)


def test_a_ping_is_answered_while_a_slow_query_runs():
    async def test(server, wire, host):
        send(server, 1, "tools/call", {"name": "graphql", "arguments": {"query": "{ alpha_slow }"}})
        await asyncio.wait_for(host.slow.entered.wait(), WAIT)
        send(server, 2, "ping")
        assert await wire.next() == {"jsonrpc": "2.0", "id": 2, "result": {}}
        host.slow.release.set()
        assert (await wire.next())["result"]["structuredContent"]["data"] == {"alpha_slow": "done"}
    run(test)


def test_cancelling_a_graphql_call_cancels_its_tool_calls_and_sends_no_answer():
    async def test(server, wire, host):
        send(server, "q", "tools/call", {"name": "graphql", "arguments": {
            "query": '{ a: alpha_slow(tag: "a") b: alpha_slow(tag: "b") c: alpha_echo(text: "c") }'}})
        await asyncio.wait_for(host.slow.entered.wait(), WAIT)
        while host.slow.inside < 2:
            await asyncio.sleep(0.001)
        server.receive(json.dumps({"jsonrpc": "2.0", "method": "notifications/cancelled",
                                   "params": {"requestId": "q", "reason": "user"}}))
        # The server goes on; the cancelled call is never answered.
        send(server, 2, "ping")
        assert (await wire.next())["id"] == 2
        while server.running:
            await asyncio.sleep(0.001)
        assert host.slow.cancelled == 2
        await wire.nothing()
    run(test)


def test_cancelling_one_of_two_overlapping_calls_reaches_its_tool_call_once_the_other_returns():
    async def test(server, wire, host):
        send(server, "keep", "tools/call", {"name": "graphql", "arguments": {
            "query": '{ alpha_slow(tag: "keep") }'}})
        await asyncio.wait_for(host.slow.entered.wait(), WAIT)
        send(server, "drop", "tools/call", {"name": "graphql", "arguments": {
            "query": '{ alpha_slow(tag: "drop") }'}})
        while host.slow.inside < 2:
            await asyncio.sleep(0.001)
        server.receive(json.dumps({"jsonrpc": "2.0", "method": "notifications/cancelled",
                                   "params": {"requestId": "drop"}}))
        # While both run, the second tool call could be either's: it runs on.
        send(server, 1, "ping")
        assert (await wire.next())["id"] == 1
        assert host.slow.cancelled == 0
        # Once "keep" has returned, the call left can only be "drop"'s.
        host.slow.release_tag("keep")
        answer = await wire.next()
        assert answer["id"] == "keep"
        assert answer["result"]["structuredContent"]["data"] == {"alpha_slow": "keep"}
        while server.running:
            await asyncio.sleep(0.001)
        assert host.slow.cancelled == 1
        await wire.nothing()
    run(test)


def test_twenty_graphql_calls_run_at_once():
    async def test(server, wire, host):
        for i in range(20):
            send(server, i, "tools/call", {"name": "graphql", "arguments": {
                "query": "query($i: Int) { beta_gate(i: $i) }", "variables": {"i": i}}})
        answers = [await wire.next() for _ in range(20)]
        assert sorted(a["id"] for a in answers) == list(range(20))
        for answer in answers:
            assert answer["result"]["structuredContent"]["data"] == {"beta_gate": answer["id"]}
    run(test)


def test_a_tools_change_behind_us_is_notified():
    async def test(server, wire, host):
        host.tools_changed()
        assert await wire.next() == {"jsonrpc": "2.0", "method": "notifications/tools/list_changed"}
    run(test)


@pytest.mark.parametrize("arguments, fields", [
    ({}, ["alpha_echo", "alpha_slow", "alpha_boom", "beta_add", "beta_gate", "beta_write_note"]),
    ({"server": "beta"}, ["beta_add", "beta_gate", "beta_write_note"]),
])
def test_graphql_schema_lists_fields_with_their_input_schemas(arguments, fields):
    async def test(server, wire, host):
        result = await call(server, wire, arguments, name="graphql_schema")
        listed = result["structuredContent"]["fields"]
        assert [f["field"] for f in listed] == fields
        assert json.loads(result["content"][0]["text"]) == result["structuredContent"]
        by_name = {f["field"]: f for f in listed}
        if "alpha_echo" in by_name:
            assert by_name["alpha_echo"]["inputSchema"]["properties"] == {"text": {"type": "string"}}
        assert by_name["beta_write_note"]["readOnly"] is False
    run(test)


def test_graphql_schema_names_the_servers_for_an_unknown_one():
    async def test(server, wire, host):
        result = await call(server, wire, {"server": "gamma"}, name="graphql_schema")
        assert result["isError"] is True
        assert result["content"][0]["text"] == "no server is named 'gamma' (servers: alpha, beta)"
    run(test)


@pytest.mark.parametrize("chunks, lines", [
    ([b'{"a":1}\n{"b":2}\n'], [b'{"a":1}\n', b'{"b":2}\n']),
    ([b'{"a"', b':1}\n{', b'"b":2}'], [b'{"a":1}\n', b'{"b":2}']),
    ([b"123456789\nok\n"], [TOO_LONG, b"ok\n"]),
    ([b"12345", b"6789", b"0123\n", b"ok\n"], [TOO_LONG, b"ok\n"]),
    ([b"1234567", b"\n"], [b"1234567\n"]),
    ([b"12345678", b"9"], [TOO_LONG]),
    ([b"", b"\n\n"], [b"\n", b"\n"]),
])
def test_lines_are_split_across_chunks_and_long_ones_refused_whole(chunks, lines):
    assert list(split_lines(chunks, limit=8)) == lines
