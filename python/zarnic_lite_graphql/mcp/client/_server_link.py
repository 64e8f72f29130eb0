"""One configured MCP server as the host uses it: its session, its tool
listing, the order of its writes, and its restarts.

The era a server speaks is learned once (the session's probe) and kept for
its restarts; a restart whose kept era fails probes again. With a modern
server the listing is listed again when its freshness (`ttlMs`) has run
out and a call needs it, and a `subscriptions/listen` request keeps the
changes of its lists (tools, prompts, resources) coming while the server
offers them."""
from __future__ import annotations

import asyncio
import json
import logging
import time
from collections.abc import Awaitable, Callable
from typing import TYPE_CHECKING, Any

from ._config import HttpServerConfig, ServerConfig, StdioServerConfig
from ._session import Session
from ._stateless import Era
from ._subscriptions import ListListener, changing_lists
from ._stdio import StdioTransport
from ._errors import McpError, ServerStartError, ToolCallError, TransportError
from ._transport import Transport

if TYPE_CHECKING:
    from .oauth import Authorize, ServerSignIn, TokenStore

CLIENT_NAME = "zarnic-lite-graphql"
CLIENT_VERSION = "0.1.0"  # the package's, as pyproject.toml gives it

# Restarts after the server died: the first at once, then each failed one
# doubles the pause, up to the cap; after MAX_FAILED_STARTS failures in a
# row the server is tried again only once per DOWN_RETRY_S.
FIRST_BACKOFF_S = 0.25
MAX_BACKOFF_S = 8.0
MAX_FAILED_STARTS = 5
DOWN_RETRY_S = 60.0
# Closing: the longest wait for a cancelled tool listing to end.
LISTING_END_S = 5.0

logger = logging.getLogger("zarnic_lite_graphql.mcp")


def open_transport(config: ServerConfig, sign_in: ServerSignIn | None = None) -> Transport:
    """A new, unopened transport to the configured server."""
    if isinstance(config, StdioServerConfig):
        return StdioTransport(config.name, config.command, config.args, config.env, config.cwd)
    from ._http import HttpTransport  # imports httpx, which only HTTP servers need
    return HttpTransport(config, sign_in=sign_in)


def server_sign_in(config: ServerConfig, *, authorize: Authorize | None = None,
                   token_store: TokenStore | None = None,
                   interactive: bool | None = None,
                   config_path: str | None = None) -> ServerSignIn | None:
    """The sign-in of an HTTP server whose entry allows one; it lives as long
    as the server's link, over its reconnections."""
    if not isinstance(config, HttpServerConfig) or config.oauth is None:
        return None
    from .oauth import FileTokenStore, ServerSignIn
    return ServerSignIn(config.name, config.url, config.oauth,
                        store=token_store if token_store is not None else FileTokenStore(),
                        authorize=authorize, interactive=interactive,
                        config_path=config_path)


def tool_value(result: Any) -> Any:
    """A `tools/call` result as the field's value: `structuredContent` when
    the result has it, the text of a content that is one text item, else the
    content list as it came. A result flagged `isError` raises
    ToolCallError with its text."""
    if not isinstance(result, dict):
        raise ToolCallError(f"the server answered tools/call with {type(result).__name__}, "
                            "not a result object")
    content = result.get("content")
    if result.get("isError") is True:
        raise ToolCallError(_error_text(content))
    structured = result.get("structuredContent")
    if structured is not None:
        return structured
    if not isinstance(content, list):
        raise ToolCallError("the server answered tools/call without a content list")
    if len(content) == 1:
        item = content[0]
        if isinstance(item, dict) and item.get("type") == "text" and isinstance(item.get("text"), str):
            return item["text"]
    return content


def _error_text(content: Any) -> str:
    if isinstance(content, list):
        texts = [item["text"] for item in content
                 if isinstance(item, dict) and item.get("type") == "text"
                 and isinstance(item.get("text"), str)]
        if texts:
            return "\n".join(texts)
    return "the tool failed without a text: " + json.dumps(content)[:1000]


class ServerLink:
    """A configured server: `start` once, then `call_tool` any number of
    times, then `close`.

    Calls of tools that are not read-only go one at a time, in the order they
    arrive (an asyncio lock hands itself on first come, first served);
    read-only calls go side by side. When the server dies, the calls in
    flight fail with the reason and the next call starts it again."""

    def __init__(self, config: ServerConfig, *, start_timeout: float,
                 on_tools_changed: Callable[[ServerLink], None],
                 capabilities: dict[str, Any] | None = None,
                 on_request: Callable[[ServerLink, str, dict[str, Any]], Awaitable[Any]]
                 | None = None,
                 on_notification: Callable[[ServerLink, str, dict[str, Any]], None]
                 | None = None,
                 log_level: Callable[[ServerLink, str], str | None] | None = None,
                 sign_in: ServerSignIn | None = None) -> None:
        self.config = config
        self.sign_in = sign_in
        self._capabilities = capabilities
        self._on_request = on_request
        self._on_server_notification = on_notification
        self._log_level = log_level
        self.name = config.name
        self.log = logger.getChild(config.name)
        self.tools: list[dict[str, Any]] = []
        self.session: Session | None = None
        self._connecting: Session | None = None
        self._start_timeout = start_timeout
        self._on_tools_changed = on_tools_changed
        self._writes = asyncio.Lock()
        self._restart = asyncio.Lock()
        self._failed_starts = 0
        self.restarts = 0
        """Starts after the first one that succeeded."""
        self._next_start = 0.0
        self._last_failure: BaseException | None = None
        self._closed = False
        self._listing: asyncio.Task[None] | None = None
        self._list_again = False
        self._background: set[asyncio.Task[None]] = set()
        protocol = getattr(config, "protocol", "auto")
        self._era: Era = ("modern" if protocol == "modern" else
                          "legacy" if protocol == "legacy" else "auto")
        self._forced = self._era != "auto"
        self._listener: ListListener | None = None

    @property
    def alive(self) -> bool:
        return self.session is not None and self.session.alive

    async def start(self) -> None:
        """Connects and lists the tools. Raises ServerStartError."""
        self.session, self.tools = await self._connect()
        self._listen(self.session)

    async def _connect(self) -> tuple[Session, list[dict[str, Any]]]:
        if self._era == "auto" or self._forced:
            return await self._connect_as(self._era)
        try:
            return await self._connect_as(self._era)
        except ServerStartError:
            # What was learned of the server no longer holds: probe again.
            self._era = "auto"
            return await self._connect_as("auto")

    async def _connect_as(self, era: Era) -> tuple[Session, list[dict[str, Any]]]:
        transport = open_transport(self.config, self.sign_in)
        on_request = self._on_request
        log_level = self._log_level
        session = Session(transport, client_name=CLIENT_NAME, client_version=CLIENT_VERSION,
                          on_notification=self._notification,
                          on_lost=lambda error: self._lost(session, error), era=era,
                          capabilities=self._capabilities,
                          on_request=None if on_request is None
                          else lambda method, params: on_request(self, method, params),
                          log_level=None if log_level is None
                          else lambda method: log_level(self, method))
        bound = self._start_timeout
        if self.sign_in is not None and self.sign_in.needs_consent:
            # A person may have to sign in first: the start waits for them too.
            bound += self.sign_in.consent_timeout
        self._connecting = session
        try:
            try:
                async with asyncio.timeout(bound):
                    await session.start(None)
                    tools = await session.list_tools()
            except TimeoutError:
                step = "initialize" if session.protocol_version is None else "tools/list"
                raise ServerStartError(
                    f"MCP server {self.name!r} did not start: it did not answer {step} within "
                    f"{bound:g} s" + _ending(transport)) from None
            except (TransportError, McpError, OSError) as error:
                # The reason without the server's name, which leads the message.
                reason = str(error).removeprefix(f"MCP server {self.name!r}").lstrip(": ")
                if reason.startswith("stopped: "):
                    reason = reason.removeprefix("stopped: ")  # it says how, with its stderr
                else:
                    reason += _ending(transport)
                raise ServerStartError(f"MCP server {self.name!r} did not start: {reason}") from error
        except BaseException:
            await session.close()
            raise
        finally:
            self._connecting = None
        self.log.debug("MCP server %r speaks %s and has %d tools", self.name,
                       session.protocol_version, len(tools))
        if not self._forced:
            self._era = "modern" if session.modern else "legacy"
        return session, tools

    def _listen(self, session: Session) -> None:
        if self._listener is not None:
            self._listener.stop()
            self._listener = None
        lists = changing_lists(session.capabilities)
        if session.modern and lists:
            self._listener = ListListener(session, self._notification, lists)
            self._listener.start()

    # --------------------------------------------------------------- calls

    async def call_tool(self, tool: str, arguments: dict[str, Any], read_only: bool) -> Any:
        if read_only:
            return await self._call(tool, arguments)
        async with self._writes:
            return await self._call(tool, arguments)

    async def _call(self, tool: str, arguments: dict[str, Any]) -> Any:
        session = self.session
        if session is None or not session.alive:
            session = await self._restarted()
        fresh_until = session.tools_fresh_until
        if fresh_until is not None and time.monotonic() >= fresh_until:
            session.tools_fresh_until = None
            self._notification("notifications/tools/list_changed", {})
        result = await session.request("tools/call", {"name": tool, "arguments": arguments})
        return tool_value(result)

    async def request(self, method: str, params: dict[str, Any] | None = None, *,
                      timeout: float | None = None,
                      on_progress: Callable[[dict[str, Any]], None] | None = None) -> Any:
        """Sends one request to the server (starting it again first when it
        died) and returns its result as it came; raises McpError with the
        server's code and data, TransportError, TimeoutError."""
        session = self.session
        if session is None or not session.alive:
            session = await self._restarted()
        return await session.request(method, params, timeout=timeout, on_progress=on_progress)

    async def notify(self, method: str, params: dict[str, Any] | None = None) -> None:
        """Sends one notification, when the server runs."""
        session = self.session
        if session is not None and session.alive:
            await session.notify(method, params)

    async def _restarted(self) -> Session:
        async with self._restart:
            session = self.session
            if session is not None and session.alive:
                return session
            if self._closed:
                raise TransportError(f"MCP server {self.name!r}: the host is closing")
            now = time.monotonic()
            if now < self._next_start:
                raise TransportError(f"MCP server {self.name!r} is down and restarts in "
                                     f"{self._next_start - now:.1f} s; it last failed with: "
                                     f"{self._last_failure}")
            if session is not None:
                await session.close()
            self.log.info("MCP server %r: starting again", self.name)
            try:
                session, tools = await self._connect()
            except ServerStartError as error:
                self._failed_starts += 1
                self._last_failure = error
                pause = (DOWN_RETRY_S if self._failed_starts >= MAX_FAILED_STARTS else
                         min(FIRST_BACKOFF_S * 2 ** (self._failed_starts - 1), MAX_BACKOFF_S))
                self._next_start = time.monotonic() + pause
                self.log.warning("%s (failed start %d in a row; next try in %g s)", error,
                                 self._failed_starts, pause)
                raise
            if self._closed:
                await session.close()
                raise TransportError(f"MCP server {self.name!r}: the host is closing")
            self._failed_starts = 0
            self.restarts += 1
            self.session = session
            self._listen(session)
            if tools != self.tools:
                self.tools = tools
                self._on_tools_changed(self)
            return session

    # ------------------------------------------------------ server events

    def _notification(self, method: str, params: dict[str, Any]) -> None:
        if method == "notifications/tools/list_changed":
            if self._listing is not None and not self._listing.done():
                self._list_again = True
            else:
                self._listing = asyncio.ensure_future(self._list_tools())
        elif self._on_server_notification is not None:
            self._on_server_notification(self, method, params)
        else:
            self.log.debug("MCP server %r: %s", self.name, method)

    async def _list_tools(self) -> None:
        while not self._closed:
            self._list_again = False
            session = self.session
            if session is None or not session.alive:
                return  # the restart lists them
            try:
                tools = await session.list_tools(timeout=self._start_timeout)
            except (TransportError, McpError, TimeoutError) as error:
                self.log.warning("MCP server %r: listing its changed tools failed: %s",
                                 self.name, error)
                return
            if tools != self.tools:
                self.tools = tools
                self._on_tools_changed(self)
            if not self._list_again:
                return

    def _lost(self, session: Session, error: BaseException | None) -> None:
        if self._closed or session is not self.session:
            return
        self.log.warning("%s; it starts again for the next call",
                         error or f"MCP server {self.name!r} stopped")
        # Reap it now rather than at the next call.
        task = asyncio.ensure_future(session.close())
        self._background.add(task)
        task.add_done_callback(self._background.discard)

    async def close(self) -> None:
        self._closed = True
        if self._listener is not None:
            self._listener.stop()
            self._listener = None
        listing, self._listing = self._listing, None
        if listing is not None:
            listing.cancel()
            await asyncio.wait([listing], timeout=LISTING_END_S)
        for session in (self._connecting, self.session):
            if session is not None:
                await session.close()
        if self._background:
            await asyncio.wait(self._background)
        if self.sign_in is not None:
            await self.sign_in.close()


def _ending(transport: Transport) -> str:
    describe = getattr(transport, "describe_end", None)
    text = describe() if callable(describe) else ""
    return f"; {text}" if text else ""
