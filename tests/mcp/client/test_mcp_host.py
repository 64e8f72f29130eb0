"""McpHost against the scripted server: calls matched by id, writes in order,
results of each kind, server requests, start failures, deaths, list changes,
time limits and shutdown. Each test runs its loop with a bound."""
import asyncio
import json
import logging
import signal

import pytest

from zarnic_lite_graphql import McpHost
from zarnic_lite_graphql.mcp import FieldCollisionError, ServerStartError

from ..support import field_values, recorded, run, scripted, tool_error_text, until_in_flight

pytestmark = pytest.mark.usefixtures("no_children_left")


async def served(config, query, **options):
    async with McpHost(config, **options) as host:
        return field_values(await host.execute(query))


def test_calls_in_flight_are_matched_by_id_and_reads_run_side_by_side():
    # The slow calls answer after the echo, and each answer reaches its own
    # field; read-only calls overlap on the server.
    query = ("{ " + " ".join(f"s{i}: s_slow(seconds: 0.3)" for i in range(4))
             + ' e: s_echo(message: "first back") }')
    data = run(served({"mcpServers": {"s": scripted()}}, query))
    assert data["e"] == "first back"
    assert {data[f"s{i}"]["slept"] for i in range(4)} == {0.3}
    assert max(data[f"s{i}"]["together"] for i in range(4)) > 1


def test_writes_to_one_server_run_one_at_a_time_in_query_order():
    query = "mutation { " + " ".join(f"a{i}: s_append(value: {i})" for i in range(30)) + " }"
    data = run(served({"mcpServers": {"s": scripted()}}, query))
    assert data["a29"] == {"values": list(range(30)), "overlaps": 0}


def test_read_only_from_the_config_makes_an_unannotated_tool_a_query(tmp_path):
    config = {"mcpServers": {"s": scripted(readOnly=["append"])}}

    async def main():
        async with McpHost(config) as host:
            flags = {info.tool: info.read_only for info in host.fields()}
            return flags, field_values(await host.execute("{ s_append(value: 1) }"))
    flags, data = run(main())
    assert flags["append"] and flags["echo"] and not flags["die"]
    assert data["s_append"]["values"] == [1]


@pytest.mark.parametrize("field, value", [
    ('s_echo(message: "hi")', "hi"),
    ("s_append(value: 5)", {"values": [5], "overlaps": 0}),
    ("s_mixed", [{"type": "text", "text": "a picture"},
                 {"type": "image", "data": "iVBORw0KGgo=", "mimeType": "image/png"}]),
    ("s_fail", {"isError": True, "json": None, "text": "ToolCallError: the disk is full"}),
    ("s_rpc_error", {"isError": True, "json": None, "text":
                     "McpError: MCP server 's' refused tools/call: lookup failed: no such "
                     "record (code -32000)"}),
], ids=["text", "structured", "content list", "isError", "JSON-RPC error"])
def test_results_become_field_values(field, value):
    data = run(served({"mcpServers": {"s": scripted()}}, f"mutation {{ {field} }}"))
    assert list(data.values()) == [value]


def test_server_requests_are_answered_ping_and_method_not_found():
    data = run(served({"mcpServers": {"s": scripted()}}, "{ s_ask }"))
    assert data["s_ask"] == {"ping": {}, "roots": {"code": -32601,
                                                   "message": "Method not found: roots/list"}}


def test_handshake_and_paged_listing(tmp_path, caplog):
    record = tmp_path / "record.jsonl"
    config = {"mcpServers": {"s": scripted("--pages", "4", "--record", str(record))}}

    async def main():
        async with McpHost(config) as host:
            return [info.tool for info in host.fields()], host.servers()
    with caplog.at_level(logging.INFO, "zarnic_lite_graphql.mcp"):
        tools, servers = run(main())
    assert ("zarnic_lite_graphql.mcp.s", logging.INFO, "scripted server starting") in (
        caplog.record_tuples)
    assert tools == ["echo", "slow", "append", "fail", "rpc-error", "die", "ask", "add-tool",
                     "mixed"]
    assert [(s.name, s.tool_count, s.protocol_version, s.implementation) for s in servers] == [
        ("s", 9, "2025-11-25", "scripted 1.0")]
    messages = recorded(record)
    # The era probe first: a legacy server refuses it, and the handshake follows.
    assert [m.get("method") for m in messages[:3]] == [
        "server/discover", "initialize", "notifications/initialized"]
    assert messages[1]["params"]["capabilities"] == {}
    assert [m.get("params", {}).get("cursor") for m in messages[3:]] == [None, "1", "2", "3"]


@pytest.mark.parametrize("entry, options, parts", [
    (scripted("--exit", "3"), {}, ["MCP server 'bad' did not start: it exited with code 3",
                                   "cannot open the database"]),
    # The limit leaves a loaded machine time to start the good server and
    # to have the silent one write its first line.
    (scripted("--silent"), {"start_timeout": 5}, [
        "MCP server 'bad' did not start: it did not answer initialize within 5 s",
        "scripted server starting"]),
    (scripted("--version", "1999-01-01"), {}, ["protocol version '1999-01-01'"]),
    ({"command": "/nonexistent/server"}, {}, ["cannot run '/nonexistent/server'"]),
    (scripted(cwd="/nonexistent"), {}, ["\"cwd\" '/nonexistent' is not a directory"]),
], ids=["exits", "silent", "version", "no command", "no cwd"])
def test_a_server_that_cannot_start_fails_the_start_naming_it(entry, options, parts):
    config = {"mcpServers": {"good": scripted(), "bad": entry}}
    with pytest.raises(ServerStartError) as raised:
        run(served(config, "{ good_echo(message: \"x\") }", **options))
    for part in parts:
        assert part in str(raised.value)


def test_skip_failed_servers_serves_the_others(caplog):
    config = {"mcpServers": {"good": scripted(), "bad": scripted("--exit", "3")}}

    async def main():
        async with McpHost(config, skip_failed_servers=True) as host:
            return ([s.name for s in host.servers()],
                    field_values(await host.execute('{ good_echo(message: "x") }')))
    with caplog.at_level(logging.WARNING, "zarnic_lite_graphql.mcp"):
        names, data = run(main())
    assert names == ["good"] and data == {"good_echo": "x"}
    assert "MCP server 'bad' did not start" in caplog.text and "serving without its tools" in caplog.text


@pytest.mark.parametrize("flag, logged", [
    ("--garbage", "wrote a line on stdout that is not JSON; skipped"),
    ("--twice", "answered request 4, which no one waits for"),
])
def test_a_misbehaving_server_is_logged_and_every_call_answered_once(flag, logged, caplog):
    query = "{ " + " ".join(f'e{i}: s_echo(message: "{i}")' for i in range(5)) + " }"
    with caplog.at_level(logging.DEBUG, "zarnic_lite_graphql.mcp"):
        data = run(served({"mcpServers": {"s": scripted(flag)}}, query))
    assert data == {f"e{i}": str(i) for i in range(5)}
    assert logged in caplog.text


def test_a_server_that_dies_fails_its_calls_in_flight_and_starts_again(tmp_path):
    record = tmp_path / "record.jsonl"
    config = {"mcpServers": {"s": scripted("--record", str(record))}}

    async def main():
        async with McpHost(config) as host:
            first = json.loads(await host.execute("mutation { slow: s_slow(seconds: 30) s_die }"))
            again = field_values(await host.execute('{ s_echo(message: "back") }'))
            return first["data"], again, host.servers()[0].running
    first, again, running = run(main())
    for value in first.values():
        text = tool_error_text(value)
        assert "MCP server 's' stopped: it exited with code 7" in text
        assert "dying mid-call" in text
    assert again == {"s_echo": "back"} and running
    assert [m.get("method") for m in recorded(record)].count("initialize") == 2


def test_a_changed_tool_list_serves_from_the_next_execute():
    config = {"mcpServers": {"s": scripted()}}

    async def main():
        async with McpHost(config) as host:
            changed = asyncio.Event()
            host.on_tools_changed(changed.set)
            # The change applies while this execute runs; it keeps its engine.
            before = json.loads(await host.execute(
                'mutation { s_add_tool(name: "late") s_slow(seconds: 1) }'))
            assert changed.is_set()
            after = field_values(await host.execute("{ s_late }"))
            return before, after, "s_late" in [info.field_name for info in host.fields()]
    before, after, listed = run(main())
    assert before["data"] == {"s_add_tool": "added", "s_slow": {"slept": 1, "together": 1}}
    assert after == {"s_late": "late called"} and listed


def test_tools_that_would_share_a_field_stop_the_start_naming_both():
    config = {"mcpServers": {"a-b": scripted(), "a_b": scripted()}}
    with pytest.raises(FieldCollisionError) as raised:
        run(served(config, "{ a_b_echo }"))
    assert str(raised.value).startswith(
        "tools a-b.echo and a_b.echo would both be the field a_b_echo")


def test_failed_restarts_back_off(tmp_path, monkeypatch):
    # A pause no loaded machine outlasts between the failed restart and the
    # next call.
    monkeypatch.setattr("zarnic_lite_graphql.mcp.client._server_link.FIRST_BACKOFF_S", 60.0)
    # Starts once; every later start exits at once.
    config = {"mcpServers": {"s": scripted("--once", str(tmp_path / "started"))}}

    async def main():
        async with McpHost(config) as host:
            texts = []
            for query in ("mutation { s_die }", '{ s_echo(message: "x") }',
                          '{ s_echo(message: "x") }'):
                document = json.loads(await host.execute(query))
                texts.append(tool_error_text(next(iter(document["data"].values()))))
            return texts
    died, restart, backing_off = run(main())
    assert "stopped: it exited with code 7" in died
    assert "MCP server 's' did not start: it exited with code 5" in restart
    assert "started once already" in restart
    assert "MCP server 's' is down and restarts in" in backing_off


def test_a_call_past_its_limit_fails_and_is_withdrawn(tmp_path, caplog):
    record = tmp_path / "record.jsonl"
    config = {"mcpServers": {"s": scripted("--record", str(record), timeout=1)}}

    async def main():
        async with McpHost(config) as host:
            late = json.loads(await host.execute("{ s_slow(seconds: 2.5) }"))["data"]["s_slow"]
            # The late answer arrives and finds no one.
            while "which no one waits for" not in caplog.text:
                await asyncio.sleep(0.05)
            return late, field_values(await host.execute('{ s_echo(message: "next") }'))
    with caplog.at_level(logging.DEBUG, "zarnic_lite_graphql.mcp"):
        late, after = run(main())
    assert tool_error_text(late) == ("TimeoutError: tool s.slow did not finish within its time "
                                     "limit of 1 s")
    assert after == {"s_echo": "next"}
    messages = recorded(record)
    call = next(m for m in messages if m.get("method") == "tools/call"
                and m["params"]["name"] == "slow")
    cancels = [m for m in messages if m.get("method") == "notifications/cancelled"]
    assert [m["params"]["requestId"] for m in cancels] == [call["id"]]
    assert f"answered request {call['id']}, which no one waits for" in caplog.text


def test_an_exception_in_the_block_ends_the_servers():
    async def main():
        async with McpHost({"mcpServers": {"s": scripted("--stay")}}) as host:
            await host.execute('{ s_echo(message: "x") }')
            raise LookupError("the caller's own failure")
    with pytest.raises(LookupError):
        run(main())


@pytest.mark.parametrize("flags, signals", [
    ((), []),
    (("--stay",), ["SIGTERM"]),
    (("--stay", "--ignore-term"), ["SIGTERM", "SIGKILL"]),
], ids=["exits on eof", "needs SIGTERM", "needs SIGKILL"])
def test_shutdown_ends_servers_in_order_with_calls_in_flight(flags, signals, caplog):
    config = {"mcpServers": {"s": scripted(*flags)}}

    async def main():
        host = McpHost(config, shutdown_grace=0.2)
        await host.start()
        link = host._links[0]
        running = asyncio.ensure_future(host.execute("{ s_slow(seconds: 60) }"))
        await until_in_flight(link)
        await host.aclose()
        document = json.loads(await asyncio.wait_for(running, 10))
        return document["data"]["s_slow"], link.session.transport.returncode
    with caplog.at_level(logging.DEBUG, "zarnic_lite_graphql.mcp"):
        value, code = run(main())
    assert tool_error_text(value)
    sent = [name for name in ("SIGTERM", "SIGKILL") if f"; {name}" in caplog.text]
    assert sent == signals
    assert code == (-getattr(signal, signals[-1]) if signals else 0)
