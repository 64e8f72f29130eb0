"""The MCP server on Streamable HTTP: one endpoint, `/mcp`, served by
uvicorn and Starlette.

- POST carries one JSON-RPC message. A request is answered with one JSON
  object (`application/json`) once it is done; a notification or a
  response gets 202 with no body.
- Each `initialize` without a session starts a session (at most
  `MAX_SESSIONS`; then the one unused the longest ends): an `McpServer` of
  its own, named by the `Mcp-Session-Id` header of the answer, which every
  later message must carry (400 without it, 404 once it is unknown). What
  the handshake settled goes to the session store (`_session_store`): with
  a shared one, another instance carries the session on, and hands a
  stateless retry that brings a client's answers to the instance whose
  call waits for them (`_input_relay`).
- A request whose handling sends messages of its own first (progress, log
  lines, a request of the client) is answered with an event stream, when
  the client accepts one: those messages, then the answer.
- GET opens the session's event stream, on which the server sends what
  belongs to no request (list changes, say); DELETE ends the session.
- Every event stream opens with a priming event (an id and a `retry`), and
  its events carry ids: a session keeps its last `MAX_EVENTS`, and a GET
  with `Last-Event-ID` replays what followed that event on its stream and
  carries the stream on (a request's, until its answer).
- A request from a web page of another site is refused (403): its `Origin`
  must be this machine or the address served, against DNS rebinding.
- A request of the stateless revision (its version in `_meta` or in the
  MCP-Protocol-Version header) needs no session: `_stateless_http` serves
  it, and any instance of `serve` can.
- `/healthz` and `/readyz` (`_health`) answer load balancers; SIGTERM drops
  readiness, drains the calls in flight within a bound, then stops.
- With a gateway (`_gateway`), each request is authenticated first and
  runs as its caller, a session stays with the client that started it,
  and the resource metadata and `/metrics` are served (`_http_auth`).
"""
from __future__ import annotations

import asyncio
import contextlib
import itertools
import json
import logging
import secrets
import signal
import time
from collections import deque
from collections.abc import AsyncIterator, Iterator
from typing import TYPE_CHECKING, Any
from urllib.parse import urlsplit

import uvicorn
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import BaseRoute, Route

from .._eras import is_modern
from .._jsonrpc import (INVALID_REQUEST, PARSE_ERROR, PROTOCOL_VERSIONS, Message, RequestId,
                        is_request_id)
from ._forwarding import Forwarder
from ._health import DRAIN_S, Health
from ._input_relay import close_relay, open_relay
from ._session_store import MemoryStore, SessionStore, StoreUnavailable
from ._stateless import LOG_LEVELS
from ._protocol import MAX_MESSAGE_BYTES, McpServer, ServedHost
from ._stateless_http import StatelessRequests, is_stateless
from . import _http_auth

if TYPE_CHECKING:
    from ._gateway import Caller, Gateway

logger = logging.getLogger("zarnic_lite_graphql.mcp.serve")

PATH = "/mcp"
SESSION_HEADER = "mcp-session-id"
VERSION_HEADER = "mcp-protocol-version"
HEARTBEAT_S = 15.0      # an event stream's comment line while nothing happens
MAX_SESSIONS = 1000     # past this, a new session ends the one unused the longest
GRACEFUL_S = 3.0        # shutdown: the longest wait for open connections
_LOCAL_HOSTS = frozenset({"localhost", "127.0.0.1", "::1"})
MAX_EVENTS = 1000       # per session, kept for replay
RETRY_MS = 1000         # the reconnection pause a priming event asks for
STANDALONE = "g"        # the key of a session's GET stream

_Event = tuple[str, bytes]  # (event id, message line)


class _Stream:
    """One request's answer: its early messages and answer until the POST
    decides how to answer, then, as an event stream, every message with an
    id, handed to the connection that carries the stream now (if any)."""

    def __init__(self, key: str, session: _Session, events_ok: bool) -> None:
        self.key = key
        self.session = session
        self.events_ok = events_ok    # the client accepts an event stream
        self.early: list[bytes] = []
        self.final: bytes | None = None
        self.ended = False
        self.sse = False
        self.consumer: asyncio.Queue[_Event | None] | None = None
        self.changed = asyncio.Event()

    def put(self, line: bytes, *, final: bool = False) -> None:
        if self.ended:
            return
        if self.sse:
            event_id = self.session.store(self.key, line)
            if self.consumer is not None:
                self.consumer.put_nowait((event_id, line))
            if final:
                self.end()
            return
        if final:
            self.final = line
        else:
            self.early.append(line)
        self.changed.set()

    def end(self) -> None:
        if self.final is not None and not self.sse:
            self.ended = True
        elif not self.ended:
            self.ended = True
            if self.consumer is not None:
                self.consumer.put_nowait(None)
        self.changed.set()

    def start_events(self) -> asyncio.Queue[_Event | None]:
        """Turns the answer into an event stream; its queue."""
        self.sse = True
        queue: asyncio.Queue[_Event | None] = asyncio.Queue()
        self.consumer = queue
        for line in self.early:
            queue.put_nowait((self.session.store(self.key, line), line))
        self.early.clear()
        if self.final is not None:
            queue.put_nowait((self.session.store(self.key, self.final), self.final))
            self.final = None
            self.ended = True
        if self.ended:
            queue.put_nowait(None)
        return queue


class _Session:
    """One client's session: its server, the streams of its running
    requests, its event streams (the newest GET stream gets each message
    that belongs to no request) and the events kept for replay."""

    def __init__(self, host: ServedHost, forwarder: Forwarder | None,
                 gateway: Gateway | None = None, client: str | None = None,
                 session_id: str | None = None) -> None:
        self.id = session_id or secrets.token_urlsafe(24)
        self.touched = time.monotonic()
        self.client = client
        """The client that started it (with authentication): only it may use it."""
        self.posts: dict[RequestId, _Stream] = {}
        self.by_key: dict[str, _Stream] = {}
        self.streams: list[asyncio.Queue[_Event | None]] = []
        self.events: deque[tuple[str, int, bytes]] = deque(maxlen=MAX_EVENTS)
        self._seq = itertools.count(1)
        self.last_seq = 0
        self._keys = itertools.count(1)
        self.server = McpServer(host, self._write, watch_tools=False, forwarder=forwarder,
                                write_related=self._write_related, access=gateway)

    def new_stream(self, request_id: RequestId, events_ok: bool) -> _Stream:
        stream = _Stream(f"r{next(self._keys)}", self, events_ok)
        self.posts[request_id] = stream
        self.by_key[stream.key] = stream
        while len(self.by_key) > MAX_EVENTS:
            del self.by_key[next(iter(self.by_key))]
        return stream

    def store(self, key: str, line: bytes) -> str:
        seq = next(self._seq)
        self.last_seq = seq
        self.events.append((key, seq, line))
        return f"{key}-{seq}"

    def _write(self, line: bytes, request_id: RequestId | None) -> bool:
        """False when no stream was open to take a line of no request."""
        stream = self.posts.get(request_id) if request_id is not None else None
        if stream is not None:
            stream.put(line, final=True)
            return True
        event_id = self.store(STANDALONE, line)
        if self.streams:
            self.streams[-1].put_nowait((event_id, line))
            return True
        logger.debug("session %s: no event stream for %.200r", self.id[:8], line)
        return False

    def _write_related(self, line: bytes, request_id: RequestId) -> bool:
        stream = self.posts.get(request_id)
        if stream is not None and stream.events_ok:
            stream.put(line)
            return True
        return self._write(line, None)

    def end_streams(self) -> None:
        for queue in self.streams:
            queue.put_nowait(None)
        for stream in self.posts.values():
            if stream.sse:
                stream.end()

    async def aclose(self) -> None:
        self.end_streams()
        await self.server.aclose()


class HttpApp:
    """The endpoint's handlers and the sessions they serve."""

    def __init__(self, host: ServedHost, address: str,
                 forwarder: Forwarder | None = None, gateway: Gateway | None = None,
                 store: SessionStore | None = None) -> None:
        self._host = host
        self._store: SessionStore = store if store is not None else MemoryStore()
        self._forwarder = forwarder
        self._gateway = gateway
        self._address = address.strip("[]")
        self._sessions: dict[str, _Session] = {}
        self._closing: set[asyncio.Future[None]] = set()
        self.stateless = StatelessRequests(host, forwarder, gateway)
        self.health = Health(host.servers)
        host.on_tools_changed(self._tools_changed)
        routes: list[BaseRoute] = [Route(PATH, self._endpoint, methods=["GET", "POST", "DELETE"]),
                                   *self.health.routes()]
        if gateway is not None:
            gateway.on_reload(self._tools_changed)  # what a client sees may have changed
            routes += _http_auth.routes(gateway)
        self.app = Starlette(routes=routes)

    def _tools_changed(self) -> None:
        for session in self._sessions.values():
            session.server.tools_changed()
        self.stateless.tools_changed()

    async def aclose(self) -> None:
        sessions = list(self._sessions.values())
        self._sessions.clear()
        await asyncio.gather(self.stateless.aclose(),
                             *(session.aclose() for session in sessions))
        await self._store.aclose()

    def end_streams(self) -> None:
        """Ends every event stream, so that the HTTP server's shutdown does
        not wait for them."""
        for session in self._sessions.values():
            session.end_streams()
        closing = asyncio.ensure_future(self.stateless.aclose())
        self._closing.add(closing)
        closing.add_done_callback(self._closing.discard)

    async def _endpoint(self, request: Request) -> Response:
        refusal = self._check_headers(request)
        if refusal is not None:
            return refusal
        caller: Caller | None = None
        if self._gateway is not None:
            caller, refusal = await _http_auth.authenticate(self._gateway, request)
            if refusal is not None:
                return refusal
        if request.method == "POST":
            self.health.call_started()
            try:
                return await self._post(request, caller)
            finally:
                self.health.call_ended()
        if SESSION_HEADER not in request.headers and request.headers.get(VERSION_HEADER) not in (
                None, *PROTOCOL_VERSIONS):
            return _http_error(405, f"Method Not Allowed: {request.method} has no use without a "
                               "session")
        session, refusal = await self._session(request, caller)
        if session is None:
            assert refusal is not None
            return refusal
        if request.method == "GET":
            return self._events(request, session)
        del self._sessions[session.id]
        await session.aclose()
        await self._forget(session.id)
        return Response(status_code=200)

    async def _forget(self, session_id: str) -> None:
        try:
            await self._store.delete(session_id)
        except StoreUnavailable as error:
            logger.warning("session %s... ended here, but %s", session_id[:8], error)

    def _end_unused(self) -> None:
        """Ends the session unused the longest that runs no request: clients
        that never end their sessions must not pile them up."""
        for session_id, session in list(self._sessions.items())[:-1]:  # not the new one
            if not session.server.running and not session.streams:
                del self._sessions[session_id]
                logger.info("ended the session unused the longest, %s...", session_id[:8])
                closing = asyncio.ensure_future(self._end(session))
                self._closing.add(closing)
                closing.add_done_callback(self._closing.discard)
                return

    def _check_headers(self, request: Request) -> Response | None:
        origin = request.headers.get("origin")
        if origin is not None:
            try:
                hostname = urlsplit(origin).hostname or ""
            except ValueError:  # "http://[::1", say: no origin of ours
                hostname = ""
            if hostname not in _LOCAL_HOSTS and hostname != self._address:
                return _http_error(403, f"Forbidden: requests from the origin {origin} are refused")
        version = request.headers.get(VERSION_HEADER)
        if (version is not None and version not in PROTOCOL_VERSIONS and not is_modern(version)
                and request.method != "POST"):
            return _http_error(400, f"Bad Request: unsupported MCP-Protocol-Version {version}")
        return None

    async def _end(self, session: _Session) -> None:
        await session.aclose()
        await self._forget(session.id)

    async def _session(self, request: Request,
                       caller: Caller | None) -> tuple[_Session | None, Response | None]:
        session_id = request.headers.get(SESSION_HEADER)
        if session_id is None:
            return None, _http_error(400, "Bad Request: no Mcp-Session-Id header; initialize first")
        session = self._sessions.get(session_id)
        if session is None:
            session, refusal = await self._adopt(session_id, caller)
            if session is None:
                return None, refusal
        elif time.monotonic() - session.touched > self._store.ttl / 4:
            session.touched = time.monotonic()
            try:
                await self._store.touch(session_id)
            except StoreUnavailable as error:
                logger.warning("session %s...: %s", session_id[:8], error)
            if self._sessions.get(session_id) is not session:
                # A DELETE ended it meanwhile.
                return None, _http_error(404, "Not Found: no such session")
        if session.client is not None and (caller is None or caller.name != session.client):
            return None, _http_error(403, "Forbidden: the session belongs to another client")
        # Sessions stay in order of last use, the longest unused first.
        self._sessions[session_id] = self._sessions.pop(session_id)
        return session, None

    async def _adopt(self, session_id: str,
                     caller: Caller | None) -> tuple[_Session | None, Response | None]:
        """A session that another instance started, from the shared store."""
        try:
            record = await self._store.get(session_id)
        except StoreUnavailable as error:
            return None, _http_error(503, f"Service Unavailable: {error}")
        if record is None or session_id in self._sessions:
            found = self._sessions.get(session_id)
            if found is not None:
                return found, None
            return None, _http_error(404, "Not Found: no such session")
        client = record.get("client")
        session = _Session(self._host, self._forwarder, self._gateway,
                           client if isinstance(client, str) else None, session_id)
        capabilities = record.get("capabilities")
        session.server.resume(capabilities if isinstance(capabilities, dict) else {})
        level = record.get("logLevel")
        session.server.log_level = level if level in LOG_LEVELS else None
        self._sessions[session_id] = session
        logger.info("carrying on session %s... from the session store", session_id[:8])
        if len(self._sessions) > MAX_SESSIONS:
            self._end_unused()
        return session, None

    async def _remember(self, session: _Session, answer: Message) -> None:
        result = answer.get("result")
        version = result.get("protocolVersion") if isinstance(result, dict) else None
        try:
            await self._store.put(session.id, {
                "version": version, "capabilities": session.server.client_capabilities,
                "client": session.client})
        except StoreUnavailable as error:
            logger.warning("session %s... is served by this instance alone: %s",
                           session.id[:8], error)

    async def _remember_level(self, session: _Session) -> None:
        """The log level the client set goes with its session's record, for
        the instance that carries the session on."""
        try:
            record = await self._store.get(session.id)
            if record is not None and record.get("logLevel") != session.server.log_level:
                await self._store.put(session.id, {**record, "logLevel": session.server.log_level})
        except StoreUnavailable as error:
            logger.warning("session %s...: its log level stays on this instance: %s",
                           session.id[:8], error)

    async def _post(self, request: Request, caller: Caller | None) -> Response:
        body = await request.body()
        if len(body) > MAX_MESSAGE_BYTES:
            return _http_error(413, f"a message is longer than {MAX_MESSAGE_BYTES} bytes",
                               code=PARSE_ERROR)
        try:
            message: Any = json.loads(body)
        except (ValueError, UnicodeDecodeError) as error:
            return _http_error(400, f"Parse error: {error}", code=PARSE_ERROR)
        if is_stateless(request, message) and SESSION_HEADER not in request.headers:
            return await self.stateless.answer(request, message, caller)
        is_request = isinstance(message, dict) and "method" in message and "id" in message
        starts = is_request and message.get("method") == "initialize"
        if starts and SESSION_HEADER not in request.headers:
            session = _Session(self._host, self._forwarder, self._gateway,
                               None if caller is None else caller.name)
            self._sessions[session.id] = session
            if len(self._sessions) > MAX_SESSIONS:
                self._end_unused()
        else:
            found, refusal = await self._session(request, caller)
            if found is None:
                assert refusal is not None
                return refusal
            session = found
        stream = None
        if is_request and is_request_id(message["id"]):  # else accept refuses it
            if message["id"] in session.posts:
                return _http_error(400,
                                   f"Invalid Request: the id {message['id']!r} is already in use")
        slot = None
        if self._gateway is not None and is_request:
            refusal = _http_auth.step_up(self._gateway, self._forwarder, caller, message)
            if refusal is not None:
                return refusal
            slot, refusal = _http_auth.acquire(self._gateway, caller, message.get("method"))
            if refusal is not None:
                if starts:
                    self._sessions.pop(session.id, None)
                return refusal
        try:
            return await self._run(request, body, message, session, caller, is_request, starts)
        finally:
            if slot is not None:
                slot.release()

    async def _run(self, request: Request, body: bytes, message: Any, session: _Session,
                   caller: Caller | None, is_request: bool, starts: bool) -> Response:
        stream = None
        if is_request and is_request_id(message["id"]):  # else accept refuses it
            stream = session.new_stream(message["id"],
                                        "text/event-stream" in request.headers.get("accept", ""))
        answer = session.server.accept(body, caller)
        if answer is not None:
            if stream is not None:
                session.posts.pop(message["id"], None)
            if starts:  # a refused initialize starts nothing
                del self._sessions[session.id]
            status = 200 if answer.get("id") is not None else 400
            return JSONResponse(answer, status_code=status)
        if not is_request or stream is None:
            return Response(status_code=202)
        request_id: RequestId = message["id"]  # accept refuses any other kind of id
        task = session.server.request_task(request_id)

        def ended(_: object) -> None:
            session.posts.pop(request_id, None)
            stream.end()
        if task is None:
            ended(None)
        else:
            task.add_done_callback(ended)
        gateway = self._gateway
        if gateway is not None:
            gateway.metrics.count_request(message.get("method"))
            gateway.metrics.in_flight.inc()
        try:
            while not (stream.ended or stream.early):
                stream.changed.clear()
                await stream.changed.wait()
        finally:
            if gateway is not None:
                gateway.metrics.in_flight.dec()
        if message.get("method") == "logging/setLevel" and session.server.log_level is not None:
            await self._remember_level(session)
        if stream.early:
            opened = session.last_seq  # the early messages follow the priming event
            return self._stream_response(session, stream.key, stream.start_events(), opened)
        line, stream.final = stream.final, None
        session.by_key.pop(stream.key, None)  # answered in one piece: nothing to resume
        if line is None:
            # Cancelled by the client (or the shutdown): no answer is sent.
            if starts:
                self._sessions.pop(session.id, None)
            return Response(status_code=204)
        headers = None
        if starts:
            answer = json.loads(line)
            if "result" in answer:
                headers = {"Mcp-Session-Id": session.id}
                await self._remember(session, answer)
            else:  # a refused initialize starts nothing
                self._sessions.pop(session.id, None)
        return Response(line, media_type="application/json", headers=headers)

    def _events(self, request: Request, session: _Session) -> Response:
        if "text/event-stream" not in request.headers.get("accept", "text/event-stream"):
            return _http_error(406, "Not Acceptable: the event stream is text/event-stream")
        queue: asyncio.Queue[_Event | None] = asyncio.Queue()
        last = request.headers.get("last-event-id")
        key, _, seq_text = (last or "").rpartition("-")
        if last is not None and seq_text.isdigit() and (key == STANDALONE or key in session.by_key):
            # Resumption: what followed that event on its stream, then the
            # stream itself as it goes on.
            seq = int(seq_text)
            for event_key, event_seq, line in session.events:
                if event_key == key and event_seq > seq:
                    queue.put_nowait((f"{event_key}-{event_seq}", line))
            if key != STANDALONE:
                stream = session.by_key[key]
                if stream.ended or not stream.sse:
                    queue.put_nowait(None)
                else:
                    if stream.consumer is not None:
                        stream.consumer.put_nowait(None)  # the old connection lets go
                    stream.consumer = queue
                return self._stream_response(session, key, queue, seq)
            session.streams.append(queue)
            return self._stream_response(session, key, queue, seq)
        session.streams.append(queue)
        return self._stream_response(session, STANDALONE, queue, session.last_seq)

    def _stream_response(self, session: _Session, key: str, queue: asyncio.Queue[_Event | None],
                         opened: int) -> StreamingResponse:
        """An event stream of `queue`'s events, opened by a priming event:
        the id to resume from (`opened`, the stream's last event before
        this connection) and the pause before reconnecting."""
        priming = f"id: {key}-{opened}\nretry: {RETRY_MS}\ndata: \n\n".encode()

        async def events() -> AsyncIterator[bytes]:
            try:
                yield priming
                while True:
                    try:
                        item = await asyncio.wait_for(queue.get(), HEARTBEAT_S)
                    except TimeoutError:
                        yield b": still here\n\n"
                        continue
                    if item is None:
                        return
                    event_id, line = item
                    yield (b"id: " + event_id.encode() + b"\nevent: message\ndata: "
                           + line.rstrip(b"\n") + b"\n\n")
            finally:
                if queue in session.streams:
                    session.streams.remove(queue)
                owner = session.by_key.get(key)
                if owner is not None and owner.consumer is queue:
                    owner.consumer = None

        return StreamingResponse(events(), media_type="text/event-stream",
                                 headers={"Cache-Control": "no-cache"})


def _http_error(status: int, message: str, *, code: int = INVALID_REQUEST) -> Response:
    return JSONResponse({"jsonrpc": "2.0", "id": None, "error": {"code": code, "message": message}},
                        status_code=status)


class _Server(uvicorn.Server):
    def __init__(self, config: uvicorn.Config, app: HttpApp, drain: float) -> None:
        super().__init__(config)
        self._http_app = app
        self._drain = drain
        self._draining: asyncio.Task[None] | None = None
        self._loop: asyncio.AbstractEventLoop | None = None

    async def serve(self, sockets: Any = None) -> None:
        self._loop = asyncio.get_running_loop()
        await super().serve(sockets)

    def handle_exit(self, sig: int, frame: Any) -> None:
        # SIGTERM: readiness drops, the calls in flight drain, then the
        # server stops; a second signal (or SIGINT) stops it at once.
        if sig != signal.SIGTERM or self._draining is not None or self._loop is None:
            super().handle_exit(sig, frame)
            return
        self._loop.call_soon_threadsafe(self._start_draining)

    def _start_draining(self) -> None:
        if self._draining is None:
            logger.info("SIGTERM: not ready any more; draining the calls in flight")
            self._draining = asyncio.ensure_future(self._drain_then_exit())

    async def _drain_then_exit(self) -> None:
        try:
            await self._http_app.health.drain(self._drain)
        finally:
            self.should_exit = True

    async def shutdown(self, sockets: Any = None) -> None:
        self._http_app.end_streams()
        await super().shutdown(sockets)


class _QuietServer(uvicorn.Server):
    """A second server in the process: the main one handles the signals."""

    @contextlib.contextmanager
    def capture_signals(self) -> Iterator[None]:
        yield


async def serve_http(host: ServedHost, address: str, port: int, *,
                     forwarder: Forwarder | None = None, gateway: Gateway | None = None,
                     metrics_address: tuple[str, int] | None = None, drain: float = DRAIN_S,
                     store: SessionStore | None = None) -> None:
    """Serves `host` on http://address:port/mcp until the task is cancelled
    or the process is told to stop (SIGINT; SIGTERM after draining for up
    to `drain` seconds); with `gateway`, as that gateway, and its /metrics
    also without authentication on `metrics_address` when given."""
    app = HttpApp(host, address, forwarder, gateway, store)
    app.health.started = True  # the caller has started the host
    # With a shared store, retries of calls waiting here can come through others.
    relay = await open_relay(store) if store is not None else None
    config = uvicorn.Config(app.app, host=address, port=port, log_level="warning",
                            lifespan="off", access_log=False,
                            timeout_graceful_shutdown=int(GRACEFUL_S))
    server = _Server(config, app, drain)
    metrics: uvicorn.Server | None = None

    async def serve_main() -> None:
        try:
            await server.serve()
        finally:
            if metrics is not None:
                metrics.should_exit = True

    serving = [serve_main()]
    if gateway is not None and metrics_address is not None:
        metrics = _QuietServer(uvicorn.Config(
            Starlette(routes=_http_auth.open_metrics_routes(gateway)), host=metrics_address[0],
            port=metrics_address[1], log_level="warning", lifespan="off", access_log=False,
            timeout_graceful_shutdown=1))
        serving.append(metrics.serve())
        logger.info("serving metrics on http://%s:%d/metrics", *metrics_address)
    logger.info("serving MCP on http://%s:%d%s", address, port, PATH)
    try:
        await asyncio.gather(*serving)
    finally:
        await app.aclose()
        if relay is not None:
            await close_relay(relay)
