"""Stateless requests on `serve`'s HTTP endpoint (the 2026-07-28 revision).

A request that names its version (in `_meta`, or in the MCP-Protocol-Version
header) needs no session: it is checked (headers against the body, the
per-request fields), served by an `McpServer` of its own, and answered on
its own POST, with JSON, or for `subscriptions/listen` with an event stream
that stays open until the client goes or the server stops. Any instance of
`serve` can answer any such request.

Refusals carry the status the revision gives them: 400 for malformed
per-request fields, header mismatches and unsupported versions, 404 for a
method that is not served, and the JSON-RPC error in the body.
"""
from __future__ import annotations

import asyncio
import json
import logging
from collections.abc import AsyncIterator
from typing import TYPE_CHECKING, Any

from starlette.requests import Request
from starlette.responses import JSONResponse, Response, StreamingResponse

from .._eras import HEADER_MISMATCH, HEADER_VERSION, MODERN_ERRORS, is_modern, request_version
from .._jsonrpc import (INVALID_PARAMS, INVALID_REQUEST, METHOD_NOT_FOUND, PROTOCOL_VERSIONS,
                        Message, RequestId, error_response, is_request_id)
from . import _stateless
from ._errors import RequestError
from . import _http_auth
from ._forwarding import Forwarder
from ._protocol import McpServer, ServedHost

if TYPE_CHECKING:
    from ._gateway import Caller, Gateway

logger = logging.getLogger("zarnic_lite_graphql.mcp.serve")

HEARTBEAT_S = 15.0


def is_stateless(request: Request, message: Any) -> bool:
    """Whether a POST belongs to the stateless revision: its header or its
    `_meta` names a version that is not a handshake's."""
    header = request.headers.get(HEADER_VERSION)
    if header is not None and header not in PROTOCOL_VERSIONS:
        return True
    if isinstance(message, dict):
        params = message.get("params")
        if isinstance(params, dict) and request_version(params) is not None:
            return True
    return False


def status_of(answer: Message) -> int:
    error = answer.get("error")
    if not isinstance(error, dict):
        return 200
    code = error.get("code")
    if code == METHOD_NOT_FOUND:
        return 404
    if code in MODERN_ERRORS:
        return 400
    return 200


class StatelessRequests:
    """The stateless requests in flight on one endpoint, so that a change
    of the tool list reaches every open subscription, and a shutdown ends
    them."""

    def __init__(self, host: ServedHost, forwarder: Forwarder | None = None,
                 gateway: Gateway | None = None) -> None:
        self._host = host
        self._forwarder = forwarder
        self._gateway = gateway
        self._servers: set[McpServer] = set()

    @property
    def running(self) -> int:
        return sum(server.running for server in self._servers)

    def tools_changed(self) -> None:
        for server in list(self._servers):
            server.tools_changed()

    async def aclose(self) -> None:
        await asyncio.gather(*(server.aclose() for server in list(self._servers)))

    async def answer(self, request: Request, message: Any, caller: Caller | None = None,
                     ) -> Response:
        """Answers one stateless POST, as `caller` when a gateway
        authenticated it (its limits and policy apply as to a session's)."""
        slot = None
        if self._gateway is not None and isinstance(message, dict) and "id" in message:
            slot, refusal = _http_auth.acquire(self._gateway, caller, message.get("method"))
            if refusal is not None:
                return refusal
        try:
            return await self._checked(request, message, caller)
        finally:
            if slot is not None:
                slot.release()

    async def _checked(self, request: Request, message: Any, caller: Caller | None) -> Response:
        if not isinstance(message, dict) or "method" not in message:
            return _refusal(None, INVALID_REQUEST,
                            "Invalid Request: this revision takes one request per POST", 400)
        if "id" not in message:
            return Response(status_code=202)  # no notification of this revision needs an answer
        if not is_request_id(message.get("id")):
            return _refusal(None, INVALID_REQUEST, "Invalid Request: an id is a string or an "
                            "integer", 400)
        request_id: RequestId = message["id"]
        params = message.get("params")
        try:
            if not isinstance(params, dict):
                raise RequestError(INVALID_PARAMS, "Invalid params: _meta must name the protocol "
                                   "version, the client capabilities and the client")
            header = request.headers.get(HEADER_VERSION)
            named = request_version(params)
            if header is not None and named is not None and header != named:
                raise RequestError(HEADER_MISMATCH, f"Header mismatch: MCP-Protocol-Version "
                                   f"{header!r} differs from the body's {named!r}")
            if _stateless.request_era(params) is None:
                if header is not None and not is_modern(header) and header not in PROTOCOL_VERSIONS:
                    raise _stateless.unsupported_version(header)
                raise RequestError(INVALID_PARAMS, "Invalid params: _meta must name the protocol "
                                   "version, the client capabilities and the client")
            _stateless.check_headers(request.headers, message, self._tool_schemas())
        except RequestError as error:
            status = 400 if error.code in (INVALID_PARAMS, HEADER_MISMATCH) or (
                error.code in MODERN_ERRORS) else 200
            return _refusal(request_id, error.code, error.message, status, error.data)
        if message.get("method") == "subscriptions/listen":
            return self._stream(request_id, json.dumps(message), caller)
        return await self._answer(request, request_id, json.dumps(message), caller)

    def _tool_schemas(self) -> dict[str, Message]:
        if self._forwarder is None:
            return {}
        return {tool["name"]: tool for tool in self._forwarder.tools()
                if isinstance(tool.get("name"), str)}

    async def _answer(self, request: Request, request_id: RequestId, text: str,
                      caller: Caller | None) -> Response:
        """One request's answer: JSON when nothing else comes first, else
        (when the client takes one) an event stream of what its handling
        sends (progress, log lines), then the answer."""
        streams = "text/event-stream" in request.headers.get("accept", "")
        answers: dict[RequestId, bytes] = {}
        related: asyncio.Queue[bytes | None] = asyncio.Queue()

        def write(line: bytes, answered: RequestId | None) -> None:
            if answered == request_id:
                answers[request_id] = line

        def write_related(line: bytes, _related: RequestId) -> None:
            if streams:
                related.put_nowait(line)

        server = McpServer(self._host, write, watch_tools=False, forwarder=self._forwarder,
                           write_related=write_related, access=self._gateway)
        self._servers.add(server)
        closed = False
        try:
            refusal = server.accept(text, caller)
            if refusal is not None:
                return JSONResponse(refusal, status_code=status_of(refusal))
            task = server.request_task(request_id)
            if task is not None:
                task.add_done_callback(lambda _: related.put_nowait(None))
                first = await related.get()
                if first is not None:
                    closed = True  # the stream's end closes the server
                    return StreamingResponse(self._events(server, first, related, answers,
                                                          request_id),
                                             media_type="text/event-stream",
                                             headers={"Cache-Control": "no-cache",
                                                      "X-Accel-Buffering": "no"})
        finally:
            if not closed:
                self._servers.discard(server)
                await server.aclose()
        line = answers.get(request_id)
        if line is None:
            return Response(status_code=204)
        return Response(line, status_code=status_of(json.loads(line)),
                        media_type="application/json")

    async def _events(self, server: McpServer, first: bytes,
                      related: asyncio.Queue[bytes | None], answers: dict[RequestId, bytes],
                      request_id: RequestId) -> AsyncIterator[bytes]:
        try:
            yield _event(first)
            while (line := await related.get()) is not None:
                yield _event(line)
            answer = answers.get(request_id)
            if answer is not None:
                yield _event(answer)
        finally:
            self._servers.discard(server)
            await server.aclose()

    def _stream(self, request_id: RequestId, text: str, caller: Caller | None) -> Response:
        queue: asyncio.Queue[bytes | None] = asyncio.Queue()

        def write(line: bytes, _related: RequestId | None) -> None:
            queue.put_nowait(line)

        server = McpServer(self._host, write, watch_tools=False, forwarder=self._forwarder,
                           write_related=write, access=self._gateway)
        self._servers.add(server)

        async def events() -> AsyncIterator[bytes]:
            try:
                refusal = server.accept(text, caller)
                if refusal is not None:
                    yield _event(json.dumps(refusal).encode())
                    return
                task = server.request_task(request_id)
                if task is not None:
                    task.add_done_callback(lambda _: queue.put_nowait(None))
                while True:
                    try:
                        line = await asyncio.wait_for(queue.get(), HEARTBEAT_S)
                    except TimeoutError:
                        yield b":\n\n"
                        continue
                    if line is None:
                        # The task ended: what it wrote last is in the queue.
                        while not queue.empty():
                            rest = queue.get_nowait()
                            if rest is not None:
                                yield _event(rest)
                        return
                    yield _event(line)
            finally:
                self._servers.discard(server)
                await server.aclose()

        return StreamingResponse(events(), media_type="text/event-stream",
                                 headers={"Cache-Control": "no-cache", "X-Accel-Buffering": "no"})


def _event(line: bytes) -> bytes:
    return b"event: message\ndata: " + line.rstrip(b"\n") + b"\n\n"


def _refusal(request_id: object, code: int, message: str, status: int,
             data: object = None) -> Response:
    return JSONResponse(error_response(request_id, code, message, data), status_code=status)

