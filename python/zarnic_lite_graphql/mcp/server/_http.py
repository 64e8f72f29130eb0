"""The MCP server on Streamable HTTP: one endpoint, `/mcp`, served by
uvicorn and Starlette.

- POST carries one JSON-RPC message. A request is answered with one JSON
  object (`application/json`) once it is done; a notification or a
  response gets 202 with no body.
- Each `initialize` without a session starts a session (at most
  `MAX_SESSIONS`; then the one unused the longest ends): an `McpServer` of
  its own, named by the `Mcp-Session-Id` header of the answer, which every
  later message must carry (400 without it, 404 once it is unknown).
- GET opens the session's event stream, on which the server sends
  `notifications/tools/list_changed`; DELETE ends the session.
- A request from a web page of another site is refused (403): its `Origin`
  must be this machine or the address served, against DNS rebinding.
"""
from __future__ import annotations

import asyncio
import json
import logging
import secrets
from collections.abc import AsyncIterator
from typing import Any
from urllib.parse import urlsplit

import uvicorn
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import Route

from .._jsonrpc import INVALID_REQUEST, PARSE_ERROR, PROTOCOL_VERSIONS, RequestId
from ._protocol import MAX_MESSAGE_BYTES, McpServer, ServedHost

logger = logging.getLogger("zarnic_lite_graphql.mcp.serve")

PATH = "/mcp"
SESSION_HEADER = "mcp-session-id"
VERSION_HEADER = "mcp-protocol-version"
HEARTBEAT_S = 15.0      # an event stream's comment line while nothing happens
MAX_SESSIONS = 1000     # past this, a new session ends the one unused the longest
GRACEFUL_S = 3.0        # shutdown: the longest wait for open connections
_LOCAL_HOSTS = frozenset({"localhost", "127.0.0.1", "::1"})


class _Session:
    """One client's session: its server, the answers its requests wait for
    and its event streams (the newest gets each notification)."""

    def __init__(self, host: ServedHost) -> None:
        self.id = secrets.token_urlsafe(24)
        self.answers: dict[RequestId, bytes] = {}
        self.streams: list[asyncio.Queue[bytes | None]] = []
        self.server = McpServer(host, self._write, watch_tools=False)

    def _write(self, line: bytes, request_id: RequestId | None) -> None:
        if request_id is not None:
            self.answers[request_id] = line
        elif self.streams:
            self.streams[-1].put_nowait(line)
        else:
            logger.debug("session %s: no event stream for %.200r", self.id[:8], line)

    async def aclose(self) -> None:
        for stream in self.streams:
            stream.put_nowait(None)
        await self.server.aclose()


class HttpApp:
    """The endpoint's handlers and the sessions they serve."""

    def __init__(self, host: ServedHost, address: str) -> None:
        self._host = host
        self._address = address.strip("[]")
        self._sessions: dict[str, _Session] = {}
        self._closing: set[asyncio.Future[None]] = set()
        host.on_tools_changed(self._tools_changed)
        self.app = Starlette(routes=[Route(PATH, self._endpoint, methods=["GET", "POST", "DELETE"])])

    def _tools_changed(self) -> None:
        for session in self._sessions.values():
            session.server.tools_changed()

    async def aclose(self) -> None:
        sessions = list(self._sessions.values())
        self._sessions.clear()
        await asyncio.gather(*(session.aclose() for session in sessions))

    def end_streams(self) -> None:
        """Ends every event stream, so that the HTTP server's shutdown does
        not wait for them."""
        for session in self._sessions.values():
            for stream in session.streams:
                stream.put_nowait(None)

    async def _endpoint(self, request: Request) -> Response:
        refusal = self._check_headers(request)
        if refusal is not None:
            return refusal
        if request.method == "POST":
            return await self._post(request)
        session, refusal = self._session(request)
        if session is None:
            assert refusal is not None
            return refusal
        if request.method == "GET":
            return self._events(request, session)
        del self._sessions[session.id]
        await session.aclose()
        return Response(status_code=200)

    def _end_unused(self) -> None:
        """Ends the session unused the longest that runs no request: clients
        that never end their sessions must not pile them up."""
        for session_id, session in list(self._sessions.items())[:-1]:  # not the new one
            if not session.server.running and not session.streams:
                del self._sessions[session_id]
                logger.info("ended the session unused the longest, %s...", session_id[:8])
                closing = asyncio.ensure_future(session.aclose())
                self._closing.add(closing)
                closing.add_done_callback(self._closing.discard)
                return

    def _check_headers(self, request: Request) -> Response | None:
        origin = request.headers.get("origin")
        if origin is not None:
            hostname = urlsplit(origin).hostname or ""
            if hostname not in _LOCAL_HOSTS and hostname != self._address:
                return _http_error(403, f"Forbidden: requests from the origin {origin} are refused")
        version = request.headers.get(VERSION_HEADER)
        if version is not None and version not in PROTOCOL_VERSIONS:
            return _http_error(400, f"Bad Request: unsupported MCP-Protocol-Version {version}")
        return None

    def _session(self, request: Request) -> tuple[_Session | None, Response | None]:
        session_id = request.headers.get(SESSION_HEADER)
        if session_id is None:
            return None, _http_error(400, "Bad Request: no Mcp-Session-Id header; initialize first")
        session = self._sessions.get(session_id)
        if session is None:
            return None, _http_error(404, "Not Found: no such session")
        # Sessions stay in order of last use, the longest unused first.
        self._sessions[session_id] = self._sessions.pop(session_id)
        return session, None

    async def _post(self, request: Request) -> Response:
        body = await request.body()
        if len(body) > MAX_MESSAGE_BYTES:
            return _http_error(413, f"a message is longer than {MAX_MESSAGE_BYTES} bytes",
                               code=PARSE_ERROR)
        try:
            message: Any = json.loads(body)
        except (ValueError, UnicodeDecodeError) as error:
            return _http_error(400, f"Parse error: {error}", code=PARSE_ERROR)
        is_request = isinstance(message, dict) and "method" in message and "id" in message
        starts = is_request and message.get("method") == "initialize"
        if starts and SESSION_HEADER not in request.headers:
            session = _Session(self._host)
            self._sessions[session.id] = session
            if len(self._sessions) > MAX_SESSIONS:
                self._end_unused()
        else:
            found, refusal = self._session(request)
            if found is None:
                assert refusal is not None
                return refusal
            session = found
        if is_request and message["id"] in session.answers:
            return _http_error(400, f"Invalid Request: the id {message['id']!r} is already in use")
        answer = session.server.accept(body)
        if answer is not None:
            if starts:  # a refused initialize starts nothing
                del self._sessions[session.id]
            status = 200 if answer.get("id") is not None else 400
            return JSONResponse(answer, status_code=status)
        if not is_request:
            return Response(status_code=202)
        request_id: RequestId = message["id"]  # accept refuses any other kind of id
        task = session.server.request_task(request_id)
        if task is not None:
            await asyncio.wait([task])
        line = session.answers.pop(request_id, None)
        if line is None:
            # Cancelled by the client (or the shutdown): no answer is sent.
            if starts:
                self._sessions.pop(session.id, None)
            return Response(status_code=204)
        headers = None
        if starts:
            if "result" in json.loads(line):
                headers = {"Mcp-Session-Id": session.id}
            else:  # a refused initialize starts nothing
                self._sessions.pop(session.id, None)
        return Response(line, media_type="application/json", headers=headers)

    def _events(self, request: Request, session: _Session) -> Response:
        if "text/event-stream" not in request.headers.get("accept", "text/event-stream"):
            return _http_error(406, "Not Acceptable: the event stream is text/event-stream")
        queue: asyncio.Queue[bytes | None] = asyncio.Queue()
        session.streams.append(queue)

        async def events() -> AsyncIterator[bytes]:
            try:
                yield b": stream open\n\n"
                while True:
                    try:
                        line = await asyncio.wait_for(queue.get(), HEARTBEAT_S)
                    except TimeoutError:
                        yield b": still here\n\n"
                        continue
                    if line is None:
                        return
                    yield b"event: message\ndata: " + line.rstrip(b"\n") + b"\n\n"
            finally:
                if queue in session.streams:
                    session.streams.remove(queue)

        return StreamingResponse(events(), media_type="text/event-stream",
                                 headers={"Cache-Control": "no-cache"})


def _http_error(status: int, message: str, *, code: int = INVALID_REQUEST) -> Response:
    return JSONResponse({"jsonrpc": "2.0", "id": None, "error": {"code": code, "message": message}},
                        status_code=status)


class _Server(uvicorn.Server):
    def __init__(self, config: uvicorn.Config, app: HttpApp) -> None:
        super().__init__(config)
        self._http_app = app

    async def shutdown(self, sockets: Any = None) -> None:
        self._http_app.end_streams()
        await super().shutdown(sockets)


async def serve_http(host: ServedHost, address: str, port: int) -> None:
    """Serves `host` on http://address:port/mcp until the task is cancelled
    or the process is told to stop (SIGINT, SIGTERM)."""
    app = HttpApp(host, address)
    config = uvicorn.Config(app.app, host=address, port=port, log_level="warning",
                            lifespan="off", access_log=False,
                            timeout_graceful_shutdown=int(GRACEFUL_S))
    server = _Server(config, app)
    logger.info("serving MCP on http://%s:%d%s", address, port, PATH)
    try:
        await server.serve()
    finally:
        await app.aclose()
