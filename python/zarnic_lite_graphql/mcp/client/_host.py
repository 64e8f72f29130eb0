"""`McpHost`: the tools of configured MCP servers, served by the engine."""
from __future__ import annotations

import asyncio
import json
import logging
import os
import time
from collections.abc import Awaitable, Callable, Mapping
from dataclasses import dataclass
from types import TracebackType
from typing import TYPE_CHECKING, Any, Self

from ..._async_host import AsyncHost
from ..._executes import HostState
from ..._tools import ToolRequest, ToolSet, field_name
from .._jsonrpc import METHOD_NOT_FOUND
from ._config import ServerConfig, load_config
from ._execute_scopes import ExecuteScopes
from ._form_defaults import with_form_defaults
from ._errors import FieldCollisionError, McpError, ServerStartError
from ._server_features import ServerFeatures
from ._server_link import ServerLink, server_sign_in

if TYPE_CHECKING:
    from .oauth import Authorize, TokenStore

ClientHandler = Callable[[str, dict[str, Any]], Awaitable[dict[str, Any]]]
"""Answers one request of a server to the client: (server name, params) -> result."""
LogLevelFor = Callable[[str, str], str | None]
"""Names the log level a server of the stateless revision is asked for on
one request made now: `log_level(server, method)`; None asks for none."""

logger = logging.getLogger("zarnic_lite_graphql.mcp")

DEFAULT_START_TIMEOUT_S = 30.0
# A server that never answers must not hold an execute for ever; the
# official SDK's clients wait as long for a request by default.
DEFAULT_CALL_TIMEOUT_S = 60.0
# Closing: the longest wait for a cancelled rebuild of the fields to end.
REBUILD_END_S = 5.0


@dataclass(frozen=True, slots=True)
class FieldInfo:
    """One served tool: the GraphQL field that calls it and where it lives."""

    field_name: str
    server: str
    tool: str
    description: str
    read_only: bool
    input_schema: dict[str, Any] | None


@dataclass(frozen=True, slots=True)
class ServerInfo:
    """One served server as its last handshake and listing described it."""

    name: str
    tool_count: int
    protocol_version: str | None
    implementation: str
    """The server's own name and version, as it gave them."""
    running: bool
    restarts: int = 0
    """How many times it was started again after it went down."""


CallObserver = Callable[[str, str, str, float], None]
"""Told of each tool call as it ends: (server, tool, outcome, seconds);
the outcome is "ok", "error", "timeout" or "cancelled"."""


@dataclass(frozen=True, slots=True)
class ServedTool:
    """One served tool as the engine binds it: its field, its handler and
    its time limit (None: the host's). Another engine over the same servers
    (one that serves only some of the tools, say) binds the same."""

    field: FieldInfo
    handler: Callable[[ToolRequest], Awaitable[Any]]
    timeout: float | None


class _Generation:
    """The engine and host for one set of listings. Executes started on it
    keep it until they end, however the listings change meanwhile."""

    def __init__(self, host: AsyncHost, fields: list[FieldInfo], served: list[ServedTool]) -> None:
        self.host = host
        self.fields = fields
        self.served = served
        self.executes = 0
        self.retired = False
        self.closing: asyncio.Task[None] | None = None

    def close_when_idle(self) -> None:
        if self.retired and self.executes == 0 and self.closing is None:
            self.closing = asyncio.ensure_future(self.host.aclose())


class McpHost:
    """Serves the tools of the MCP servers in a config through the engine::

        async with McpHost("mcp.json") as host:
            print(await host.execute("{ everything_echo(message: \\"hi\\") }"))

    `config` is the path of a `{"mcpServers": {...}}` file or a mapping of
    that shape (ConfigError when it is unusable). Each server NAME serves
    its tool T as the field NAME_T.

    - `start` starts every server side by side and fails with
      ServerStartError naming a server that cannot start or answer within
      `start_timeout` seconds, unless `skip_failed_servers` is set: its
      tools are then absent and a warning is logged.
    - `timeout` is the default limit of a tool call in seconds (None: no
      limit); a server's "timeout" overrides it. A call past its limit fails and is
      withdrawn from its server with `notifications/cancelled`.
    - When a server's tool list changes, executes from then on see the new
      list; `on_tools_changed` callbacks run after it applies.
    - An HTTP server that asks for a sign-in (401) is signed in to as its
      entry's "oauth" says: `authorize` is the consent step (given the
      authorization URL, it returns or awaits the redirect URL it reached;
      None: the system browser, or the URL printed on stderr), `token_store`
      keeps tokens (None: the user's FileTokenStore) and `interactive` says
      whether a person can be asked (None: when there is a browser or a
      terminal; False makes a needed sign-in fail: run `login` first).
    - Start, execute and close on one event loop, from its thread.
    - Leaving the block (or `aclose`) waits up to `shutdown_grace` seconds
      for running executes, fails the calls still in flight, then ends every
      server: stdin closed, SIGTERM, SIGKILL, each after a bounded wait.
    - `sample`, `elicit` and `roots` answer the servers' requests
      `sampling/createMessage`, `elicitation/create` and `roots/list`: each
      is called as `await handler(server_name, params)` and returns the
      result. Giving one declares that capability to every server; without
      it the servers' requests of that kind are refused. An accepted
      elicitation form gets the requested schema's `default` for each field
      its content leaves out.
    - `log_level(server, method)` names the level of log messages that a
      server of the stateless revision is asked to send while it handles a
      request made now (its `_meta` carries it); None, or no `log_level`,
      asks for none. A server of the handshake keeps the level it was given
      with `logging/setLevel`.
    - Besides `execute`, the servers' other features: `resources`,
      `read_resource`, `prompts`, `get_prompt`, `complete`, and `request`
      for any request to one server.
    """

    def __init__(self, config: Mapping[str, Any] | str | os.PathLike[str], *,
                 skip_failed_servers: bool = False,
                 timeout: float | None = DEFAULT_CALL_TIMEOUT_S,
                 shutdown_grace: float = 5.0,
                 start_timeout: float = DEFAULT_START_TIMEOUT_S,
                 sample: ClientHandler | None = None,
                 elicit: ClientHandler | None = None,
                 roots: ClientHandler | None = None,
                 log_level: LogLevelFor | None = None,
                 authorize: Authorize | None = None,
                 token_store: TokenStore | None = None,
                 interactive: bool | None = None) -> None:
        if timeout is not None and not (isinstance(timeout, (int, float)) and timeout > 0):
            raise ValueError(f"timeout must be a positive number of seconds or None, not {timeout!r}")
        if not (isinstance(start_timeout, (int, float)) and start_timeout > 0):
            raise ValueError(f"start_timeout must be a positive number of seconds, "
                             f"not {start_timeout!r}")
        self._configs: list[ServerConfig] = load_config(config)
        # Signing in: the consent step (None: the system browser, or the URL
        # printed), where tokens live (None: the user's token store), and
        # whether a person can be asked (None: when there is a browser or a
        # terminal).
        self._authorize = authorize
        self._token_store = token_store
        self._interactive = interactive
        self._config_path = None if isinstance(config, Mapping) else os.fspath(config)
        self._skip_failed = skip_failed_servers
        self._timeout = timeout
        self._shutdown_grace = shutdown_grace
        self._start_timeout = float(start_timeout)
        self._links: list[ServerLink] = []
        self._current: _Generation | None = None
        self._retired: list[_Generation] = []
        self._callbacks: list[Callable[[], None]] = []
        self._state = HostState.NEW
        self._rebuild: asyncio.Task[None] | None = None
        self._rebuild_again = False
        # Cancelling an execute cancels the tool calls it waits for.
        self._scopes = ExecuteScopes()
        self._observers: list[CallObserver] = []
        self._handlers: dict[str, ClientHandler] = {
            method: handler for method, handler in (("sampling/createMessage", sample),
                                                    ("elicitation/create", elicit),
                                                    ("roots/list", roots)) if handler is not None}
        self._log_level = log_level
        self._capabilities: dict[str, Any] = {}
        if sample is not None:
            self._capabilities["sampling"] = {}
        if elicit is not None:
            self._capabilities["elicitation"] = {"form": {}, "url": {}}
        if roots is not None:
            self._capabilities["roots"] = {"listChanged": True}
        self._notification_callbacks: list[Callable[[str, str, dict[str, Any]], None]] = []
        self.features = ServerFeatures(self)

    # ---------------------------------------------------------------- life

    async def start(self) -> None:
        """Starts the servers and serving (what `async with` does)."""
        if self._state is not HostState.NEW:
            raise RuntimeError("a host serves once; build a new one")
        self._state = HostState.STARTING
        links = [ServerLink(config, start_timeout=self._start_timeout,
                            on_tools_changed=self._tools_changed,
                            capabilities=self._capabilities, on_request=self._server_request,
                            on_notification=self._server_notification,
                            log_level=None if self._log_level is None else self._server_log_level,
                            sign_in=server_sign_in(config, authorize=self._authorize,
                                                   token_store=self._token_store,
                                                   interactive=self._interactive,
                                                   config_path=self._config_path))
                 for config in self._configs]
        self._links = links
        try:
            outcomes = await asyncio.gather(*(link.start() for link in links),
                                            return_exceptions=True)
            failed = [(link, outcome) for link, outcome in zip(links, outcomes)
                      if isinstance(outcome, BaseException)]
            for _link, outcome in failed:
                if not isinstance(outcome, Exception):
                    raise outcome  # cancelled, interrupted
            if failed and not self._skip_failed:
                raise ServerStartError("; ".join(str(error) for _link, error in failed))
            for link, error in failed:
                logger.warning("%s; serving without its tools", error)
                await link.close()
                links.remove(link)
            self._current = await self._serve(self._build())
        except BaseException:
            self._state = HostState.CLOSING
            await self._close_links()
            self._state = HostState.CLOSED
            raise
        self._state = HostState.SERVING

    async def aclose(self, *, grace: float | None = None) -> None:
        """Stops serving and ends every server; idempotent."""
        if self._state in (HostState.NEW, HostState.CLOSED):
            self._state = HostState.CLOSED
            return
        if self._state is HostState.CLOSING:
            return
        self._state = HostState.CLOSING
        try:
            rebuild, self._rebuild = self._rebuild, None
            if rebuild is not None:
                rebuild.cancel()
                await asyncio.wait([rebuild], timeout=REBUILD_END_S)
            generations = [g for g in (self._current, *self._retired) if g is not None]
            await asyncio.gather(*(g.closing if g.closing is not None else g.host.aclose(grace=grace)
                                   for g in generations), return_exceptions=True)
        finally:
            await self._close_links()
            self._state = HostState.CLOSED

    async def _close_links(self) -> None:
        # Each server's shutdown is bounded and runs to its end even when
        # this task is cancelled (a second Ctrl-C): the children are reaped.
        closing = asyncio.gather(*(link.close() for link in self._links), return_exceptions=True)
        try:
            await asyncio.shield(closing)
        except asyncio.CancelledError:
            await closing
            raise

    async def __aenter__(self) -> Self:
        await self.start()
        return self

    async def __aexit__(self, kind: type[BaseException] | None, error: BaseException | None,
                        traceback: TracebackType | None) -> None:
        await self.aclose(grace=None if kind is None else 0)

    # ------------------------------------------------------------- serving

    async def execute(self, query: str, variables: Mapping[str, Any] | str | None = None) -> str:
        """Runs a query on the tools as they are listed now and returns the
        response document as JSON text."""
        generation = self._current
        if self._state is not HostState.SERVING or generation is None:
            raise RuntimeError(f"the host is {self._state}, not serving")
        generation.executes += 1
        try:
            return await self._scopes.execute(lambda: generation.host.execute(query, variables))
        finally:
            generation.executes -= 1
            generation.close_when_idle()

    @property
    def timeout(self) -> float | None:
        """The default limit of a tool call in seconds (None: no limit)."""
        return self._timeout

    async def scoped(self, run: Callable[[], Awaitable[str]]) -> str:
        """Awaits `run()`, an execute on another engine over this host's
        tools (`served_tools`), as this host's own executes are awaited:
        cancelling it cancels the tool calls it waits for."""
        return await self._scopes.execute(run)

    def served_tools(self) -> list[ServedTool]:
        """Every served tool with the handler and time limit its field is
        bound to, in the order of `fields`."""
        return [] if self._current is None else list(self._current.served)

    def observe_calls(self, observer: CallObserver) -> None:
        """Calls `observer` as each tool call ends (on the loop; it must
        not raise, and should be quick)."""
        self._observers.append(observer)

    def fields(self) -> list[FieldInfo]:
        """Every served tool, in config order and each server's listing order."""
        return [] if self._current is None else list(self._current.fields)

    def servers(self) -> list[ServerInfo]:
        """The servers being served (those skipped at start are absent)."""
        counts: dict[str, int] = {}
        for info in self.fields():
            counts[info.server] = counts.get(info.server, 0) + 1
        result = []
        for link in self._links:
            session = link.session
            about = session.server_info if session is not None else {}
            implementation = " ".join(str(about[key]) for key in ("name", "version")
                                      if isinstance(about.get(key), (str, int, float)))
            result.append(ServerInfo(name=link.name, tool_count=counts.get(link.name, 0),
                                     protocol_version=None if session is None
                                     else session.protocol_version,
                                     implementation=implementation, running=link.alive,
                                     restarts=link.restarts))
        return result

    def on_tools_changed(self, callback: Callable[[], None]) -> None:
        """Registers `callback`, called on the loop after a server's changed
        tool list has been applied."""
        self._callbacks.append(callback)

    # ------------------------------------------------ the servers one by one

    def link(self, server: str) -> ServerLink:
        """The served server of that name (KeyError when there is none)."""
        for link in self._links:
            if link.name == server:
                return link
        raise KeyError(server)

    @property
    def links(self) -> list[ServerLink]:
        """The served servers, in config order."""
        return list(self._links)

    async def request(self, server: str, method: str, params: dict[str, Any] | None = None, *,
                      on_progress: Callable[[dict[str, Any]], None] | None = None,
                      timeout: float | None = None) -> Any:
        """Sends one request to one server and returns its result as it came
        (McpError with the server's code and data when it refuses). The
        limit is the server's "timeout", else the host's."""
        link = self.link(server)
        if self._state is not HostState.SERVING:
            raise RuntimeError(f"the host is {self._state}, not serving")
        if timeout is None:
            timeout = link.config.timeout or self._timeout
        return await link.request(method, params, timeout=timeout, on_progress=on_progress)

    async def resources(self) -> list[dict[str, Any]]:
        """Every resource of every server, each as listed with "server" added."""
        return await self.features.resources()

    async def resource_templates(self) -> list[dict[str, Any]]:
        """Every resource template of every server, with "server" added."""
        return await self.features.resource_templates()

    async def read_resource(self, uri: str, *, server: str | None = None) -> dict[str, Any]:
        """The result of `resources/read` from the server that listed the
        URI, or whose template matches it (or the one named)."""
        return await self.features.read_resource(uri, server=server)

    async def prompts(self) -> list[dict[str, Any]]:
        """Every prompt of every server, each as listed with "server" added."""
        return await self.features.prompts()

    async def get_prompt(self, name: str, arguments: Mapping[str, str] | None = None, *,
                         server: str | None = None) -> dict[str, Any]:
        """The result of `prompts/get` from the server that has the prompt."""
        return await self.features.get_prompt(name, arguments, server=server)

    async def complete(self, ref: Mapping[str, Any], argument: Mapping[str, Any],
                       context: Mapping[str, Any] | None = None, *,
                       server: str | None = None) -> dict[str, Any]:
        """The result of `completion/complete` for a prompt or a resource
        template (`ref` as MCP gives it), from the server that has it."""
        return await self.features.complete(ref, argument, context, server=server)

    def on_notification(self, callback: Callable[[str, str, dict[str, Any]], None]) -> None:
        """Registers `callback(server, method, params)` for the servers'
        notifications other than tool-list changes and progress (which go to
        `on_tools_changed` and to the request they belong to)."""
        self._notification_callbacks.append(callback)

    async def notify_servers(self, method: str, params: dict[str, Any] | None = None) -> None:
        """Sends one notification to every running server."""
        await asyncio.gather(*(link.notify(method, params) for link in self._links),
                             return_exceptions=True)

    async def _server_request(self, link: ServerLink, method: str,
                              params: dict[str, Any]) -> Any:
        handler = self._handlers.get(method)
        if handler is None:
            raise McpError(link.name, method, METHOD_NOT_FOUND, f"Method not found: {method}")
        result = await handler(link.name, params)
        if method == "elicitation/create":
            result = with_form_defaults(params, result)
        return result

    def _server_log_level(self, link: ServerLink, method: str) -> str | None:
        assert self._log_level is not None
        return self._log_level(link.name, method)

    def _server_notification(self, link: ServerLink, method: str, params: dict[str, Any]) -> None:
        for callback in list(self._notification_callbacks):
            try:
                callback(link.name, method, params)
            except Exception:
                logger.exception("handling %s of MCP server %r failed", method, link.name)

    # ---------------------------------------------------- building engines

    def _build(self) -> tuple[ToolSet, list[FieldInfo], list[ServedTool]]:
        """A tool set from the servers' listings, with every read-only flag
        written out: MCP reads a missing hint as "may write", the engine as
        "read-only". Raises FieldCollisionError naming both tools of a field-name
        collision."""
        catalogue: list[dict[str, Any]] = []
        fields: list[FieldInfo] = []
        taken: dict[str, tuple[str, str]] = {}
        for link in self._links:
            entries: list[dict[str, Any]] = []
            for tool in link.tools:
                entry = _catalogue_entry(link, tool)
                if entry is None:
                    continue
                name = entry["name"]
                field = field_name(link.name, name)
                if field in taken:
                    other = taken[field]
                    raise FieldCollisionError(f"tools {other[0]}.{other[1]} and {link.name}.{name} would "
                                     f"both be the field {field}; rename a server in the config")
                taken[field] = (link.name, name)
                entries.append(entry)
                schema = tool.get("inputSchema")
                fields.append(FieldInfo(field_name=field, server=link.name, tool=name,
                                        description=entry["description"],
                                        read_only=entry["readOnly"],
                                        input_schema=schema if isinstance(schema, dict) else None))
            if entries:
                catalogue.append({"server": link.name, "tools": entries})
        tools = ToolSet.from_catalogue(json.dumps(catalogue))
        served = []
        for info in fields:
            link = next(link for link in self._links if link.name == info.server)
            limit = link.config.timeout if link.config.timeout is not None else self._timeout
            handler = self._scopes.wrap(_handler(link, info.tool, info.read_only,
                                                 self._observers, limit))
            tools.add_tool(handler, info.server, info.tool,
                           timeout=link.config.timeout, pass_request=True)
            served.append(ServedTool(info, handler, link.config.timeout))
        return tools, fields, served

    async def _serve(self, built: tuple[ToolSet, list[FieldInfo], list[ServedTool]]) -> _Generation:
        tools, fields, served = built
        host = AsyncHost(tools, timeout=self._timeout, shutdown_grace=self._shutdown_grace)
        await host.start()
        return _Generation(host, fields, served)

    def _tools_changed(self, link: ServerLink) -> None:
        if self._state is not HostState.SERVING:
            return  # start builds from the listings it finds
        if self._rebuild is not None and not self._rebuild.done():
            self._rebuild_again = True
            return
        self._rebuild = asyncio.ensure_future(self._apply_changes())

    async def _apply_changes(self) -> None:
        while self._state is HostState.SERVING:
            self._rebuild_again = False
            try:
                built = self._build()
            except FieldCollisionError as error:
                logger.error("the changed tool lists cannot be served (%s); serving the "
                             "previous ones", error)
                return
            generation = await self._serve(built)
            if self._state is not HostState.SERVING:
                await generation.host.aclose()
                return
            old, self._current = self._current, generation
            if old is not None:
                old.retired = True
                self._retired.append(old)
                old.close_when_idle()
            self._retired = [g for g in self._retired if g.closing is None or not g.closing.done()]
            logger.info("serving the changed tool lists: %d fields", len(generation.fields))
            for callback in list(self._callbacks):
                try:
                    callback()
                except Exception:
                    logger.exception("an on_tools_changed callback failed")
            if not self._rebuild_again:
                return


def _catalogue_entry(link: ServerLink, tool: dict[str, Any]) -> dict[str, Any] | None:
    name = tool.get("name")
    if (not isinstance(name, str) or not name.strip() or name != name.strip()
            or not _encodable(name)):
        logger.warning("MCP server %r lists a tool named %r, which cannot be served; skipped",
                       link.name, name)
        return None
    annotations = tool.get("annotations")
    hint = annotations.get("readOnlyHint") if isinstance(annotations, dict) else None
    description = ""
    for text in (tool.get("description"), tool.get("title"),
                 annotations.get("title") if isinstance(annotations, dict) else None):
        if isinstance(text, str) and text.strip():
            description = text if _encodable(text) else text.encode(errors="replace").decode()
            break
    entry: dict[str, Any] = {"name": name, "description": description,
                             "readOnly": hint is True or name in link.config.read_only}
    schema = tool.get("inputSchema")
    if isinstance(schema, dict):
        entry["inputSchema"] = schema
    return entry


def _encodable(text: str) -> bool:
    try:
        text.encode()
    except UnicodeEncodeError:
        return False
    return True


def _handler(link: ServerLink, tool: str, read_only: bool, observers: list[CallObserver],
             limit: float | None) -> Callable[[ToolRequest], Any]:
    async def call(request: ToolRequest) -> Any:
        if not observers:
            return await link.call_tool(tool, request["arguments"], read_only)
        started = time.monotonic()
        outcome = "error"
        try:
            result = await link.call_tool(tool, request["arguments"], read_only)
            outcome = "ok"
            return result
        except TimeoutError:
            outcome = "timeout"
            raise
        except asyncio.CancelledError:
            # The engine's deadline cancels a call at its limit.
            elapsed = time.monotonic() - started
            outcome = "timeout" if limit is not None and elapsed >= limit * 0.99 else "cancelled"
            raise
        finally:
            elapsed = time.monotonic() - started
            for observer in observers:
                try:
                    observer(link.name, tool, outcome, elapsed)
                except Exception:
                    logger.exception("a call observer failed")
    call.__name__ = call.__qualname__ = f"{link.name}.{tool}"
    return call
