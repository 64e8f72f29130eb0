"""McpHost serving the reference server-everything over Streamable HTTP, on
127.0.0.1 and a free port, beside the same server over stdio."""
import asyncio
import json
import logging
import subprocess
import sys
from collections.abc import Awaitable, Callable
from typing import Any

import pytest

from zarnic_lite_graphql import McpHost
from zarnic_lite_graphql.mcp import ServerStartError

from ..support.http_support import EverythingOverHttp

BOUND = 60.0  # every scenario ends within this, or fails
SECRET = "bearer-secret-7731"


def run(scenario: Callable[[], Awaitable[None]]) -> None:
    async def bounded() -> None:
        async with asyncio.timeout(BOUND):
            await scenario()
    asyncio.run(bounded())


def values(document: str) -> dict[str, Any]:
    parsed = json.loads(document)
    assert parsed["errors"] == [], parsed
    data: dict[str, Any] = parsed["data"]
    return data


def test_one_query_mixes_stdio_and_http_servers(
        http_everything: EverythingOverHttp, everything_server: dict[str, Any]) -> None:
    config = {"mcpServers": {"local": everything_server, "remote": {"url": http_everything.url}}}

    async def scenario() -> None:
        async with McpHost(config) as host:
            document = await host.execute(
                '{ a: local_echo(message: "here") b: remote_echo(message: "there") '
                "c: remote_get_sum(a: 2, b: 3) }")
            servers = {s.name: s for s in host.servers()}
        assert values(document) == {"a": "Echo: here", "b": "Echo: there",
                                    "c": "The sum of 2 and 3 is 5."}
        assert servers["remote"].running and servers["remote"].protocol_version == "2025-11-25"
        assert servers["remote"].tool_count == servers["local"].tool_count > 0
    run(scenario)


def test_the_command_line_serves_both(http_everything: EverythingOverHttp,
                                      everything_server: dict[str, Any], write_config: Any,
                                      no_children_left: None) -> None:
    path = write_config({"local": everything_server, "remote": {"type": "http",
                                                                 "url": http_everything.url}})
    done = subprocess.run(
        [sys.executable, "-m", "zarnic_lite_graphql", "--config", str(path),
         '{ a: local_echo(message: "1") b: remote_echo(message: "2") }'],
        capture_output=True, text=True, timeout=BOUND)
    assert done.returncode == 0, done.stderr
    assert values(done.stdout) == {"a": "Echo: 1", "b": "Echo: 2"}


def test_two_hundred_fields_in_one_execute(http_everything: EverythingOverHttp) -> None:
    async def scenario() -> None:
        async with McpHost({"mcpServers": {"remote": {"url": http_everything.url}}}) as host:
            query = "{ " + " ".join(f'f{i}: remote_echo(message: "m{i}")'
                                    for i in range(200)) + " }"
            document = await host.execute(query)
        assert values(document) == {f"f{i}": f"Echo: m{i}" for i in range(200)}
    run(scenario)


def test_a_restarted_server_gets_a_new_session(http_everything: EverythingOverHttp,
                                                caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.INFO, logger="zarnic_lite_graphql")

    async def scenario() -> None:
        async with McpHost({"mcpServers": {"remote": {"url": http_everything.url}}}) as host:
            assert values(await host.execute('{ remote_echo(message: "before") }'))
            http_everything.stop()
            http_everything.start()       # the same port; the new process knows no session
            after = await host.execute('{ remote_echo(message: "after") }')
        assert values(after) == {"remote_echo": "Echo: after"}
        assert "the session expired; initializing again" in caplog.text
    run(scenario)


def test_a_server_that_goes_away_mid_call_fails_the_call_and_comes_back(
        http_everything: EverythingOverHttp) -> None:
    async def scenario() -> None:
        async with McpHost({"mcpServers": {"remote": {"url": http_everything.url}}}) as host:
            call = asyncio.create_task(host.execute(
                "{ remote_trigger_long_running_operation(duration: 30, steps: 1) }"))
            await asyncio.sleep(0.5)  # usually in flight by now; refused before it, also fine
            await asyncio.to_thread(http_everything.stop)
            failed = json.loads(await call)["data"]["remote_trigger_long_running_operation"]
            await asyncio.to_thread(http_everything.start)
            back = await host.execute('{ remote_echo(message: "back") }')
        assert failed["isError"] and "MCP server 'remote'" in failed["text"], failed
        assert values(back) == {"remote_echo": "Echo: back"}
    run(scenario)


def test_a_call_past_its_time_limit_fails_and_the_next_works(
        http_everything: EverythingOverHttp) -> None:
    config = {"mcpServers": {"remote": {"url": http_everything.url, "timeout": 0.5}}}

    async def scenario() -> None:
        async with McpHost(config) as host:
            document = json.loads(await host.execute(
                '{ slow: remote_trigger_long_running_operation(duration: 30, steps: 1) '
                'quick: remote_echo(message: "q") }'))
            after = await host.execute('{ remote_echo(message: "after") }')
        slow = document["data"]["slow"]
        assert slow["isError"] and "time" in slow["text"].lower(), slow
        assert document["data"]["quick"] == "Echo: q"
        assert values(after) == {"remote_echo": "Echo: after"}
    run(scenario)


def test_headers_from_the_environment_never_reach_the_log(
        http_everything: EverythingOverHttp, monkeypatch: pytest.MonkeyPatch,
        caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.DEBUG)  # every logger, the HTTP library's included
    entry = {"url": http_everything.url,
             "headers": {"Authorization": "Bearer ${ZARNIC_TEST_TOKEN}"}}
    config = {"mcpServers": {"remote": entry}}

    async def scenario() -> None:
        monkeypatch.delenv("ZARNIC_TEST_TOKEN", raising=False)
        with pytest.raises(Exception) as failure:
            await McpHost(config).start()
        assert "ZARNIC_TEST_TOKEN, which is not set" in str(failure.value)
        monkeypatch.setenv("ZARNIC_TEST_TOKEN", SECRET)
        async with McpHost(config) as host:
            document = await host.execute('{ remote_echo(message: "x") }')
            shown = repr(host.servers()) + repr(host.fields())
        assert values(document) == {"remote_echo": "Echo: x"}
        assert SECRET not in caplog.text + shown
        assert "send_request_headers" in caplog.text   # the HTTP library did log its requests
    run(scenario)


def test_a_server_that_cannot_be_reached_stops_the_start_naming_it(
        http_everything: EverythingOverHttp) -> None:
    http_everything.stop()   # its port is free now: nothing listens there
    config = {"mcpServers": {"remote": {"url": http_everything.url}}}

    async def scenario() -> None:
        with pytest.raises(ServerStartError) as failure:
            await McpHost(config).start()
        assert str(failure.value) == ("MCP server 'remote' did not start: connection refused "
                                      "or unreachable")
        async with McpHost(config, skip_failed_servers=True) as host:
            assert host.servers() == [] and host.fields() == []
    run(scenario)
