"""A client session with one MCP server, over any `Transport`.

The session speaks JSON-RPC: it numbers requests and matches responses to
them by id (they may come back in any order), answers the server's pings,
hands the server's other requests to `on_request` (or refuses them with
"method not found" when there is none), routes progress notifications to
the request whose token they carry, learns the server's era (`_stateless`: a
`server/discover` probe, else the initialize handshake, declaring the
capabilities it is given) and lists tools page by page. It owns time limits:
a request that runs out of time, or whose caller is cancelled, is withdrawn
with `notifications/cancelled`, and its late response is dropped.
"""
from __future__ import annotations

import asyncio
import itertools
import logging
from collections.abc import Awaitable, Callable
from contextvars import ContextVar
from typing import Any

from .._jsonrpc import (INTERNAL_ERROR, LATEST_PROTOCOL_VERSION, METHOD_NOT_FOUND, PROTOCOL_VERSIONS,
                        Message, error_response, is_request_id)
from .._eras import is_modern, without_request_meta
from ._errors import ConnectionLost, McpError, SessionExpired, TransportError
from ._stateless import Era, discover, fresh_until, request_modern, ttl_seconds, usable_tools
from ._transport import Transport

# A bound on the pages of one tool listing: a server that hands out cursors
# forever must not hold the host.
MAX_PAGES = 1000

logger = logging.getLogger("zarnic_lite_graphql.mcp")

answering: ContextVar[str | int | None] = ContextVar("zarnic_answering", default=None)
"""While `on_request` answers a request of the server: that request's id."""


class Session:
    """One connection's JSON-RPC state: call `start`, then `request`.

    `on_notification(method, params)` receives the server's notifications
    other than the ones the session handles itself; `on_lost(error)` is
    called once when the connection is gone for good, after every waiting
    request has failed. `on_request(method, params)` answers the server's
    requests other than ping (an McpError it raises is answered with its
    code, message and data); it runs as a task of its own, in the context of
    whatever delivered the request, and is cancelled when the server
    withdraws the request. `capabilities` are declared at initialize, or on
    every request of the stateless revision, where `on_request` also answers
    what an InputRequiredResult asks for. `log_level(method)`, on each
    request of the stateless revision, names the level of log messages to
    ask for (None: none).

    `era` is "legacy" (initialize at once), "modern" (the stateless
    revision only) or "auto" (probe, then fall back).
    """

    def __init__(self, transport: Transport, *, client_name: str, client_version: str,
                 on_notification: Callable[[str, dict[str, Any]], None] | None = None,
                 on_lost: Callable[[BaseException | None], None] | None = None,
                 on_request: Callable[[str, dict[str, Any]], Awaitable[Any]] | None = None,
                 capabilities: dict[str, Any] | None = None, era: Era = "legacy",
                 log_level: Callable[[str], str | None] | None = None) -> None:
        self.transport = transport
        self._log_level = log_level
        self._on_request = on_request
        self._capabilities = capabilities or {}
        self._progress: dict[str, Callable[[dict[str, Any]], None]] = {}
        self._serving: dict[Any, asyncio.Task[None]] = {}
        self.server = transport.server
        self._client_info = {"name": client_name, "version": client_version}
        self._on_notification = on_notification
        self._on_lost = on_lost
        self._ids = itertools.count(1)
        self._pending: dict[int, tuple[str, asyncio.Future[Any]]] = {}
        self._background: set[asyncio.Task[None]] = set()
        self._lost: BaseException | None = None
        self._closed = False
        self._generation = 0  # handshakes done; a resend after expiry compares it
        self._handshake_lock = asyncio.Lock()
        self.protocol_version: str | None = None
        self.server_info: dict[str, Any] = {}
        self.capabilities: dict[str, Any] = {}
        self.instructions: str | None = None
        self.era_wanted: Era = era
        self.supported_versions: list[str] = []
        self.tools_fresh_until: float | None = None  # from the listing's ttlMs
        # The per-request fields of the stateless revision, built once per
        # version and capabilities rather than for every request.
        self.meta_cache: tuple[tuple[Any, ...], dict[str, Any]] | None = None
        self.log = logger.getChild(self.server)

    @property
    def modern(self) -> bool:
        """Whether the server is spoken to in the stateless revision."""
        return is_modern(self.protocol_version)

    @property
    def client_info(self) -> dict[str, str]:
        return dict(self._client_info)

    @property
    def client_capabilities(self) -> dict[str, Any]:
        return self._capabilities

    def log_level_for(self, method: str) -> str | None:
        """The log level a request of the stateless revision made now asks
        the server for; None: no log messages."""
        return None if self._log_level is None else self._log_level(method)

    @property
    def input_handler(self) -> Callable[[str, dict[str, Any]], Awaitable[Any]] | None:
        return self._on_request

    # ---------------------------------------------------------------- life

    @property
    def alive(self) -> bool:
        return self._lost is None and not self._closed

    async def start(self, timeout: float | None) -> None:
        """Opens the transport and runs the handshake. Raises what went
        wrong; the caller closes the session then."""
        await self.transport.open(self._receive, self._connection_lost)
        if self.era_wanted != "legacy" and await discover(self, timeout):
            return
        await self._handshake(timeout)

    async def _handshake(self, timeout: float | None) -> None:
        result = await self._request_once("initialize", {
            "protocolVersion": LATEST_PROTOCOL_VERSION,
            "capabilities": self._capabilities,
            "clientInfo": self._client_info,
        }, timeout, cancellable=False)
        version = result.get("protocolVersion") if isinstance(result, dict) else None
        if version not in PROTOCOL_VERSIONS:
            raise TransportError(
                f"MCP server {self.server!r} answered initialize with protocol version "
                f"{version!r}, which this client does not speak "
                f"(it speaks {', '.join(PROTOCOL_VERSIONS)})")
        self.protocol_version = version
        info = result.get("serverInfo")
        self.server_info = info if isinstance(info, dict) else {}
        capabilities = result.get("capabilities")
        self.capabilities = capabilities if isinstance(capabilities, dict) else {}
        instructions = result.get("instructions")
        self.instructions = instructions if isinstance(instructions, str) else None
        await self.notify("notifications/initialized")
        self._generation += 1

    async def close(self) -> None:
        """Fails whatever still waits, then closes the transport. Idempotent."""
        if not self._closed:
            self._closed = True
            self._fail_pending(ConnectionLost(f"MCP server {self.server!r}: the session was closed"))
        try:
            for task in list(self._serving.values()):
                task.cancel()
            await self.transport.close()
        finally:
            for task in list(self._background):
                task.cancel()
            if self._background:
                await asyncio.wait(self._background, timeout=1.0)

    # ------------------------------------------------------------ requests

    async def request(self, method: str, params: dict[str, Any] | None = None, *,
                      timeout: float | None = None,
                      on_progress: Callable[[dict[str, Any]], None] | None = None) -> Any:
        """Sends a request and returns its result.

        Raises McpError for an error response, TimeoutError past `timeout`
        (the request is then withdrawn), TransportError when the connection
        fails; cancelling the caller withdraws the request as well. With
        `on_progress`, the request carries a progress token of the session's
        own, and each `notifications/progress` with it goes to `on_progress`
        (its params) until the request ends. With a modern server the
        request carries the per-request fields, and an InputRequiredResult
        is answered and the request sent again."""
        if on_progress is None:
            return await self._one(method, params, timeout)
        token = f"progress-{next(self._ids)}"
        params = dict(params or {})
        meta = params.get("_meta")
        params["_meta"] = {**(meta if isinstance(meta, dict) else {}), "progressToken": token}
        self._progress[token] = on_progress
        try:
            return await self._one(method, params, timeout)
        finally:
            self._progress.pop(token, None)

    async def _one(self, method: str, params: dict[str, Any] | None,
                   timeout: float | None) -> Any:
        if self.modern:
            return await request_modern(self, method, params, timeout)
        # A stateless request passed on by a gateway goes in the session as
        # one of its own: what it said of itself was said at initialize.
        return await self._request_once(method, without_request_meta(params), timeout,
                                        cancellable=True)

    async def _request_once(self, method: str, params: dict[str, Any] | None,
                            timeout: float | None, *, cancellable: bool) -> Any:
        if self._lost is not None or self._closed:
            raise self._gone()
        request_id = next(self._ids)
        message: Message = {"jsonrpc": "2.0", "id": request_id, "method": method}
        if params is not None:
            message["params"] = params
        future: asyncio.Future[Any] = asyncio.get_running_loop().create_future()
        self._pending[request_id] = (method, future)
        try:
            async with asyncio.timeout(timeout):
                await self._send(message)
                return await future
        except (asyncio.CancelledError, TimeoutError):
            # Still waiting for an answer: withdraw the request. A response
            # that arrives later finds no entry and is dropped.
            if cancellable and self._pending.get(request_id) is not None and self.alive:
                self._spawn(self.notify("notifications/cancelled", {
                    "requestId": request_id, "reason": "the client no longer waits for it"}))
            raise
        finally:
            self._pending.pop(request_id, None)

    async def notify(self, method: str, params: dict[str, Any] | None = None) -> None:
        message: Message = {"jsonrpc": "2.0", "method": method}
        if params is not None:
            message["params"] = params
        await self._send(message)

    async def _send(self, message: Message) -> None:
        generation = self._generation
        try:
            await self.transport.send(message)
        except SessionExpired:
            # The server forgot us: shake hands again (once, however many
            # senders found out at the same time) and send again.
            if message.get("method") in ("initialize", "notifications/initialized"):
                raise  # the handshake itself: shaking hands again would wait on itself
            async with self._handshake_lock:
                if self._generation == generation:
                    self.log.info("MCP server %r: the session expired; initializing again",
                                  self.server)
                    await self._handshake(None)
            await self.transport.send(message)

    async def list_tools(self, timeout: float | None = None) -> list[dict[str, Any]]:
        """Every tool of the server, following `nextCursor` page by page."""
        tools: list[dict[str, Any]] = []
        cursor: str | None = None
        seen: set[str] = set()
        ttls: list[float] = []
        for _ in range(MAX_PAGES):
            result = await self.request("tools/list", None if cursor is None else {"cursor": cursor},
                                        timeout=timeout)
            ttls.append(ttl_seconds(result))
            page = result.get("tools") if isinstance(result, dict) else None
            if not isinstance(page, list):
                raise TransportError(f"MCP server {self.server!r} answered tools/list without a "
                                     "\"tools\" list")
            tools.extend(tool for tool in page if isinstance(tool, dict))
            cursor = result.get("nextCursor")
            if cursor is None:
                tools = usable_tools(self, tools)
                self.tools_fresh_until = fresh_until(ttls)
                return tools
            if not isinstance(cursor, str) or cursor in seen:
                raise TransportError(f"MCP server {self.server!r} answered tools/list with the "
                                     f"cursor {cursor!r} again or not as a string")
            seen.add(cursor)
        raise TransportError(f"MCP server {self.server!r} listed more than {MAX_PAGES} pages "
                             "of tools")

    # ----------------------------------------------------------- receiving

    def _receive(self, message: Message) -> None:
        """The transport's `on_message`: one decoded message, on the loop."""
        method = message.get("method")
        if isinstance(method, str):
            if "id" in message:
                params = message.get("params")
                self._answer_request(message["id"], method,
                                     params if isinstance(params, dict) else {})
            else:
                params = message.get("params")
                self._notification(method, params if isinstance(params, dict) else {})
            return
        if "id" in message and ("result" in message or "error" in message):
            self._response(message)
            return
        self.log.warning("MCP server %r sent a message that is neither a request, a response "
                         "nor a notification: %.200r", self.server, message)

    def _response(self, message: Message) -> None:
        request_id = message["id"]
        # Our ids are ints; a bool would compare equal to 1 or 0.
        entry = self._pending.pop(request_id, None) if type(request_id) is int else None
        if entry is None:
            # Withdrawn already (time limit, cancelled caller) or never ours.
            self.log.debug("MCP server %r answered request %r, which no one waits for",
                           self.server, request_id)
            return
        method, future = entry
        if future.done():
            return
        error = message.get("error")
        if "error" in message:
            if not isinstance(error, dict):
                error = {}
            code = error.get("code")
            text = error.get("message")
            future.set_exception(McpError(
                self.server, method, code if isinstance(code, int) else 0,
                text if isinstance(text, str) else repr(error), error.get("data")))
        else:
            future.set_result(message["result"])

    def _answer_request(self, request_id: Any, method: str, params: dict[str, Any]) -> None:
        if method == "ping":
            reply: Message = {"jsonrpc": "2.0", "id": request_id, "result": {}}
        elif self._on_request is not None and is_request_id(request_id):
            if request_id in self._serving:
                self.log.warning("MCP server %r reused the id %r of a request still running",
                                 self.server, request_id)
                return
            task = asyncio.ensure_future(self._serve_request(request_id, method, params))
            self._serving[request_id] = task
            task.add_done_callback(lambda _: self._serving.pop(request_id, None))
            return
        else:
            self.log.debug("MCP server %r asked for %s, which this client does not offer",
                           self.server, method)
            reply = {"jsonrpc": "2.0", "id": request_id,
                     "error": {"code": METHOD_NOT_FOUND, "message": f"Method not found: {method}"}}
        self._spawn(self._send(reply))

    async def _serve_request(self, request_id: Any, method: str, params: dict[str, Any]) -> None:
        assert self._on_request is not None
        answering.set(request_id)  # this task's own context
        try:
            result = await self._on_request(method, params)
            reply: Message = {"jsonrpc": "2.0", "id": request_id, "result": result}
        except asyncio.CancelledError:
            return  # withdrawn by the server, or the session closes: no answer
        except McpError as error:
            reply = error_response(request_id, error.code, error.message, error.data)
        except Exception as error:
            self.log.warning("answering %s of MCP server %r failed", method, self.server,
                             exc_info=error)
            reply = error_response(request_id, INTERNAL_ERROR, f"Internal error: {error}")
        if self.alive:
            await self._quietly(self._send(reply))

    def _notification(self, method: str, params: dict[str, Any]) -> None:
        if method == "notifications/progress":
            token = params.get("progressToken")  # ours are strings
            handler = self._progress.get(token) if isinstance(token, str) else None
            if handler is not None:
                handler(params)
            else:
                self.log.debug("MCP server %r: progress no request waits for", self.server)
            return
        if method == "notifications/cancelled":
            # Withdraws one of its own requests.
            withdrawn = params.get("requestId")
            task = self._serving.get(withdrawn) if is_request_id(withdrawn) else None
            if task is not None:
                task.cancel()
            return
        if self._on_notification is not None:
            try:
                self._on_notification(method, params)
            except Exception:
                self.log.exception("handling %s from MCP server %r failed", method, self.server)
        else:
            self.log.debug("MCP server %r: %s", self.server, method)

    def _connection_lost(self, error: BaseException | None) -> None:
        if self._lost is not None:
            return
        self._lost = error if error is not None else ConnectionLost(
            f"MCP server {self.server!r}: the connection ended")
        self._fail_pending(self._gone())
        if self._on_lost is not None and not self._closed:
            self._on_lost(error)

    def _gone(self) -> TransportError:
        if self._closed:
            return ConnectionLost(f"MCP server {self.server!r}: the session is closed")
        lost = self._lost
        if isinstance(lost, TransportError):
            return type(lost)(*lost.args)
        return ConnectionLost(f"MCP server {self.server!r}: the connection was lost"
                              + (f" ({lost})" if lost is not None else ""))

    def _fail_pending(self, error: BaseException) -> None:
        pending = list(self._pending.values())
        self._pending.clear()
        for _method, future in pending:
            if not future.done():
                future.set_exception(error)
                # A waiter cancelled meanwhile (a subscription that is
                # stopping) never reads it; that is no fault to report.
                future.exception()

    def _spawn(self, send: Any) -> None:
        """Sends in the background what no caller waits for (replies,
        withdrawals); their failures only matter to the log."""
        task: asyncio.Task[None] = asyncio.ensure_future(self._quietly(send))
        self._background.add(task)
        task.add_done_callback(self._background.discard)

    async def _quietly(self, send: Any) -> None:
        try:
            await send
        except TransportError as error:
            self.log.debug("MCP server %r: %s", self.server, error)
