"""Pass-through: what `serve` offers of its servers beside the `graphql` tool.

    forwarder = Forwarder(expose="all")
    host = McpHost(config, **forwarder.relays())   # the servers' requests come to us
    await host.start()
    await forwarder.start(host)                    # FieldCollisionError names both
    server = McpServer(host, write, forwarder=forwarder)

Per server, its config's "expose" (else the default given here) says what
goes through: "graphql" (nothing: its tools only inside `graphql`),
"tools" (its tools one by one) or "all" (tools, resources, prompts,
completions). Tool and prompt names carry the server's prefix
(`passed_name`); URIs are unchanged. Whatever goes through goes verbatim
both ways: arguments, results, errors with their code and data.

The downstream clients are the `McpServer`s attached here, one per session.
Each request a client makes runs with `current_call` set to it, so that
what a server sends while serving that request (its log messages, its
progress, its own requests of the client: sampling, elicitation, roots)
goes to "the downstream client of this call" (`client_for`, and `relay` for
requests), on that call's stream. Over stdio a server's messages carry no
sign of the request they belong to: they go to the newest call passed to
that server, else the newest `graphql` call, else (logs, roots) to any
client.

What the client offers is the call's own to say: a request of the
stateless revision declares its capabilities and the log level it wants in
its `_meta`; a request of a session has the session's (its handshake, its
`logging/setLevel`). A server of the stateless revision has no
`logging/setLevel`: each request made of it on a call's behalf asks for
that call's level (`_log_level`).

`check_passed` is where a passed-through call or request is checked
against the policy of the client that makes it (the `caller` its transport
gave, with a `view`: see `auth.PolicyView`); listings leave out what the
policy does not allow. Without a caller (stdio, HTTP without auth)
everything passes.
"""
from __future__ import annotations

import asyncio
import base64
import binascii
import json
import logging
from collections.abc import Callable, Mapping
from contextvars import ContextVar
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, TypedDict

from .._jsonrpc import INTERNAL_ERROR, INVALID_PARAMS, METHOD_NOT_FOUND, Message, RequestId
from ..client._config import EXPOSE_CHOICES, passed_name
from ..client._errors import FieldCollisionError, McpError, TransportError
from ..client._server_features import ServerFeatures
from ..client._stateless import passing_input
from ._errors import RequestError
from ._stateless import LOG_LEVELS

if TYPE_CHECKING:
    from ..client._host import ClientHandler, LogLevelFor, McpHost
    from ._protocol import McpServer

logger = logging.getLogger("zarnic_lite_graphql.mcp.serve")

DEFAULT_EXPOSE = "all"


class Relays(TypedDict):
    """McpHost's keyword arguments that hand the servers' requests to us."""

    sample: ClientHandler
    elicit: ClientHandler
    roots: ClientHandler
    log_level: LogLevelFor

OWN_TOOLS = ("graphql", "graphql_schema")
POLICY_DENIED = -32003  # a request the client's policy does not allow


@dataclass(eq=False)
class DownstreamCall:
    """One request of a downstream client, while it runs."""

    client: McpServer
    request_id: RequestId
    method: str
    server: str | None = None
    """The server it was passed to; None for the gateway's own requests."""
    graphql: bool = False
    done: bool = field(default=False)
    caller: Any = None
    """Who made it, as its transport authenticated it (None: anyone)."""
    tool: str | None = None
    """For a tool call passed through: the server's own name of the tool."""
    read_only: bool = False
    capabilities: dict[str, Any] | None = None
    """What a request of the stateless revision declared in its `_meta`;
    None for a request of a session, which has the session's."""
    log_level: str | None = None
    """The log level a request of the stateless revision asked for."""

    @property
    def client_capabilities(self) -> dict[str, Any]:
        """What the client offers for this request."""
        return self.client.client_capabilities if self.capabilities is None else self.capabilities

    @property
    def wanted_log_level(self) -> str | None:
        """The level of log messages the client wants for this request: a
        stateless request's own (None: none), else its session's (None: it
        set none)."""
        return self.client.log_level if self.capabilities is None else self.log_level


current_call: ContextVar[DownstreamCall | None] = ContextVar("zarnic_downstream_call",
                                                             default=None)


def _view(call: DownstreamCall | None) -> Any:
    return None if call is None else getattr(call.caller, "view", None)


def may_hear(client: McpServer, server: str) -> bool:
    """Whether what `server` sends outside any call of `client` (a log
    line, a question) may go to it: its latest caller's policy allows that
    server."""
    return _hears(getattr(client.caller, "view", None), server)


def _hears(view: Any, server: str) -> bool:
    return view is None or bool(view.allows_server(server))


def allows(call: DownstreamCall | None, server: str, method: str) -> bool:
    """Whether the client of `call` may send `method` to `server`."""
    view = _view(call)
    return view is None or bool(view.allows_method(server, method))


def check_passed(call: DownstreamCall | None, server: str, method: str,
                 params: Mapping[str, Any], read_only: bool = False) -> None:
    """The one place a passed-through request (a call, a read, a listing)
    is checked before it goes to `server`; raises RequestError
    (POLICY_DENIED) when the client's policy does not allow it."""
    view = _view(call)
    if view is None:
        return
    if method == "tools/call":
        tool = params.get("name")
        if isinstance(tool, str) and not view.allows_tool(server, tool, read_only):
            raise RequestError(POLICY_DENIED, f"Forbidden: {view.refusal(server, tool, read_only)}")
    elif not view.allows_method(server, method):
        raise RequestError(POLICY_DENIED, f"Forbidden: the policy of this client does not allow "
                                          f"{method} on the server {server!r}")


def _upstream_error(error: BaseException) -> RequestError:
    if isinstance(error, McpError):
        return RequestError(error.code, error.message, error.data)
    if isinstance(error, RequestError):
        return error
    if isinstance(error, TimeoutError):
        return RequestError(INTERNAL_ERROR, "Internal error: the server did not answer in time")
    return RequestError(INTERNAL_ERROR, f"Internal error: {error}")


def _encode_cursor(index: int, cursor: str | None) -> str:
    return base64.urlsafe_b64encode(json.dumps([index, cursor]).encode()).decode()


def _decode_cursor(cursor: object, count: int) -> tuple[int, str | None]:
    try:
        if not isinstance(cursor, str):
            raise ValueError
        index, inner = json.loads(base64.urlsafe_b64decode(cursor.encode()))
        if not isinstance(index, int) or not 0 <= index < count or not (
                inner is None or isinstance(inner, str)):
            raise ValueError
        return index, inner
    except (ValueError, TypeError, binascii.Error):
        raise RequestError(INVALID_PARAMS, f"Invalid params: unknown cursor {cursor!r}") from None


class Forwarder:
    """Passes the servers' features through to every attached client; see
    the module text."""

    def __init__(self, expose: str = DEFAULT_EXPOSE) -> None:
        if expose not in EXPOSE_CHOICES:
            raise ValueError(f"expose must be one of {EXPOSE_CHOICES}, not {expose!r}")
        self._default = expose
        self._host: McpHost | None = None
        self._features: ServerFeatures | None = None
        self._clients: list[McpServer] = []
        self._calls: list[DownstreamCall] = []
        self._tools: list[Message] = []
        self._tool_routes: dict[str, tuple[str, str]] = {}
        self._tool_read_only: dict[str, bool] = {}
        self._prompt_lists: dict[str, list[Message]] = {}
        self._prompts: list[Message] = []
        self._prompt_routes: dict[str, tuple[str, str]] = {}
        self._subscribers: dict[str, set[McpServer]] = {}
        self._subscribed_at: dict[str, str] = {}
        self._background: set[asyncio.Task[Any]] = set()

    # ------------------------------------------------------------ set-up

    def relays(self) -> Relays:
        """The host's handlers of the servers' requests to the client."""
        return {"sample": self._sample, "elicit": self._elicit, "roots": self._roots,
                "log_level": self._log_level}

    def expose(self, server: str) -> str:
        assert self._host is not None
        config = self._host.link(server).config
        return config.expose or self._default

    def _passing(self, level: str) -> list[str]:
        assert self._host is not None
        wanted = ("tools", "all") if level == "tools" else ("all",)
        return [link.name for link in self._host.links if self.expose(link.name) in wanted]

    async def start(self, host: McpHost) -> None:
        """Lists what goes through and checks that no two names collide
        (FieldCollisionError names both). Call it after the host started."""
        self._host = host
        allowed = set()
        for link in host.links:
            if (link.config.expose or self._default) == "all":
                allowed.add(link.name)
        self._features = ServerFeatures(host, allow=allowed.__contains__)
        self._tools, self._tool_routes = self._tool_table()
        for server in self._features_of("prompts"):
            try:
                self._prompt_lists[server] = await self._features.list_pages(
                    server, "prompts/list", "prompts")
            except (McpError, TransportError) as error:
                logger.warning("MCP server %r: listing its prompts failed: %s", server, error)
        self._prompts, self._prompt_routes = self._prompt_table()
        for server in self._features_of("resources"):
            try:
                self._features.templates[server] = await self._features.list_pages(
                    server, "resources/templates/list", "resourceTemplates")
            except (McpError, TransportError) as error:
                logger.info("MCP server %r lists no resource templates: %s", server, error)
        host.on_tools_changed(self._tools_changed)
        host.on_notification(self._server_notification)

    def _features_of(self, capability: str) -> list[str]:
        assert self._features is not None
        return [link.name for link in self._features.offering(capability)]

    def _tool_table(self) -> tuple[list[Message], dict[str, tuple[str, str]]]:
        assert self._host is not None
        tools: list[Message] = []
        routes: dict[str, tuple[str, str]] = {}
        for server in self._passing("tools"):
            link = self._host.link(server)
            for tool in link.tools:
                name = tool.get("name")
                if not isinstance(name, str):
                    continue
                public = passed_name(link.config, name)
                if public in OWN_TOOLS:
                    raise FieldCollisionError(
                        f"the tool {server}.{name} would be passed through as {public!r}, the "
                        "gateway's own tool; give the server another \"prefix\"")
                if public in routes:
                    other = routes[public]
                    raise FieldCollisionError(
                        f"tools {other[0]}.{other[1]} and {server}.{name} would both be passed "
                        f"through as {public!r}; set a server's \"prefix\"")
                routes[public] = (server, name)
                annotations = tool.get("annotations")
                self._tool_read_only[public] = name in link.config.read_only or (
                    isinstance(annotations, dict) and annotations.get("readOnlyHint") is True)
                passed = {**tool, "name": public}
                if not isinstance(passed.get("inputSchema"), dict):
                    # Every listed tool has an input schema; a server that
                    # gives none takes no arguments that it says.
                    passed["inputSchema"] = {"type": "object"}
                tools.append(passed)
        return tools, routes

    def _prompt_table(self) -> tuple[list[Message], dict[str, tuple[str, str]]]:
        assert self._host is not None
        prompts: list[Message] = []
        routes: dict[str, tuple[str, str]] = {}
        for server, listed in self._prompt_lists.items():
            config = self._host.link(server).config
            for prompt in listed:
                name = prompt.get("name")
                if not isinstance(name, str):
                    continue
                public = passed_name(config, name)
                if public in routes:
                    other = routes[public]
                    raise FieldCollisionError(
                        f"prompts {other[0]}.{other[1]} and {server}.{name} would both be passed "
                        f"through as {public!r}; set a server's \"prefix\"")
                routes[public] = (server, name)
                prompts.append({**prompt, "name": public})
        return prompts, routes

    # ------------------------------------------------------ the clients

    def attach(self, client: McpServer) -> None:
        self._clients.append(client)

    def detach(self, client: McpServer) -> None:
        if client in self._clients:
            self._clients.remove(client)
        for uri, subscribers in list(self._subscribers.items()):
            if client in subscribers:
                subscribers.discard(client)
                if not subscribers:
                    self._spawn(self._unsubscribe_upstream(uri))

    def begin(self, call: DownstreamCall) -> None:
        self._calls.append(call)

    def end(self, call: DownstreamCall) -> None:
        call.done = True
        if call in self._calls:
            self._calls.remove(call)

    def client_for(self, server: str) -> DownstreamCall | None:
        """The downstream call on whose behalf `server` sends what it sends
        now: the one whose context this runs in, else the newest call passed
        to that server, else the newest `graphql` call."""
        call = current_call.get()
        if call is not None and not call.done and not call.client.closed:
            return call
        running = [c for c in reversed(self._calls) if not c.client.closed]
        for found in ([c for c in running if c.server == server],
                      [c for c in running if c.graphql and _hears(_view(c), server)]):
            if found:
                return found[0]
        return None

    # ------------------------------------------------------ what we offer

    def capabilities(self) -> Message:
        """The capabilities the gateway declares beside its own tools."""
        capabilities: Message = {"logging": {}}
        if self._features is None:
            return capabilities
        resources = self._features.offering("resources")
        if resources:
            subscribe = any(link.session is not None and
                            link.session.capabilities["resources"].get("subscribe") is True
                            for link in resources)
            capabilities["resources"] = {"subscribe": subscribe, "listChanged": True}
        if self._features_of("prompts"):
            capabilities["prompts"] = {"listChanged": True}
        if self._features_of("completions"):
            capabilities["completions"] = {}
        return capabilities

    def instructions(self) -> str:
        """What the gateway fronts, with each server's own instructions."""
        assert self._host is not None
        lines = []
        for link in self._host.links:
            session = link.session
            about = session.server_info if session is not None else {}
            implementation = " ".join(str(about[k]) for k in ("name", "version")
                                      if isinstance(about.get(k), (str, int, float)))
            expose = self.expose(link.name)
            passed = {"graphql": "its tools inside graphql only",
                      "tools": "its tools, also one by one",
                      "all": "its tools one by one, resources, prompts and completions"}[expose]
            prefix = passed_name(link.config, "")
            line = (f"- {link.name} ({implementation or 'unnamed'}): {passed}"
                    + (f", named {prefix}*" if expose != "graphql" and prefix else ""))
            if session is not None and session.instructions:
                line += f". Its instructions: {session.instructions}"
            lines.append(line)
        return "This gateway fronts these MCP servers:\n" + "\n".join(lines)

    def tools(self, call: DownstreamCall | None = None) -> list[Message]:
        """The tools passed through that the client of `call` may use."""
        view = _view(call)
        if view is None:
            return list(self._tools)
        listed = []
        for tool in self._tools:
            server, name = self._tool_routes[tool["name"]]
            if view.allows_tool(server, name, self._tool_read_only.get(tool["name"], False)):
                listed.append(tool)
        return listed

    def route(self, name: object) -> tuple[str, str, bool] | None:
        """(server, its name of the tool, read-only) of a tool passed
        through as `name`, or None."""
        if not isinstance(name, str) or name not in self._tool_routes:
            return None
        server, tool = self._tool_routes[name]
        return server, tool, self._tool_read_only.get(name, False)

    def is_passed_tool(self, name: str) -> bool:
        return name in self._tool_routes

    # ---------------------------------------------------------- requests

    async def call_tool(self, params: Mapping[str, Any], call: DownstreamCall) -> Message:
        name = params.get("name")
        assert isinstance(name, str)
        server, tool = self._tool_routes[name]
        call.tool = tool
        call.read_only = self._tool_read_only.get(name, False)
        return await self._forward(call, server, "tools/call", {**params, "name": tool})

    async def handle(self, method: str, params: Mapping[str, Any],
                     call: DownstreamCall) -> Message:
        """Answers a request that the gateway passes through, or raises
        RequestError (METHOD_NOT_FOUND for one it does not know)."""
        if method == "resources/list":
            return await self._list_resources(params, call)
        if method == "resources/templates/list":
            return await self._list_templates(params, call)
        if method == "resources/read":
            return await self._read(params, call)
        if method in ("resources/subscribe", "resources/unsubscribe"):
            return await self._subscription(method, params, call)
        if method == "prompts/list":
            if params.get("cursor") is not None:
                raise RequestError(INVALID_PARAMS,
                                   f"Invalid params: unknown cursor {params.get('cursor')!r}")
            return {"prompts": [prompt for prompt in self._prompts
                                if allows(call, self._prompt_routes[prompt["name"]][0],
                                          "prompts/get")]}
        if method == "prompts/get":
            name = params.get("name")
            route = self._prompt_routes.get(name) if isinstance(name, str) else None
            if route is None:
                raise RequestError(INVALID_PARAMS, f"Invalid params: unknown prompt {name!r}")
            return await self._forward(call, route[0], method, {**params, "name": route[1]})
        if method == "completion/complete":
            return await self._complete(params, call)
        if method == "logging/setLevel":
            await self._set_level(params, call)
            return {}
        raise RequestError(METHOD_NOT_FOUND, f"Method not found: {method}")

    def notification(self, client: McpServer, method: str, params: Mapping[str, Any]) -> None:
        """A downstream client's notification that concerns the servers."""
        if method == "notifications/roots/list_changed" and self._host is not None:
            self._spawn(self._host.notify_servers(method, dict(params) or None))

    async def _forward(self, call: DownstreamCall, server: str, method: str,
                       params: Mapping[str, Any]) -> Message:
        """Sends one request to `server` on behalf of `call` and returns the
        server's result as it came. The client's progress token is swapped
        for one of the session's own and comes back in the progress it gets."""
        assert self._host is not None
        call.server = server  # a refusal is recorded against it too
        check_passed(call, server, method, params, call.read_only)
        upstream = dict(params)
        meta = upstream.get("_meta")
        on_progress: Callable[[dict[str, Any]], None] | None = None
        if isinstance(meta, dict) and "progressToken" in meta:
            token = meta["progressToken"]
            rest = {key: value for key, value in meta.items() if key != "progressToken"}
            if rest:
                upstream["_meta"] = rest
            else:
                del upstream["_meta"]
            client, related = call.client, call.request_id

            def relay_progress(progress: dict[str, Any]) -> None:
                client.notify("notifications/progress", {**progress, "progressToken": token},
                              related=related)
            on_progress = relay_progress
        # A stateless request passes through to a server of that revision as
        # it is: its capabilities, and an InputRequiredResult back to it.
        raw = passing_input.set(call.capabilities)
        try:
            result = await self._host.request(server, method, upstream, on_progress=on_progress)
        except (McpError, TransportError, TimeoutError, RuntimeError) as error:
            raise _upstream_error(error) from None
        finally:
            passing_input.reset(raw)
        if not isinstance(result, dict):
            raise RequestError(INTERNAL_ERROR,
                               f"Internal error: {server} answered {method} with no object")
        return result

    async def _list_resources(self, params: Mapping[str, Any], call: DownstreamCall) -> Message:
        assert self._features is not None
        servers = [server for server in self._features_of("resources")
                   if allows(call, server, "resources/list")]
        if not servers:
            return {"resources": []}
        index, inner = 0, None
        if params.get("cursor") is not None:
            index, inner = _decode_cursor(params["cursor"], len(servers))
        upstream = {key: value for key, value in params.items() if key != "cursor"}
        if inner is not None:
            upstream["cursor"] = inner
        result = await self._forward(call, servers[index], "resources/list", upstream)
        listed = result.get("resources")
        self._features.note_resources(servers[index], listed if isinstance(listed, list) else [])
        page = dict(result)
        following = result.get("nextCursor")
        if isinstance(following, str):
            page["nextCursor"] = _encode_cursor(index, following)
        elif index + 1 < len(servers):
            page["nextCursor"] = _encode_cursor(index + 1, None)
        else:
            page.pop("nextCursor", None)
        return page

    async def _list_templates(self, params: Mapping[str, Any], call: DownstreamCall) -> Message:
        assert self._features is not None
        if params.get("cursor") is not None:
            raise RequestError(INVALID_PARAMS,
                               f"Invalid params: unknown cursor {params.get('cursor')!r}")
        templates: list[Message] = []
        for server in self._features_of("resources"):
            if not allows(call, server, "resources/templates/list"):
                continue
            try:
                listed = await self._features.list_pages(server, "resources/templates/list",
                                                         "resourceTemplates")
            except McpError as error:
                if error.code == METHOD_NOT_FOUND:
                    continue
                raise _upstream_error(error) from None
            except (TransportError, TimeoutError) as error:
                raise _upstream_error(error) from None
            self._features.templates[server] = listed
            templates += listed
        return {"resourceTemplates": templates}

    def _resource_servers(self, uri: object) -> list[str]:
        assert self._features is not None
        if not isinstance(uri, str):
            raise RequestError(INVALID_PARAMS, "Invalid params: \"uri\" is a string")
        return self._features.candidates(uri)

    async def _read(self, params: Mapping[str, Any], call: DownstreamCall) -> Message:
        servers = self._resource_servers(params.get("uri"))
        refusal: RequestError | None = None
        for server in servers:
            try:
                return await self._forward(call, server, "resources/read", params)
            except RequestError as error:
                if error.code not in (INVALID_PARAMS, -32002) or len(servers) == 1:
                    raise
                refusal = error
        if refusal is not None:
            raise refusal
        raise RequestError(INVALID_PARAMS, f"Resource not found: {params.get('uri')}",
                           {"uri": params.get("uri")})

    async def _subscription(self, method: str, params: Mapping[str, Any],
                            call: DownstreamCall) -> Message:
        uri = params.get("uri")
        servers = self._resource_servers(uri)
        assert isinstance(uri, str)
        subscribers = self._subscribers.setdefault(uri, set())
        if method == "resources/subscribe":
            if not subscribers:
                if not servers:
                    raise RequestError(INVALID_PARAMS, f"Resource not found: {uri}",
                                       {"uri": uri})
                await self._forward(call, servers[0], method, params)
                self._subscribed_at[uri] = servers[0]
            else:  # joins the subscription upstream: the same check as opening it
                call.server = self._subscribed_at[uri]
                check_passed(call, call.server, method, params)
            subscribers.add(call.client)
            return {}
        subscribers.discard(call.client)
        if not subscribers:
            self._subscribers.pop(uri, None)
            server = self._subscribed_at.pop(uri, None)
            if server is not None:
                await self._forward(call, server, method, params)
        return {}

    async def _unsubscribe_upstream(self, uri: str) -> None:
        if self._subscribers.get(uri):
            return
        self._subscribers.pop(uri, None)
        server = self._subscribed_at.pop(uri, None)
        if server is not None and self._host is not None:
            try:
                await self._host.request(server, "resources/unsubscribe", {"uri": uri})
            except (McpError, TransportError, TimeoutError, RuntimeError) as error:
                logger.debug("unsubscribing %s at %r failed: %s", uri, server, error)

    async def _complete(self, params: Mapping[str, Any], call: DownstreamCall) -> Message:
        ref = params.get("ref")
        if not isinstance(ref, dict):
            raise RequestError(INVALID_PARAMS, "Invalid params: \"ref\" is an object")
        if ref.get("type") == "ref/prompt":
            name = ref.get("name")
            route = self._prompt_routes.get(name) if isinstance(name, str) else None
            if route is None:
                raise RequestError(INVALID_PARAMS, f"Invalid params: unknown prompt {name!r}")
            return await self._forward(call, route[0], "completion/complete",
                                       {**params, "ref": {**ref, "name": route[1]}})
        servers = self._resource_servers(ref.get("uri"))
        if not servers:
            raise RequestError(INVALID_PARAMS, f"Invalid params: no server has {ref.get('uri')!r}")
        return await self._forward(call, servers[0], "completion/complete", params)

    async def _set_level(self, params: Mapping[str, Any], call: DownstreamCall) -> None:
        """The level goes to every server of a session that logs; the
        client's session keeps it for the requests made on its behalf of the
        servers of the stateless revision."""
        assert self._host is not None
        level = params.get("level")
        if level not in LOG_LEVELS:
            raise RequestError(INVALID_PARAMS, f"Invalid params: {level!r} is not a log level "
                               f"(the levels are {', '.join(LOG_LEVELS)})")
        call.client.log_level = str(level)
        servers = [link.name for link in self._host.links if link.session is not None
                   and not link.session.modern
                   and isinstance(link.session.capabilities.get("logging"), dict)]
        outcomes = await asyncio.gather(*(self._forward(call, server, "logging/setLevel", params)
                                          for server in servers), return_exceptions=True)
        for server, outcome in zip(servers, outcomes):
            if isinstance(outcome, BaseException):
                logger.info("MCP server %r did not take the log level %s: %s", server, level,
                            outcome)
        call.server = None

    def _log_level(self, server: str, method: str) -> str | None:
        """The log level a request made now of a server of the stateless
        revision asks for: that of the downstream call it is made for. A tool
        call made outside any call's context comes from a `graphql` call, and
        asks for the level of the client its log lines go to (`client_for`);
        the gateway's own requests (listings, say) ask for none."""
        call = current_call.get()
        if call is None or call.done or call.client.closed:
            if method != "tools/call":
                return None
            call = self.client_for(server)
        return None if call is None else call.wanted_log_level

    # ------------------------------------------- the servers' requests

    async def relay(self, server: str, method: str, params: dict[str, Any],
                     capable: Callable[[Message], bool]) -> dict[str, Any]:
        """The one place where a server's request is handed to the
        downstream client of the call it belongs to (`client_for`); returns
        that client's answer, or raises McpError for the server: the
        client's own error, a client that lacks the capability
        (`capable(client capabilities)` is false) or none to ask."""
        call = self.client_for(server)
        if call is None and method == "roots/list":
            for client in reversed(self._clients):
                if capable(client.client_capabilities) and may_hear(client, server):
                    result = await self._ask(client, None, server, method, params)
                    return result
        if call is None:
            raise McpError(server, method, INTERNAL_ERROR,
                           f"Internal error: no client is connected to answer {method}")
        if not capable(call.client_capabilities):
            raise McpError(server, method, METHOD_NOT_FOUND,
                           f"Method not found: the client does not offer {method}")
        return await self._ask(call.client, call.request_id, server, method, params)

    async def _ask(self, client: McpServer, related: RequestId | None, server: str,
                   method: str, params: dict[str, Any]) -> dict[str, Any]:
        try:
            result = await client.request_client(method, params, related=related)
        except RequestError as error:
            raise McpError(server, method, error.code, error.message, error.data) from None
        if not isinstance(result, dict):
            raise McpError(server, method, INTERNAL_ERROR,
                           f"Internal error: the client answered {method} with no object")
        return result

    async def _sample(self, server: str, params: dict[str, Any]) -> dict[str, Any]:
        return await self.relay(server, "sampling/createMessage", params,
                                 lambda caps: isinstance(caps.get("sampling"), dict))

    async def _elicit(self, server: str, params: dict[str, Any]) -> dict[str, Any]:
        mode = params.get("mode", "form")

        def capable(caps: Message) -> bool:
            elicitation = caps.get("elicitation")
            if not isinstance(elicitation, dict):
                return False
            if mode == "url":
                return isinstance(elicitation.get("url"), dict)
            return not elicitation or isinstance(elicitation.get("form"), dict)
        return await self.relay(server, "elicitation/create", params, capable)

    async def _roots(self, server: str, params: dict[str, Any]) -> dict[str, Any]:
        return await self.relay(server, "roots/list", params,
                                 lambda caps: isinstance(caps.get("roots"), dict))

    # ------------------------------------------- the servers' notifications

    def _server_notification(self, server: str, method: str, params: dict[str, Any]) -> None:
        if method == "notifications/message":
            call = self.client_for(server)
            if call is not None:
                call.client.notify(method, params, related=call.request_id)
            else:
                for client in list(self._clients):
                    if may_hear(client, server):
                        client.notify(method, params)
        elif method == "notifications/resources/updated":
            uri = params.get("uri")
            for client in list(self._subscribers.get(uri, ()) if isinstance(uri, str) else ()):
                client.notify(method, params)
        elif method == "notifications/resources/list_changed":
            if self._features is not None and self.expose(server) == "all":
                self._features.templates.pop(server, None)
                self._spawn(self._relist_templates(server))
                self._broadcast(method)
        elif method == "notifications/prompts/list_changed":
            if self.expose(server) == "all":
                self._spawn(self._relist_prompts(server))
        else:
            logger.debug("MCP server %r: %s", server, method)

    async def _relist_templates(self, server: str) -> None:
        assert self._features is not None
        try:
            self._features.templates[server] = await self._features.list_pages(
                server, "resources/templates/list", "resourceTemplates")
        except (McpError, TransportError, TimeoutError, RuntimeError) as error:
            logger.debug("listing the templates of %r failed: %s", server, error)

    async def _relist_prompts(self, server: str) -> None:
        assert self._features is not None
        try:
            listed = await self._features.list_pages(server, "prompts/list", "prompts")
        except (McpError, TransportError, TimeoutError, RuntimeError) as error:
            logger.warning("MCP server %r: listing its changed prompts failed: %s", server, error)
            return
        previous = self._prompt_lists.get(server)
        self._prompt_lists[server] = listed
        try:
            self._prompts, self._prompt_routes = self._prompt_table()
        except FieldCollisionError as error:
            logger.error("the changed prompts cannot be served (%s); serving the previous ones",
                         error)
            if previous is None:
                del self._prompt_lists[server]
            else:
                self._prompt_lists[server] = previous
            return
        self._broadcast("notifications/prompts/list_changed")

    def _tools_changed(self) -> None:
        try:
            self._tools, self._tool_routes = self._tool_table()
        except FieldCollisionError as error:
            logger.error("the changed tools cannot be passed through (%s); passing the previous "
                         "ones", error)

    def _broadcast(self, method: str) -> None:
        for client in list(self._clients):
            client.notify(method, None)

    def _spawn(self, work: Any) -> None:
        task = asyncio.ensure_future(work)
        self._background.add(task)
        task.add_done_callback(self._background.discard)
