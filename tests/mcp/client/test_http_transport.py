"""The Streamable HTTP transport under a session, against a small scripted
server on 127.0.0.1 that can answer in each way the protocol allows and fail
in each way a network can."""
import asyncio
import contextlib
import json
import logging
import socket
import uuid
from collections.abc import AsyncIterator, Awaitable, Callable
from typing import Any

import pytest

pytest.importorskip("httpx", reason="the HTTP transport needs httpx (the 'http' extra)")
uvicorn = pytest.importorskip("uvicorn", reason="the scripted HTTP server needs uvicorn")
pytest.importorskip("starlette", reason="the scripted HTTP server needs starlette")

from starlette.applications import Starlette  # noqa: E402
from starlette.requests import Request  # noqa: E402
from starlette.responses import JSONResponse, Response, StreamingResponse  # noqa: E402
from starlette.routing import Route  # noqa: E402

from zarnic_lite_graphql import McpHost  # noqa: E402
from zarnic_lite_graphql.mcp.client._config import ConfigError, load_config  # noqa: E402
from zarnic_lite_graphql.mcp.client._http import HttpTransport  # noqa: E402
from zarnic_lite_graphql.mcp.client._config import (  # noqa: E402
    HttpServerConfig, http_server_config, resolve_headers)
from zarnic_lite_graphql.mcp.client._session import Session  # noqa: E402
from zarnic_lite_graphql.mcp.client import TransportError  # noqa: E402

BOUND = 30.0  # every scenario ends within this, or fails

SECRET = "s3cr3t-value-4242"


def sse(*messages: dict[str, Any]) -> bytes:
    # A priming event (an id and empty data) first, as the protocol suggests.
    return b"id: p\ndata:\n\n" + b"".join(
        b"event: message\ndata: " + json.dumps(m).encode() + b"\n\n" for m in messages)


class Scripted:
    """An MCP endpoint at /mcp whose tools show one behaviour each. `seen`
    keeps every request as (HTTP method, path, headers, message)."""

    def __init__(self, *, answer: str = "sse", forget_status: int = 404,
                 offer_stream: bool = False) -> None:
        self.answer = answer
        self.forget_status = forget_status
        self.offer_stream = offer_stream
        self.sessions: set[str] = set()
        self.seen: list[tuple[str, str, dict[str, str], Any]] = []
        self.pushed: asyncio.Queue[dict[str, Any]] = asyncio.Queue()
        self.other_origin = ""
        self.refuse_initialize = False
        self.tools = [{"name": "echo"}]
        self.replay: dict[str, bytes] = {}   # what a GET with this Last-Event-ID gets
        self.app = Starlette(routes=[
            Route("/mcp", self.endpoint, methods=["POST", "GET", "DELETE"]),
            Route("/moved", self.moved, methods=["POST"]),
            Route("/away", self.away, methods=["POST"]),
        ])

    def forget(self) -> None:
        self.sessions.clear()

    def messages(self, method: str | None = None) -> list[tuple[dict[str, str], Any]]:
        return [(h, m) for verb, _, h, m in self.seen
                if verb == "POST" and (method is None or m.get("method") == method)]

    async def moved(self, request: Request) -> Response:
        return Response(status_code=307, headers={"Location": "/mcp"})

    async def away(self, request: Request) -> Response:
        return Response(status_code=308, headers={"Location": self.other_origin})

    async def endpoint(self, request: Request) -> Response:
        headers = dict(request.headers)
        session = headers.get("mcp-session-id")
        if request.method != "POST":
            self.seen.append((request.method, request.url.path, headers, None))
            if request.method == "DELETE":
                self.sessions.discard(session or "")
                return Response(status_code=200)
            if headers.get("last-event-id") in self.replay:
                return Response(self.replay[headers["last-event-id"]],
                                media_type="text/event-stream")
            if not self.offer_stream:
                return Response(status_code=405)
            return StreamingResponse(self.listening(), media_type="text/event-stream")
        message = json.loads(await request.body())
        self.seen.append(("POST", request.url.path, headers, message))
        method = message.get("method")
        if method == "initialize":
            if self.refuse_initialize:
                return Response(status_code=503)
            session = str(uuid.uuid4())
            self.sessions.add(session)
            result = {"protocolVersion": "2025-11-25", "serverInfo": {"name": "scripted"},
                      "capabilities": {"tools": {"listChanged": self.offer_stream}}}
            # A cookie the client must not send back: the config did not name it.
            return self.respond(message["id"], result, {"Mcp-Session-Id": session,
                                                        "Set-Cookie": "affinity=node-3; Path=/"})
        if session not in self.sessions:
            return JSONResponse({"jsonrpc": "2.0", "error": {"code": -32000,
                                 "message": "Session not found"}}, self.forget_status)
        if "id" not in message or method is None:
            return Response(status_code=202)
        if method == "tools/list":
            return self.respond(message["id"], {"tools": self.tools})
        tool = message["params"]["name"]
        arguments = message["params"].get("arguments", {})
        text = {"jsonrpc": "2.0", "id": message["id"],
                "result": {"content": [{"type": "text", "text": json.dumps(arguments)}]}}
        if tool == "echo":
            return self.respond(message["id"], text["result"])
        if tool == "notice-first":
            notice = {"jsonrpc": "2.0", "method": "notifications/tools/list_changed"}
            ping = {"jsonrpc": "2.0", "id": "server-1", "method": "ping"}
            return Response(sse(notice, ping, text), media_type="text/event-stream")
        if tool == "fail":
            return JSONResponse({"jsonrpc": "2.0", "error": {"code": -32603,
                                 "message": "the tool host is down"}}, 503)
        if tool == "break":
            return StreamingResponse(self.breaking(), media_type="text/event-stream")
        if tool == "slow":
            return StreamingResponse(self.slowly(text), media_type="text/event-stream")
        if tool == "no-answer":   # and no event id to resume from
            return Response(b": nothing\n\n", media_type="text/event-stream")
        if tool == "accepted":
            return Response(status_code=202)
        if tool in ("poll", "poll-lost"):
            # The server ends the stream before the response, to be polled.
            if tool == "poll":
                self.replay["e1"] = b"id: e2\ndata: " + json.dumps(text).encode() + b"\n\n"
            return Response(b"id: e1\nretry: 20\ndata:\n\n", media_type="text/event-stream")
        if tool == "linger":
            return StreamingResponse(self.lingering(text), media_type="text/event-stream")
        raise AssertionError(tool)

    def respond(self, request_id: Any, result: Any,
                headers: dict[str, str] | None = None) -> Response:
        message = {"jsonrpc": "2.0", "id": request_id, "result": result}
        if self.answer == "json":
            return JSONResponse(message, headers=headers)
        return Response(sse(message), media_type="text/event-stream", headers=headers)

    async def breaking(self) -> AsyncIterator[bytes]:
        yield b"id: p\ndata:\n\n"
        raise RuntimeError("the scripted server breaks the stream on purpose")

    async def slowly(self, message: dict[str, Any]) -> AsyncIterator[bytes]:
        yield b"id: p\ndata:\n\n"
        await asyncio.sleep(BOUND)
        yield sse(message)

    async def lingering(self, message: dict[str, Any]) -> AsyncIterator[bytes]:
        yield sse(message)
        await asyncio.sleep(BOUND)

    async def listening(self) -> AsyncIterator[bytes]:
        yield b": listening\n\n"
        while True:
            message = await self.pushed.get()
            yield b"data: " + json.dumps(message).encode() + b"\n\n"


@contextlib.asynccontextmanager
async def serving(app: Any, port: int = 0) -> AsyncIterator[int]:
    server = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=port, log_level="critical",
                                           lifespan="off", timeout_graceful_shutdown=1))
    task = asyncio.create_task(server.serve())
    async with asyncio.timeout(10):
        while not server.started:
            if task.done():
                task.result()
            await asyncio.sleep(0.01)
    try:
        yield server.servers[0].sockets[0].getsockname()[1]
    finally:
        server.should_exit = True
        await asyncio.wait_for(task, 10)


def run(scenario: Callable[[], Awaitable[None]]) -> None:
    async def bounded() -> None:
        async with asyncio.timeout(BOUND):
            await scenario()
    asyncio.run(bounded())


def session_over(config: HttpServerConfig, **kwargs: Any) -> Session:
    return Session(HttpTransport(config, environ={"TOKEN": SECRET}), client_name="test",
                   client_version="1", **kwargs)


def config_for(port: int, path: str = "/mcp", **entry: Any) -> HttpServerConfig:
    return http_server_config("remote", {"url": f"http://127.0.0.1:{port}{path}", **entry})


@pytest.mark.parametrize("answer", ["sse", "json"])
def test_a_session_carries_its_id_and_version_and_ends_with_delete(answer: str) -> None:
    async def scenario() -> None:
        fake = Scripted(answer=answer)
        async with serving(fake.app) as port:
            session = session_over(config_for(port))
            await session.start(timeout=5)
            results = await asyncio.gather(*(
                session.request("tools/call", {"name": "echo", "arguments": {"n": n}})
                for n in range(20)))
            await session.close()
        assert [r["content"][0]["text"] for r in results] == [f'{{"n": {n}}}' for n in range(20)]
        (first, initialize), *later = fake.messages()
        assert initialize["method"] == "initialize"
        assert "mcp-session-id" not in first and "mcp-protocol-version" not in first
        session_id = next(iter({h["mcp-session-id"] for h, _ in later}))
        for headers, _ in later:
            assert headers["accept"] == "application/json, text/event-stream"
            assert headers["mcp-session-id"] == session_id
            assert headers["mcp-protocol-version"] == "2025-11-25"
        assert fake.seen[-1][:2] == ("DELETE", "/mcp")
        assert fake.seen[-1][2]["mcp-session-id"] == session_id
        assert not fake.sessions
    run(scenario)


def test_a_stream_left_open_after_its_response_does_not_hold_the_call() -> None:
    async def scenario() -> None:
        fake = Scripted()
        async with serving(fake.app) as port:
            session = session_over(config_for(port))
            await session.start(timeout=5)
            result = await session.request("tools/call", {"name": "linger"}, timeout=10)
            await session.close()
        assert result["content"][0]["text"] == "{}"
    run(scenario)


def test_a_stream_ended_before_its_response_is_resumed() -> None:
    async def scenario() -> None:
        fake = Scripted()
        async with serving(fake.app) as port:
            session = session_over(config_for(port))
            await session.start(timeout=5)
            result = await session.request("tools/call", {"name": "poll"}, timeout=10)
            await session.close()
        assert result["content"][0]["text"] == "{}"
        (resume,) = [headers for verb, _, headers, _ in fake.seen if verb == "GET"]
        assert resume["last-event-id"] == "e1" and resume["mcp-session-id"]
    run(scenario)


def test_messages_before_the_response_arrive_first() -> None:
    async def scenario() -> None:
        fake = Scripted()
        order: list[str] = []
        async with serving(fake.app) as port:
            session = session_over(config_for(port),
                                   on_notification=lambda method, params: order.append(method))
            await session.start(timeout=5)
            await session.request("tools/call", {"name": "notice-first"})
            order.append("response")
            # The server's ping is answered with a POST of its own.
            async with asyncio.timeout(10):
                while not [m for _, m in fake.messages() if m.get("id") == "server-1"]:
                    await asyncio.sleep(0.02)
            await session.close()
        assert order == ["notifications/tools/list_changed", "response"]
        (answer,) = [m for _, m in fake.messages() if m.get("id") == "server-1"]
        assert answer == {"jsonrpc": "2.0", "id": "server-1", "result": {}}
    run(scenario)


@pytest.mark.parametrize("status", [404, 400])
def test_a_forgotten_session_initializes_again_once(status: int) -> None:
    async def scenario() -> None:
        fake = Scripted(forget_status=status)
        async with serving(fake.app) as port:
            session = session_over(config_for(port))
            await session.start(timeout=5)
            fake.forget()
            results = await asyncio.gather(*(
                session.request("tools/call", {"name": "echo", "arguments": {"n": n}})
                for n in range(5)))
            await session.close()
        assert len(results) == 5
        assert len(fake.messages("initialize")) == 2
    run(scenario)


def test_a_failed_handshake_is_tried_again_by_the_next_call() -> None:
    async def scenario() -> None:
        fake = Scripted()
        async with serving(fake.app) as port:
            session = session_over(config_for(port))
            await session.start(timeout=5)
            fake.forget()
            fake.refuse_initialize = True
            with pytest.raises(TransportError, match="HTTP 503"):
                await session.request("tools/call", {"name": "echo"}, timeout=10)
            fake.refuse_initialize = False
            result = await session.request("tools/call", {"name": "echo"}, timeout=10)
            await session.close()
        assert result["content"][0]["text"] == "{}"
        assert len(fake.messages("initialize")) == 3
    run(scenario)


@pytest.mark.parametrize("tool, message", [
    ("fail", "MCP server 'remote': HTTP 503: the tool host is down"),
    ("break", "MCP server 'remote': the event stream (HTTP 200) broke"),
    ("no-answer", "MCP server 'remote': the answer (HTTP 200) ended without the response"),
    ("accepted", "MCP server 'remote': HTTP 202 to a request, which needs a response"),
    ("poll-lost", "MCP server 'remote': the event stream ended before the response and could "
                  "not be resumed (HTTP 405)"),
])
def test_faults_fail_the_call_they_carry_and_the_next_call_works(tool: str, message: str) -> None:
    async def scenario() -> None:
        fake = Scripted()
        async with serving(fake.app) as port:
            session = session_over(config_for(port))
            await session.start(timeout=5)
            with pytest.raises(TransportError) as failure:
                await session.request("tools/call", {"name": tool}, timeout=10)
            assert str(failure.value).startswith(message)
            result = await session.request("tools/call", {"name": "echo"}, timeout=10)
            await session.close()
        assert result["content"][0]["text"] == "{}"
    run(scenario)


def test_a_server_that_goes_away_fails_calls_until_it_is_back() -> None:
    async def scenario() -> None:
        fake = Scripted()
        async with serving(fake.app) as port:
            session = session_over(config_for(port))
            await session.start(timeout=5)
        with pytest.raises(TransportError, match="MCP server 'remote': connection refused"):
            await session.request("tools/call", {"name": "echo"}, timeout=10)
        async with serving(Scripted().app, port):
            # A new process that knows no session: the call initializes again.
            result = await session.request("tools/call", {"name": "echo"}, timeout=10)
            await session.close()
        assert result["content"][0]["text"] == "{}"
    run(scenario)


def test_a_call_past_its_limit_is_cancelled_on_the_server() -> None:
    async def scenario() -> None:
        fake = Scripted()
        async with serving(fake.app) as port:
            session = session_over(config_for(port))
            await session.start(timeout=5)
            with pytest.raises(TimeoutError):
                await session.request("tools/call", {"name": "slow"}, timeout=0.3)
            async with asyncio.timeout(10):
                while not fake.messages("notifications/cancelled"):
                    await asyncio.sleep(0.02)
            (_, call), = fake.messages("tools/call")
            (_, cancelled), = fake.messages("notifications/cancelled")
            assert cancelled["params"]["requestId"] == call["id"]
            await session.close()
    run(scenario)


def test_closing_with_calls_in_flight_fails_them_and_ends_the_session() -> None:
    async def scenario() -> None:
        fake = Scripted()
        async with serving(fake.app) as port:
            session = session_over(config_for(port))
            await session.start(timeout=5)
            calls = [asyncio.create_task(session.request("tools/call", {"name": "slow"}))
                     for _ in range(5)]
            async with asyncio.timeout(10):
                while len(fake.messages("tools/call")) < 5:
                    await asyncio.sleep(0.02)
            await session.close()
            outcomes = await asyncio.gather(*calls, return_exceptions=True)
            async with asyncio.timeout(10):
                while fake.sessions:
                    await asyncio.sleep(0.02)
        assert all(isinstance(o, TransportError) and "MCP server 'remote'" in str(o)
                   for o in outcomes), outcomes
    run(scenario)


def test_redirects_are_followed_within_the_origin_only() -> None:
    async def scenario() -> None:
        fake = Scripted()
        async with serving(fake.app) as port:
            fake.other_origin = f"http://localhost:{port}/mcp"
            moved = session_over(config_for(port, "/moved"))
            await moved.start(timeout=5)
            await moved.request("tools/call", {"name": "echo", "arguments": {"a": 1}})
            await moved.close()
            away = session_over(config_for(port, "/away"))
            with pytest.raises(TransportError, match="HTTP 308 redirects to another origin"):
                await away.start(timeout=5)
            await away.close()
        # The moved calls arrived whole at /mcp; nothing reached the other origin.
        assert [m["method"] for _, m in fake.messages()][:3] == [
            "initialize", "notifications/initialized", "tools/call"]
        assert {path for _, path, _, _ in fake.seen} == {"/mcp"}
    run(scenario)


def test_the_listening_stream_brings_list_changes() -> None:
    async def scenario() -> None:
        changes = asyncio.Event()
        for offer in (True, False):
            fake = Scripted(offer_stream=offer)
            async with serving(fake.app) as port:
                session = session_over(
                    config_for(port), on_notification=lambda method, params: changes.set())
                await session.start(timeout=5)
                if offer:
                    async with asyncio.timeout(10):
                        while not any(verb == "GET" for verb, *_ in fake.seen):
                            await asyncio.sleep(0.02)
                    fake.pushed.put_nowait({"jsonrpc": "2.0",
                                            "method": "notifications/tools/list_changed"})
                    await asyncio.wait_for(changes.wait(), 10)
                await session.close()
            gets = [headers for verb, _, headers, _ in fake.seen if verb == "GET"]
            # A server whose tools do not announce changes is not asked for a stream.
            assert len(gets) == (1 if offer else 0)
            if offer:
                assert gets[0]["accept"] == "text/event-stream"
                assert gets[0]["mcp-session-id"] == fake.seen[-1][2]["mcp-session-id"]
    run(scenario)


def test_the_host_serves_a_changed_list_from_the_listening_stream() -> None:
    async def scenario() -> None:
        fake = Scripted(offer_stream=True)
        changed = asyncio.Event()
        async with serving(fake.app) as port:
            config = {"mcpServers": {"remote": {"url": f"http://127.0.0.1:{port}/mcp"}}}
            async with McpHost(config) as host:
                host.on_tools_changed(changed.set)
                before = [f.field_name for f in host.fields()]
                async with asyncio.timeout(10):
                    while not any(verb == "GET" for verb, *_ in fake.seen):
                        await asyncio.sleep(0.02)
                fake.tools = [{"name": "echo"}, {"name": "notice-first"}]
                fake.pushed.put_nowait({"jsonrpc": "2.0",
                                        "method": "notifications/tools/list_changed"})
                await asyncio.wait_for(changed.wait(), 10)
                after = [f.field_name for f in host.fields()]
        assert (before, after) == (["remote_echo"], ["remote_echo", "remote_notice_first"])
    run(scenario)


def test_header_values_come_from_the_environment_and_stay_secret(
        caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.DEBUG)   # every logger, httpx's own included

    async def scenario() -> None:
        fake = Scripted()
        async with serving(fake.app) as port:
            config = config_for(port, headers={"Authorization": "Bearer ${TOKEN}",
                                               "X-Plain": "fixed"})
            session = session_over(config)
            await session.start(timeout=5)
            with pytest.raises(TransportError) as failure:
                await session.request("tools/call", {"name": "fail"})
            await session.close()
        for headers, _ in fake.messages():
            assert headers["authorization"] == f"Bearer {SECRET}"
            assert headers["x-plain"] == "fixed"
            assert "cookie" not in headers
        shown = [repr(config), repr(session.transport), str(failure.value), caplog.text]
        assert not [text for text in shown if SECRET in text]
        assert "Authorization" in repr(config) and "Bearer" not in repr(config)
    run(scenario)


def test_http_entries_of_the_config(caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.DEBUG, logger="zarnic_lite_graphql.mcp")
    servers = load_config({"mcpServers": {
        "full": {"type": "http", "url": "https://tools.invalid/mcp", "timeout": 2,
                 "headers": {"Authorization": "Bearer ${TOKEN}"}, "readOnly": ["find"],
                 "allowInsecure": False, "disabled": False},
        "bare": {"url": "http://127.0.0.1:9/mcp"},
        "typed": {"type": "streamable-http", "url": "http://localhost:9/mcp"},
        "local": {"command": "node"},
    }})
    assert servers[:3] == [
        HttpServerConfig("full", "https://tools.invalid/mcp", {"Authorization": "Bearer ${TOKEN}"},
                         2.0, frozenset({"find"})),
        HttpServerConfig("bare", "http://127.0.0.1:9/mcp"),
        HttpServerConfig("typed", "http://localhost:9/mcp")]
    assert servers[3].name == "local"
    assert "server 'full': ignoring the key 'disabled'" in caplog.text
    with pytest.raises(ConfigError, match="server 'old': the HTTP\\+SSE transport of 2024"):
        load_config({"mcpServers": {"old": {"type": "sse", "url": "https://tools.invalid/sse"}}})


@pytest.mark.parametrize("environ, message", [
    ({}, "server 'remote': header 'Authorization' needs the environment variable TOKEN, "
         "which is not set"),
    ({"TOKEN": f"{SECRET}\r\nX-Injected: 1"},
     "server 'remote': header 'Authorization' must be printable ASCII (no line breaks or "
     "control characters)"),
    ({"TOKEN": f"{SECRET}\u00e9"},
     "server 'remote': header 'Authorization' must be printable ASCII (no line breaks or "
     "control characters)"),
])
def test_header_values_that_cannot_be_sent_are_errors_that_hide_them(
        environ: dict[str, str], message: str) -> None:
    config = http_server_config("remote", {"url": "https://127.0.0.1/mcp",
                                           "headers": {"Authorization": "Bearer ${TOKEN}"}})
    with pytest.raises(ConfigError) as failure:
        resolve_headers(config, environ)
    assert str(failure.value) == message


@pytest.mark.parametrize("entry, message", [
    ({"url": "http://tools.invalid/mcp"},
     "server 'remote': refusing http:// to tools.invalid, which is not this machine; use "
     "https://, or set \"allowInsecure\": true to send messages in clear text"),
    ({"url": "http://192.0.2.7:8080/mcp"}, "refusing http:// to 192.0.2.7"),
    ({"url": "http://localhost.invalid/mcp"}, "refusing http:// to localhost.invalid"),
    ({"url": "ftp://127.0.0.1/mcp"}, "must be an http:// or https:// URL"),
    ({"url": "http:///mcp"}, "must be an http:// or https:// URL"),
    ({"url": ""}, "\"url\" must be a non-empty string"),
    ({"url": "https://me:pa55word@127.0.0.1/mcp"}, "\"url\" holds a user name or password"),
    ({"url": "https://127.0.0.1/", "headers": {"Bad Name": "x"}}, "header name 'Bad Name'"),
    ({"url": "https://127.0.0.1/", "headers": ["x"]}, "\"headers\" must map names to strings"),
    ({"url": "https://127.0.0.1/", "timeout": 0}, "\"timeout\" must be a positive number"),
    ({"url": "https://127.0.0.1/", "allowInsecure": "yes"}, "\"allowInsecure\" must be true"),
])
def test_bad_entries_are_refused_before_anything_connects(
        entry: dict[str, Any], message: str, monkeypatch: pytest.MonkeyPatch) -> None:
    def no_network(*args: Any, **kwargs: Any) -> Any:
        raise AssertionError("the refusal tried the network")
    for name in ("getaddrinfo", "create_connection", "socket"):
        monkeypatch.setattr(socket, name, no_network)
    with pytest.raises(ConfigError) as failure:
        http_server_config("remote", entry)
    assert str(failure.value).startswith(message) or message in str(failure.value)


@pytest.mark.parametrize("url", [
    "http://127.0.0.1:1/mcp", "http://127.9.9.9/mcp", "http://localhost/mcp", "http://[::1]:8/mcp",
    "https://tools.invalid/mcp",
])
def test_loopback_or_tls_needs_no_permission(url: str) -> None:
    assert http_server_config("remote", {"url": url}).url == url


def test_allow_insecure_permits_clear_text_to_other_hosts() -> None:
    config = http_server_config("remote", {"url": "http://tools.invalid/mcp",
                                           "allowInsecure": True})
    assert config.allow_insecure


def test_a_response_with_an_array_id_during_the_handshake_is_passed_on_not_raised() -> None:
    # It would otherwise fail the initialize whose stream carried it.
    transport = HttpTransport(config_for(9))
    delivered: list[Any] = []
    transport._on_message = delivered.append
    transport._initialize_ids = {1}
    assert transport._deliver({"jsonrpc": "2.0", "id": [1], "result": {}}, 1) is False
    assert transport._deliver({"jsonrpc": "2.0", "id": 1, "result": {
        "protocolVersion": "2025-11-25", "capabilities": {}}}, 1) is True
    assert len(delivered) == 2 and transport._initialize_ids == set()


def test_a_modern_server_slow_to_answer_the_probe_is_waited_for(
        monkeypatch: pytest.MonkeyPatch) -> None:
    """Over HTTP every request is answered: a modern-only server that takes
    longer than the stdio probe's bound on silence to answer server/discover
    (busy starting, say) is still taken for what it is, not sent the
    handshake it refuses."""
    from zarnic_lite_graphql.mcp.client import _stateless
    monkeypatch.setattr(_stateless, "PROBE_SILENCE_S", 0.05)
    seen: list[str] = []

    async def endpoint(request: Request) -> Response:
        message = json.loads(await request.body())
        seen.append(message["method"])
        if message["method"] != "server/discover":
            return JSONResponse({"jsonrpc": "2.0", "id": message.get("id"), "error": {
                "code": -32601, "message": "Method not found"}}, status_code=404)
        await asyncio.sleep(0.5)
        return JSONResponse({"jsonrpc": "2.0", "id": message["id"], "result": {
            "resultType": "complete", "supportedVersions": ["2026-07-28"],
            "capabilities": {"tools": {}}, "serverInfo": {"name": "slow", "version": "1"}}})

    async def scenario() -> None:
        async with serving(Starlette(routes=[Route("/mcp", endpoint, methods=["POST"])])) as port:
            session = session_over(config_for(port), era="auto")
            try:
                await session.start(10)
                assert session.modern and session.protocol_version == "2026-07-28"
            finally:
                await session.close()
        assert seen == ["server/discover"], seen
    run(scenario)
