"""An MCP server that offers the engine itself as one tool, `graphql`: a
single call runs a query over every server a host is connected to, with
the fields of the query calling their tools side by side.

    server = McpServer(host, write=send_line)
    server.receive(line)          # on the loop, once per line that arrives
    ...
    await server.aclose()         # cancels what still runs; sends nothing more

`McpServer` speaks JSON-RPC 2.0 as MCP's 2025-11-25 revision has a server
do it, and knows nothing of the wire: it takes one message text at a time
and hands every message it sends to `write` as one line of bytes, with the
id of the request it answers.
All of it runs on one event loop; each request runs as its own task, so a
slow query never holds up a `ping` or another query. The transports that
carry it are `_stdio` and `_http`.
"""
from __future__ import annotations

import asyncio
import functools
import importlib.metadata
import itertools
import json
import logging
import time
from collections.abc import Callable, Mapping, Sequence
from typing import Any, Protocol

from .._jsonrpc import (INTERNAL_ERROR, INVALID_PARAMS, INVALID_REQUEST, METHOD_NOT_FOUND,
                        PARSE_ERROR, PROTOCOL_VERSIONS, Message, RequestId, document_failed,
                        encode_line, error_response, is_request_id, kind)
from .._eras import (INPUT_REQUESTS_ALLOWED, META_CAPABILITIES, META_LOG_LEVEL, META_SUBSCRIPTION,
                     NAMED_METHODS, REMOVED_METHODS)
from ._input_exchange import EXCHANGE_NOTES, Exchange, Hear, can_answer, carry_on, is_ours
from ._stateless import (agreed_filter, completed, discover_result, is_change, log_allowed,
                         request_era, subscribed)
from ._errors import RequestError, ToolInputError
from ._forwarding import POLICY_DENIED, DownstreamCall, Forwarder, current_call

logger = logging.getLogger("zarnic_lite_graphql.mcp.serve")

MAX_MESSAGE_BYTES = 64 * 1024 * 1024  # a longer line is refused, not buffered
CLOSE_WAIT_S = 5.0  # shutdown: the longest wait for cancelled requests to end

GRAPHQL_TOOL = "graphql"
SCHEMA_TOOL = "graphql_schema"

_GRAPHQL_INPUT = {
    "type": "object",
    "properties": {
        "query": {"type": "string", "description": "The GraphQL query or mutation."},
        "variables": {"type": "object", "description": "Values for the query's $variables."},
    },
    "required": ["query"],
    "additionalProperties": False,
}

_GRAPHQL_OUTPUT = {
    "type": "object",
    "properties": {
        "data": {"anyOf": [{"type": "object"}, {"type": "null"}]},
        "errors": {"type": "array",
                   "items": {"type": "object", "properties": {"message": {"type": "string"}},
                             "required": ["message"]}},
    },
    "required": ["data", "errors"],
}

_SCHEMA_INPUT = {
    "type": "object",
    "properties": {
        "server": {"type": "string", "description": "Only the fields of this server."},
    },
    "additionalProperties": False,
}


class FieldLike(Protocol):
    """What the server reads of one field of the host."""

    @property
    def field_name(self) -> str: ...
    @property
    def server(self) -> str: ...
    @property
    def tool(self) -> str: ...
    @property
    def description(self) -> str: ...
    @property
    def read_only(self) -> bool: ...
    @property
    def input_schema(self) -> Mapping[str, Any] | None: ...


class ServerLike(Protocol):
    """What the server reads of one server behind the host."""

    @property
    def name(self) -> str: ...
    @property
    def tool_count(self) -> int: ...


class ServedHost(Protocol):
    """The host whose engine the server offers (an `McpHost`, started)."""

    async def execute(self, query: str,
                      variables: Mapping[str, Any] | str | None = None) -> str: ...
    def fields(self) -> Sequence[FieldLike]: ...
    def servers(self) -> Sequence[ServerLike]: ...
    def on_tools_changed(self, callback: Callable[[], None]) -> None: ...


class Access(Protocol):
    """What a gateway changes for each caller (`_gateway.Gateway`): the
    servers and fields it sees, the engine its documents run on, and the
    audit line of each call. `caller` is whatever the transport passed to
    `accept` for the request."""

    def servers(self, caller: Any) -> Sequence[ServerLike]: ...
    def fields(self, caller: Any) -> Sequence[FieldLike]: ...
    async def execute(self, caller: Any, query: str,
                      variables: Mapping[str, Any] | None) -> str: ...
    def record_call(self, caller: Any, tool: str, arguments: Mapping[str, Any], started: float,
                    result: Message | None, error: str | None) -> None: ...
    def record_request(self, caller: Any, method: str, *, server: str | None, tool: str | None,
                       arguments: Mapping[str, Any] | None, started: float, outcome: str,
                       error: str | None = None) -> None: ...


@functools.cache
def _package_version() -> str:
    try:
        return importlib.metadata.version("zarnic-lite-graphql")
    except importlib.metadata.PackageNotFoundError:
        return "0.1.0"


def graphql_description(servers: Sequence[ServerLike]) -> str:
    """The `graphql` tool's description: how to use it, and what is behind it."""
    if servers:
        listed = ", ".join(f"{s.name} ({s.tool_count} tool{'s' if s.tool_count != 1 else ''})"
                           for s in servers)
    else:
        listed = "none"
    return (
        "Run one GraphQL query over the tools of several MCP servers. Every tool is a top-level "
        "field named server_tool (server name, \"_\", tool name; other characters become \"_\"); "
        "its arguments are the tool's arguments, and its value is the tool's result. "
        "{ search } lists every field with its description and read-only flag; "
        "{ servers } lists the servers. "
        "The fields of one query run at the same time, so put every call you need into one "
        "query. Aliases call one tool several times in one query: "
        "{ a: srv_tool(x: 1) b: srv_tool(x: 2) }. "
        "Use mutation { ... } for tools that change things; query for tools that only read. "
        "A failed tool call leaves the other fields intact: its field holds "
        "{\"isError\": true, \"text\": ...}. "
        f"Servers: {listed}.")


class McpServer:
    """Serves `graphql` and `graphql_schema` over a host's engine.

    Call `receive` on the loop with each message text. Every answer and
    notification goes to `write(line, request_id)` on the loop: one line
    each, with the id of the request it answers (None for a notification or
    an error that names no request). `aclose` cancels the requests still
    running; nothing is written after it.

    With a `forwarder`, the servers' own features go through beside the
    gateway's tools (`_forwarding`), and the server makes requests of the
    client (`request_client`). A message that belongs to a request still
    running (its progress, a log line, a request of the client) goes to
    `write_related(line, request_id)`, so that a transport can carry it on
    that request's stream; without one it goes to `write` as a notification.
    A writer returns False for a line it has no way to deliver (an HTTP
    client with no stream open): a request of ours so refused fails at once.
    """

    def __init__(self, host: ServedHost,
                 write: Callable[[bytes, RequestId | None], bool | None], *,
                 name: str = "zarnic-lite-graphql", version: str | None = None,
                 watch_tools: bool = True, forwarder: Forwarder | None = None,
                 write_related: Callable[[bytes, RequestId], bool | None] | None = None,
                 access: Access | None = None) -> None:
        self._host = host
        self._access = access
        self._write = write
        self._write_related = write_related
        self._info: dict[str, str] = {"name": name, "version": version or _package_version()}
        self._running: dict[RequestId, asyncio.Task[None]] = {}
        self._cancelled: set[RequestId] = set()
        self._initialized = False
        self._seen_modern = False
        # Open subscriptions/listen requests: id -> the notifications agreed.
        self._subscriptions: dict[RequestId, dict[str, Any]] = {}
        # Modern requests running, each with the capabilities it declared and
        # the log level it asked for (None: no log lines for it). Several may
        # run at once on one connection, each with its own.
        self._modern: dict[RequestId, DownstreamCall] = {}
        self._ending = asyncio.Event()
        # Stateless calls whose servers behind ask the client something,
        # by the id of the request that started them (`_input_exchange`).
        self._exchanges: dict[RequestId, Exchange] = {}
        self._exchanges_idle = asyncio.Event()
        self._exchanges_idle.set()
        self._closed = False
        self._forwarder = forwarder
        # What the client of a session declared at the handshake, and the log
        # level it set; a modern request's own are its call's.
        self.client_capabilities: dict[str, Any] = {}
        self.log_level: str | None = None
        # Who sent the latest request (an authenticated caller, or None):
        # what reaches the client outside its own calls is checked against it.
        self.caller: Any = None
        self._outgoing: dict[str, asyncio.Future[Any]] = {}
        self._outgoing_for: dict[str, RequestId] = {}  # our request -> the client's it serves
        self._outgoing_ids = itertools.count(1)
        if forwarder is not None:
            forwarder.attach(self)
        if watch_tools:  # else whoever serves several sessions calls tools_changed
            host.on_tools_changed(self.tools_changed)

    # ------------------------------------------------------------ input

    def receive(self, text: bytes | str) -> None:
        """Handles one message (one line of the wire). Never raises for
        what the peer sent: a bad request is answered with an error, a bad
        notification is logged and dropped."""
        refusal = self.accept(text)
        if refusal is not None:
            self._send(refusal)

    def accept(self, text: bytes | str, caller: Any = None) -> Message | None:
        """Takes one message: starts a request (its answer goes to `write`
        later) or handles a notification, and returns None; or returns the
        error that answers the message at once. `caller` (who sent it) goes
        to the access's hooks with the request."""
        if self._closed:
            return None
        if caller is not None:
            self.caller = caller
        try:
            message = json.loads(text)
        except (ValueError, UnicodeDecodeError) as error:
            return error_response(None, PARSE_ERROR, f"Parse error: {error}")
        if isinstance(message, list):
            # JSON-RPC batches left MCP with the 2025-06-18 revision.
            return error_response(None, INVALID_REQUEST, "Invalid Request: batches are not supported")
        if not isinstance(message, dict):
            return error_response(None, INVALID_REQUEST,
                          f"Invalid Request: a message is an object, not {kind(message)}")
        has_id = "id" in message
        request_id = message.get("id")
        if has_id and not is_request_id(request_id):
            return error_response(None, INVALID_REQUEST,
                          f"Invalid Request: an id is a string or an integer, not {kind(request_id)}")
        if message.get("jsonrpc") != "2.0":
            return _refuse(message, has_id, request_id, 'the "jsonrpc" member must be "2.0"')
        method = message.get("method")
        if method is None:
            if has_id and ("result" in message or "error" in message):
                self._response(message)
                return None
            return _refuse(message, has_id, request_id, 'a request has a "method"')
        if not isinstance(method, str):
            return _refuse(message, has_id, request_id, f'"method" is a string, not {kind(method)}')
        params = message.get("params")
        if params is not None and not isinstance(params, dict):
            if has_id:
                return error_response(request_id, INVALID_PARAMS,
                              f'Invalid params: "params" is an object, not {kind(params)}')
            logger.warning("dropped the notification %s: its params are %s", method, kind(params))
            return None
        if not has_id:
            self._notification(method, params or {})
            return None
        assert request_id is not None
        if request_id in self._running:
            return error_response(request_id, INVALID_REQUEST,
                          f"Invalid Request: the id {request_id!r} is already in use")
        task = asyncio.get_running_loop().create_task(
            self._request(request_id, method, params or {}, caller),
            name=f"mcp request {request_id!r}")
        self._running[request_id] = task
        task.add_done_callback(lambda _: self._running.pop(request_id, None))
        return None

    def _response(self, message: Mapping[str, Any]) -> None:
        future = self._outgoing.pop(message["id"], None) if isinstance(message["id"], str) else None
        if future is None:
            logger.warning("dropped a response to a request we never sent (id %r)", message["id"])
            return
        if future.done():
            return
        if "error" in message:
            error = message["error"] if isinstance(message["error"], dict) else {}
            code = error.get("code")
            text = error.get("message")
            future.set_exception(RequestError(code if isinstance(code, int) else INTERNAL_ERROR,
                                              text if isinstance(text, str) else repr(error),
                                              error.get("data")))
        else:
            future.set_result(message.get("result"))

    def _notification(self, method: str, params: Mapping[str, Any]) -> None:
        if method == "notifications/initialized":
            self._initialized = True
        elif method == "notifications/roots/list_changed":
            if self._forwarder is not None:
                self._forwarder.notification(self, method, params)
        elif method == "notifications/cancelled":
            request_id = params.get("requestId")
            if not is_request_id(request_id):
                logger.warning("dropped a cancellation without a valid requestId")
                return
            assert request_id is not None
            task = self._running.get(request_id)
            if task is None:
                logger.debug("cancellation of %r, which is not running", request_id)
                return
            logger.info("request %r cancelled by the client: %s", request_id,
                        params.get("reason") or "no reason given")
            self._cancelled.add(request_id)
            task.cancel()
        else:
            logger.debug("ignored the notification %s", method)

    # ------------------------------------------------------------ requests

    async def _request(self, request_id: RequestId, method: str, params: Mapping[str, Any],
                       caller: Any) -> None:
        call = DownstreamCall(self, request_id, method,
                              graphql=method == "tools/call" and params.get("name") == GRAPHQL_TOOL,
                              caller=caller)
        current_call.set(call)  # this task's own context
        if self._forwarder is not None:
            self._forwarder.begin(call)
        started = time.monotonic()
        outcome = "error"
        error_text: str | None = None
        try:
            if request_era(params) is not None:
                self._seen_modern = True
                meta = params["_meta"]
                capabilities = meta.get(META_CAPABILITIES)
                call.capabilities = capabilities if isinstance(capabilities, dict) else {}
                level = meta.get(META_LOG_LEVEL)
                call.log_level = level if isinstance(level, str) else None
                self._modern[request_id] = call
                if method in INPUT_REQUESTS_ALLOWED and (can_answer(call.capabilities)
                                                         or is_ours(params.get("requestState"))):
                    answer = await self._exchange(request_id, method, params, call, caller)
                else:
                    answer = await self._dispatch_modern(request_id, method, params, call)
                result = completed(method, answer, self._info)
            else:
                result = await self._dispatch(method, params, call)
            outcome = "error" if isinstance(result, dict) and result.get("isError") is True \
                else "ok"
        except asyncio.CancelledError:
            # Cancelled by the client (no answer, as cancellation asks) or by
            # the shutdown (nothing is written any more).
            self._cancelled.discard(request_id)
            outcome = "cancelled"
            raise
        except RequestError as error:
            outcome = "denied" if error.code == POLICY_DENIED else "error"
            error_text = error.message
            self._send_error(request_id, error.code, error.message, error.data)
            return
        except Exception as error:
            error_text = str(error)
            logger.error("request %r (%s) failed", request_id, method, exc_info=error)
            self._send_error(request_id, INTERNAL_ERROR, f"Internal error: {error}")
            return
        finally:
            self._modern.pop(request_id, None)
            handed_on = request_id in self._exchanges  # the exchange ends the call
            if self._forwarder is not None and not handed_on:
                self._forwarder.end(call)
            if self._access is not None and call.server is not None:
                # Passed through to a server: its own audit line and figures.
                arguments = params.get("arguments") if method == "tools/call" else params
                self._access.record_request(
                    caller, method, server=call.server, tool=call.tool,
                    arguments=arguments if isinstance(arguments, dict) else None,
                    started=started, outcome=outcome, error=error_text)
            self._withdraw_for(request_id)
        if request_id in self._cancelled:
            # It finished before the cancellation reached it: still no answer.
            self._cancelled.discard(request_id)
            return
        self._send({"jsonrpc": "2.0", "id": request_id, "result": result})

    async def _dispatch(self, method: str, params: Mapping[str, Any],
                        call: DownstreamCall) -> Message:
        caller = call.caller
        if method == "ping":
            return {}
        if method == "initialize":
            return self._initialize(params)
        if method == "tools/list":
            cursor = params.get("cursor")
            if cursor is not None:
                # Every tool fits on the first page, so no cursor was given out.
                raise RequestError(INVALID_PARAMS, f"Invalid params: unknown cursor {cursor!r}")
            tools = self._tools(caller)
            if self._forwarder is not None:
                tools += self._forwarder.tools(call)
            return {"tools": tools}
        if method == "tools/call":
            name = params.get("name")
            if (self._forwarder is not None and isinstance(name, str)
                    and self._forwarder.is_passed_tool(name)):
                return await self._forwarder.call_tool(params, call)
            return await self._call(params, caller)
        if method in ("server/discover", "subscriptions/listen"):
            raise RequestError(INVALID_PARAMS, f"Invalid params: {method} needs the protocol "
                               "version, client capabilities and client in _meta")
        if self._forwarder is not None:
            return await self._forwarder.handle(method, params, call)
        raise RequestError(METHOD_NOT_FOUND, f"Method not found: {method}")

    async def _exchange(self, request_id: RequestId, method: str, params: Mapping[str, Any],
                        call: DownstreamCall, caller: Any) -> Message:
        """A stateless call that may need the client's answers: a retry
        with one of our `requestState` tokens carries its exchange on, else
        the call starts as an exchange of its own."""
        name = params.get(NAMED_METHODS[method])
        caller = getattr(caller, "name", caller)  # who it is, whatever policy it has now
        state = params.get("requestState")
        if is_ours(state):
            assert isinstance(state, str)
            return await carry_on(state, method, name, caller, params.get("inputResponses", {}),
                                  self._hear_for(request_id, params))
        exchange = Exchange(method, name, caller)
        self._exchanges[request_id] = exchange
        self._exchanges_idle.clear()
        exchange.start(self._exchange_body(request_id, method, params, call))
        try:
            return await exchange.next()
        except asyncio.CancelledError:
            exchange.cancel()  # the client gave up on it
            raise

    def _hear_for(self, request_id: RequestId,
                  params: Mapping[str, Any]) -> Hear:
        """What a retry hears of the call it carries on: its log lines, at
        the retry's level, and its progress under the retry's own token
        (none when the retry asked for none)."""
        meta = params.get("_meta")
        token = meta.get("progressToken") if isinstance(meta, dict) else None

        def hear(method: str, note: Mapping[str, Any]) -> None:
            if method == "notifications/progress":
                if token is None:
                    return
                note = {**note, "progressToken": token}
            self.notify(method, note, related=request_id)
        return hear

    async def _exchange_body(self, request_id: RequestId, method: str,
                             params: Mapping[str, Any], call: DownstreamCall) -> Message:
        try:
            return await self._dispatch(method, params, call)
        finally:
            self._exchanges.pop(request_id, None)
            if not self._exchanges:
                self._exchanges_idle.set()
            if self._forwarder is not None:
                self._forwarder.end(call)

    @property
    def exchanging(self) -> bool:
        """Whether calls started here still wait for a client's answers."""
        return bool(self._exchanges)

    async def exchanges_ended(self) -> None:
        await self._exchanges_idle.wait()

    async def _dispatch_modern(self, request_id: RequestId, method: str,
                               params: Mapping[str, Any], call: DownstreamCall) -> Message:
        if method == "server/discover":
            offered, instructions, _ = self._offer()
            return discover_result(offered, instructions)
        if method == "subscriptions/listen":
            return await self._listen(request_id, params)
        if method in REMOVED_METHODS:
            raise RequestError(METHOD_NOT_FOUND,
                               f"Method not found: {method} is not part of this protocol version")
        return await self._dispatch(method, params, call)

    async def _listen(self, request_id: RequestId, params: Mapping[str, Any]) -> Message:
        """A subscription: acknowledged at once, then open until the client
        cancels it or the server ends it (with an empty result)."""
        wanted = params.get("notifications", {})
        if not isinstance(wanted, dict):
            raise RequestError(INVALID_PARAMS, 'Invalid params: "notifications" is an object, '
                               f"not {kind(wanted)}")
        offered, _, _ = self._offer()
        agreed = agreed_filter(wanted, offered)
        self._subscriptions[request_id] = agreed
        try:
            self._send({"jsonrpc": "2.0", "method": "notifications/subscriptions/acknowledged",
                        "params": {"_meta": {META_SUBSCRIPTION: request_id},
                                   "notifications": agreed}}, related=request_id)
            await self._ending.wait()
        finally:
            self._subscriptions.pop(request_id, None)
        return {"_meta": {META_SUBSCRIPTION: request_id}}

    def _offer(self) -> tuple[Message, str, Message]:
        """The capabilities, instructions and identity this server offers."""
        offered: Message = {"tools": {"listChanged": True}}
        instructions = ("Call the graphql tool with one query that selects every tool call "
                        "you need; its fields run at the same time.")
        info: Message = dict(self._info)
        if self._forwarder is not None:
            offered.update(self._forwarder.capabilities())
            instructions += "\n" + self._forwarder.instructions()
            fronted = ", ".join(server.name for server in self._host.servers()) or "no servers"
            info["title"] = f"GraphQL gateway to {fronted}"
        return offered, instructions, info

    def _initialize(self, params: Mapping[str, Any]) -> Message:
        asked = params.get("protocolVersion")
        if not isinstance(asked, str):
            raise RequestError(INVALID_PARAMS,
                            'Invalid params: "protocolVersion" is a string, not ' + kind(asked))
        version = asked if asked in PROTOCOL_VERSIONS else PROTOCOL_VERSIONS[0]
        client = params.get("clientInfo")
        if isinstance(client, dict):
            logger.info("client %s %s asked for protocol %s; answering %s", client.get("name"),
                        client.get("version"), asked, version)
        capabilities = params.get("capabilities")
        self.client_capabilities = capabilities if isinstance(capabilities, dict) else {}
        offered, instructions, info = self._offer()
        return {
            "protocolVersion": version,
            "capabilities": offered,
            "serverInfo": info,
            "instructions": instructions,
        }

    def _servers(self, caller: Any) -> Sequence[ServerLike]:
        return self._host.servers() if self._access is None else self._access.servers(caller)

    def _fields(self, caller: Any) -> Sequence[FieldLike]:
        return self._host.fields() if self._access is None else self._access.fields(caller)

    def _tools(self, caller: Any) -> list[Message]:
        return [
            {"name": GRAPHQL_TOOL, "title": "GraphQL over MCP servers",
             "description": graphql_description(self._servers(caller)),
             "inputSchema": _GRAPHQL_INPUT, "outputSchema": _GRAPHQL_OUTPUT,
             "annotations": {"readOnlyHint": False, "openWorldHint": True}},
            {"name": SCHEMA_TOOL, "title": "GraphQL fields",
             "description": ("The fields the graphql tool offers: for each, its server and tool, "
                             "description, read-only flag and the tool's input schema (the "
                             "field's arguments). Give \"server\" to see one server's fields."),
             "inputSchema": _SCHEMA_INPUT,
             "annotations": {"readOnlyHint": True, "openWorldHint": False}},
        ]

    async def _call(self, params: Mapping[str, Any], caller: Any) -> Message:
        name = params.get("name")
        if not isinstance(name, str):
            raise RequestError(INVALID_PARAMS, f'Invalid params: "name" is a string, not {kind(name)}')
        arguments = params.get("arguments")
        if arguments is None:
            arguments = {}
        elif not isinstance(arguments, dict):
            raise RequestError(INVALID_PARAMS,
                            f'Invalid params: "arguments" is an object, not {kind(arguments)}')
        if name not in (GRAPHQL_TOOL, SCHEMA_TOOL):
            raise RequestError(INVALID_PARAMS, f"Invalid params: unknown tool {name!r}")
        if self._access is None:
            return await self._own_tool(name, arguments, caller)
        started = time.monotonic()
        result: Message | None = None
        error: str | None = None
        try:
            result = await self._own_tool(name, arguments, caller)
            return result
        except asyncio.CancelledError:
            error = "cancelled"
            raise
        except RequestError as refused:
            error = refused.message
            raise
        finally:
            self._access.record_call(caller, name, arguments, started, result, error)

    async def _own_tool(self, name: str, arguments: Mapping[str, Any], caller: Any) -> Message:
        """Runs `graphql` or `graphql_schema`; arguments that do not fit are
        the tool's error, for the model to read and correct."""
        try:
            if name == GRAPHQL_TOOL:
                return await self._graphql(arguments, caller)
            return self._schema(arguments, caller)
        except ToolInputError as error:
            return _text_result(f"invalid arguments for {name}: {error}", is_error=True)

    async def _graphql(self, arguments: Mapping[str, Any], caller: Any) -> Message:
        _check_arguments(arguments, ("query", "variables"))
        query = arguments.get("query")
        if not isinstance(query, str):
            raise ToolInputError(f'the argument "query" is a string, not {kind(query)}')
        variables = arguments.get("variables")
        if variables is not None and not isinstance(variables, dict):
            raise ToolInputError(f'the argument "variables" is an object, not {kind(variables)}')
        try:
            if self._access is None:
                text = await self._host.execute(query, variables)
            else:
                text = await self._access.execute(caller, query, variables)
            document = json.loads(text)
        except Exception as error:
            # The host could not run it at all (it is shutting down, say):
            # still a response document, so the client reads one shape.
            logger.error("a graphql call could not run", exc_info=error)
            document = {"data": None, "errors": [{"message": f"{type(error).__name__}: {error}"}]}
            text = json.dumps(document, ensure_ascii=False, separators=(",", ":"))
        return {"content": [{"type": "text", "text": text}], "structuredContent": document,
                "isError": document_failed(document)}

    def _schema(self, arguments: Mapping[str, Any], caller: Any) -> Message:
        _check_arguments(arguments, ("server",))
        server = arguments.get("server")
        if server is not None and not isinstance(server, str):
            raise ToolInputError(f'the argument "server" is a string, not {kind(server)}')
        fields = []
        for field in self._fields(caller):
            if server is not None and field.server != server:
                continue
            entry: Message = {"field": field.field_name, "server": field.server, "tool": field.tool,
                              "description": field.description, "readOnly": field.read_only}
            if field.input_schema is not None:
                entry["inputSchema"] = dict(field.input_schema)
            fields.append(entry)
        servers = self._servers(caller)
        if server is not None and not fields and all(s.name != server for s in servers):
            known = ", ".join(s.name for s in servers) or "none"
            return _text_result(f"no server is named {server!r} (servers: {known})", is_error=True)
        document = {"fields": fields}
        text = json.dumps(document, ensure_ascii=False, separators=(",", ":"))
        return {"content": [{"type": "text", "text": text}], "structuredContent": document,
                "isError": False}

    def refuse_too_long(self) -> None:
        """Answers a message that the wire refused for its length."""
        self._send_error(None, PARSE_ERROR,
                         f"Parse error: a message is longer than {MAX_MESSAGE_BYTES} bytes")

    # ------------------------------------------------------------ output

    def tools_changed(self) -> None:
        """Tells the client that the tool list changed: a legacy client
        plainly, each subscription that asked for it with its id."""
        self.notify("notifications/tools/list_changed")

    def _to_subscriptions(self, method: str, params: Mapping[str, Any] | None) -> None:
        for request_id, agreed in list(self._subscriptions.items()):
            if subscribed(agreed, method, params):
                tagged = dict(params or {})
                tagged["_meta"] = {**(tagged.get("_meta") or {}), META_SUBSCRIPTION: request_id}
                self._send({"jsonrpc": "2.0", "method": method, "params": tagged},
                           related=request_id)

    @property
    def closed(self) -> bool:
        return self._closed

    def resume(self, client_capabilities: Mapping[str, Any]) -> None:
        """Carries on a session whose handshake another instance answered."""
        self._initialized = True
        self.client_capabilities = dict(client_capabilities)

    def notify(self, method: str, params: Mapping[str, Any] | None = None, *,
               related: RequestId | None = None) -> None:
        """Sends the client a notification; `related`: the request of the
        client it belongs to, while that runs. A change of a list or a
        resource goes to the subscriptions that asked for it; a log line of
        a modern request only when that request asked for its level, and
        one of a session's only at the level the session set."""
        if self._closed:
            return
        if related is None and is_change(method):
            self._to_subscriptions(method, params)
            if self._seen_modern and not self._initialized:
                return
        if method in EXCHANGE_NOTES and related is not None and related not in self._modern:
            exchange = self._exchanges.get(related)
            if exchange is not None and params is not None:
                exchange.note(method, params)  # its first answer went out: a retry carries it
                return
        if method == "notifications/message":
            modern = self._modern.get(related) if related is not None else None
            if modern is not None:
                if not log_allowed(modern.log_level, params):
                    return
            elif self._seen_modern and not self._initialized:
                return  # a stateless client gets log lines only for requests that ask
            elif self.log_level is not None and not log_allowed(self.log_level, params):
                return
        message: Message = {"jsonrpc": "2.0", "method": method}
        if params is not None:
            message["params"] = dict(params)
        self._send(message, related=related)

    def _withdraw_for(self, request_id: RequestId) -> None:
        """Our requests made for a request of the client that has ended
        (answered or cancelled) are withdrawn from the client, and whoever
        waits for them gets an error."""
        for ours, related in list(self._outgoing_for.items()):
            future = self._outgoing.get(ours)
            if related != request_id or future is None or future.done():
                continue
            self.notify("notifications/cancelled",
                        {"requestId": ours, "reason": "the request it served has ended"})
            future.set_exception(RequestError(
                INTERNAL_ERROR, "Internal error: the client's request it served has ended"))

    async def request_client(self, method: str, params: Mapping[str, Any] | None = None, *,
                             related: RequestId | None = None) -> Any:
        """Sends the client a request (on the stream of the client's request
        `related`, while that runs) and returns its result. Raises
        RequestError for the client's error, or when the client has gone
        away; cancelling the caller withdraws the request."""
        exchange = self._exchanges.get(related) if related is not None else None
        if exchange is not None and exchange.running:
            # A stateless client: the question goes into its answer.
            return await exchange.ask(method, params)
        if self._closed:
            raise RequestError(INTERNAL_ERROR, "Internal error: the client has gone away")
        if related is not None and related in self._modern:
            # A stateless request has no stream for requests of ours: what a
            # server behind asks for reaches such a client only in an
            # InputRequiredResult, which only some methods may answer with.
            raise RequestError(INTERNAL_ERROR, f"Internal error: a server behind the gateway "
                               f"asks for {method} during a stateless request that cannot "
                               "carry questions (only tools/call, prompts/get and "
                               "resources/read can)")
        request_id = f"zarnic-{next(self._outgoing_ids)}"
        future: asyncio.Future[Any] = asyncio.get_running_loop().create_future()
        self._outgoing[request_id] = future
        if related is not None:
            self._outgoing_for[request_id] = related
        message: Message = {"jsonrpc": "2.0", "id": request_id, "method": method}
        if params is not None:
            message["params"] = dict(params)
        try:
            if not self._send(message, related=related):
                raise RequestError(INTERNAL_ERROR, f"Internal error: the client cannot be sent "
                                   f"the request {method}: it has no stream open for requests "
                                   "of the server (open a GET event stream, or accept "
                                   "text/event-stream)")
            return await future
        except asyncio.CancelledError:
            if not self._closed and request_id in self._outgoing:
                self.notify("notifications/cancelled",
                            {"requestId": request_id, "reason": "the server withdrew it"},
                            related=related)
            raise
        finally:
            self._outgoing.pop(request_id, None)
            self._outgoing_for.pop(request_id, None)

    def _send_error(self, request_id: object, code: int, message: str,
                    data: object = None) -> None:
        self._send(error_response(request_id, code, message, data))

    def _send(self, message: Message, *, related: RequestId | None = None) -> bool:
        """Writes a message; False when the transport had no way to deliver it."""
        if self._closed:
            return True  # nothing is written after the end, and nothing waits for it
        try:
            line = encode_line(message)
        except (TypeError, ValueError) as error:  # a NaN in a result, say
            logger.error("an answer could not be written as JSON", exc_info=error)
            if "id" not in message or "error" in message:
                return True
            line = encode_line({"jsonrpc": "2.0", "id": message["id"],
                            "error": {"code": INTERNAL_ERROR,
                                      "message": f"Internal error: the answer cannot be written "
                                                 f"as JSON: {error}"}})
        if related is not None and self._write_related is not None and related in self._running:
            return self._write_related(line, related) is not False
        # Only a response answers a request; a request of ours goes out as
        # a message of its own.
        request_id = message.get("id") if "method" not in message else None
        return self._write(line, request_id if is_request_id(request_id) else None) is not False

    # ------------------------------------------------------------ shutdown

    @property
    def running(self) -> int:
        """Requests still being handled."""
        return len(self._running)

    def request_task(self, request_id: RequestId) -> asyncio.Task[None] | None:
        """The task handling a request, while it runs: it ends after the
        request's answer is written, or without one when it was cancelled."""
        return self._running.get(request_id)

    async def aclose(self, *, grace: float = 0.0) -> None:
        """Lets running requests finish for up to `grace` seconds, then
        cancels the rest and waits (bounded) for them to end. Nothing is
        written afterwards."""
        # Subscriptions end gracefully, with their empty result.
        listening = [task for request_id in self._subscriptions
                     if (task := self._running.get(request_id)) is not None]
        self._ending.set()
        if listening:
            await asyncio.wait(listening, timeout=1.0)
        tasks = list(self._running.values())
        if tasks and grace > 0:
            await asyncio.wait(tasks, timeout=grace)
        self._closed = True
        for exchange in list(self._exchanges.values()):
            exchange.cancel()
        if self._forwarder is not None:
            self._forwarder.detach(self)
        outgoing, self._outgoing = self._outgoing, {}
        for future in outgoing.values():
            if not future.done():
                future.set_exception(RequestError(INTERNAL_ERROR,
                                                  "Internal error: the client has gone away"))
        tasks = [task for task in self._running.values() if not task.done()]
        for task in tasks:
            task.cancel()
        if tasks:
            _, pending = await asyncio.wait(tasks, timeout=CLOSE_WAIT_S)
            if pending:
                logger.warning("%d request%s did not end when cancelled", len(pending),
                               "s" if len(pending) != 1 else "")


def _refuse(message: Mapping[str, Any], has_id: bool, request_id: object,
            why: str) -> Message | None:
    if has_id:
        return error_response(request_id, INVALID_REQUEST, f"Invalid Request: {why}")
    logger.warning("dropped a malformed message (%s): %.200s", why, json.dumps(message))
    return None


def _check_arguments(arguments: Mapping[str, Any], known: Sequence[str]) -> None:
    unknown = [key for key in arguments if key not in known]
    if unknown:
        raise ToolInputError(f"unknown argument {unknown[0]!r} "
                             f"(the arguments are {', '.join(repr(k) for k in known)})")


def _text_result(text: str, *, is_error: bool) -> Message:
    return {"content": [{"type": "text", "text": text}], "isError": is_error}
