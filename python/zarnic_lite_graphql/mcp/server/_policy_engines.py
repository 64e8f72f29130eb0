"""The engines that serve `graphql` calls under a policy: one per distinct
policy view, built when a client of that view first calls, over the same
servers as the host's own engine. A view's catalogue holds what its
policy allows and nothing else, so its `{ search }`, `{ servers }` and
the fields a document may name are exactly those.

A document that names a field the policy forbids (a tool that exists,
but not for this client) must still run, that field failing alone. The
engine fails a whole document on a field it does not know, before any
tool runs; so such a document runs on an engine of its own kind: the
view's tools plus the forbidden fields it names, each bound to a handler
that fails with the policy's refusal (no description, no schema). Its
answer's `{ search }` and `{ servers }` values are replaced by the
view's own, so the document learns nothing it did not write itself.
Those engines are kept too (a bounded number), so a client that keeps
sending the same document pays for the build once.

When the servers' tool lists change, every engine built so far is
retired and closed once the executes running on it end.
"""
from __future__ import annotations

import asyncio
import json
import logging
import re
from collections.abc import Awaitable, Callable, Mapping, Sequence
from typing import Any, Protocol

from ..._async_host import AsyncHost
from ..._tools import ToolRequest, ToolSet
from ..client import FieldInfo, ServedTool
from ._document_fields import top_level_fields
from .auth import PolicyView

logger = logging.getLogger("zarnic_lite_graphql.mcp.serve")

MAX_ENGINES = 64        # past this, the engine unused the longest is retired
_UNKNOWN_FIELD = re.compile(r"unknown GraphQL field: ([_A-Za-z][_0-9A-Za-z]*)")
_LISTINGS_QUERY = "{ search servers }"


class PolicyError(PermissionError):
    """A call the client's policy does not allow; its text is the field's
    tool error."""


class ToolSource(Protocol):
    """The host the engines are built over."""

    def served_tools(self) -> Sequence[ServedTool]: ...
    async def execute(self, query: str,
                      variables: Mapping[str, Any] | str | None = None) -> str: ...
    async def scoped(self, run: Callable[[], Awaitable[str]]) -> str: ...


class _Engine:
    def __init__(self, host: AsyncHost) -> None:
        self.host = host
        self.executes = 0
        self.retired = False
        self.closing: asyncio.Task[None] | None = None
        # A guarded engine's listings, and the view's that replace them.
        self.relistings: list[tuple[Any, Any]] = []

    def close_when_idle(self) -> None:
        if self.retired and self.executes == 0 and self.closing is None:
            self.closing = asyncio.ensure_future(self.host.aclose())


def _denied(message: str) -> Callable[[ToolRequest], Awaitable[Any]]:
    async def refuse(request: ToolRequest) -> Any:
        raise PolicyError(message)
    return refuse


def _unknown_field(text: str) -> str | None:
    if not text.startswith('{"data":null'):
        return None
    match = _UNKNOWN_FIELD.search(text)
    return None if match is None else match.group(1)


class PolicyEngines:
    """Runs `graphql` documents for clients under their policy views."""

    def __init__(self, source: ToolSource, *, timeout: float | None = None,
                 shutdown_grace: float = 5.0, max_engines: int = MAX_ENGINES) -> None:
        self._source = source
        self._timeout = timeout
        self._shutdown_grace = shutdown_grace
        self._max_engines = max_engines
        self._tools: dict[str, ServedTool] | None = None
        self._engines: dict[tuple[tuple[str, ...], frozenset[str]], asyncio.Task[_Engine]] = {}
        self._retired: list[_Engine] = []
        self._closed = False

    # ------------------------------------------------------------- views

    def served(self) -> Mapping[str, ServedTool]:
        """Every tool the host serves, by field name."""
        return self._served()

    def _served(self) -> dict[str, ServedTool]:
        if self._tools is None:
            self._tools = {tool.field.field_name: tool for tool in self._source.served_tools()}
        return self._tools

    def fields_for(self, view: PolicyView) -> list[FieldInfo]:
        """The fields `view` may see, in the host's order."""
        return [tool.field for tool in self._served().values()
                if view.allows_tool(tool.field.server, tool.field.tool, tool.field.read_only)]

    # ------------------------------------------------------------- execute

    async def execute(self, view: PolicyView, query: str,
                      variables: Mapping[str, Any] | str | None = None) -> str:
        """Runs `query` as a client of `view` may: forbidden fields fail
        alone with the policy's refusal."""
        if self._closed:
            raise RuntimeError("the policy engines are closed")
        if view.unrestricted:
            return await self._source.execute(query, variables)
        served = self._served()
        forbidden = frozenset(
            name for _, name in top_level_fields(query)
            if name in served and not self._allows(view, served[name]))
        while True:
            engine = await self._engine(view, forbidden)
            engine.executes += 1
            try:
                text = await self._source.scoped(lambda: engine.host.execute(query, variables))
            finally:
                engine.executes -= 1
                engine.close_when_idle()
            unknown = _unknown_field(text)
            if (unknown is None or unknown in forbidden or unknown not in served
                    or self._allows(view, served[unknown])):
                break
            # A field the quick reading missed: this run called no tool.
            forbidden |= {unknown}
        return _relisted(text, engine.relistings) if engine.relistings else text

    @staticmethod
    def _allows(view: PolicyView, tool: ServedTool) -> bool:
        return view.allows_tool(tool.field.server, tool.field.tool, tool.field.read_only)

    async def _engine(self, view: PolicyView, forbidden: frozenset[str]) -> _Engine:
        """The engine for `view` with `forbidden` stubbed, built once. The
        caller counts its execute on it before it next awaits anything."""
        key = (view.key, forbidden)
        while True:
            task = self._engines.get(key)
            if task is None or (task.done() and (task.cancelled()
                                                 or task.exception() is not None)):
                task = asyncio.ensure_future(self._build(view, forbidden))
                self._engines[key] = task
                if len(self._engines) > self._max_engines:
                    self._retire(next(iter(self._engines)))
            else:
                self._engines[key] = self._engines.pop(key)  # the newest used last
            engine = await asyncio.shield(task)
            if not engine.retired:
                return engine
            # Retired (tools changed, or a reload) while it was being built:
            # the next round builds one for what holds now.

    async def _build(self, view: PolicyView, forbidden: frozenset[str]) -> _Engine:
        served = self._served()
        visible = [tool for tool in served.values() if self._allows(view, tool)]
        engine = await self._start(visible, {name: served[name] for name in forbidden}, view)
        if forbidden:
            plain = await self._engine(view, frozenset())
            plain.executes += 1
            try:
                guarded = json.loads(await engine.host.execute(_LISTINGS_QUERY))["data"]
                own = json.loads(await plain.host.execute(_LISTINGS_QUERY))["data"]
            finally:
                plain.executes -= 1
                plain.close_when_idle()
            engine.relistings = [(guarded["search"], own["search"]),
                                 (guarded["servers"], own["servers"])]
        return engine

    async def _start(self, visible: Sequence[ServedTool], forbidden: Mapping[str, ServedTool],
                     view: PolicyView) -> _Engine:
        catalogue: dict[str, list[dict[str, Any]]] = {}
        bound: list[tuple[Callable[[ToolRequest], Awaitable[Any]], ServedTool]] = []
        for tool in visible:
            field = tool.field
            entry: dict[str, Any] = {"name": field.tool, "description": field.description,
                                     "readOnly": field.read_only}
            if field.input_schema is not None:
                entry["inputSchema"] = dict(field.input_schema)
            catalogue.setdefault(field.server, []).append(entry)
            bound.append((tool.handler, tool))
        for tool in forbidden.values():
            field = tool.field
            catalogue.setdefault(field.server, []).append(
                {"name": field.tool, "description": "", "readOnly": field.read_only})
            bound.append((_denied(view.refusal(field.server, field.tool, field.read_only)), tool))
        tools = ToolSet.from_catalogue(json.dumps(
            [{"server": server, "tools": entries} for server, entries in catalogue.items()]))
        for handler, tool in bound:
            tools.add_tool(handler, tool.field.server, tool.field.tool, timeout=tool.timeout,
                           pass_request=True)
        host = AsyncHost(tools, timeout=self._timeout, shutdown_grace=self._shutdown_grace)
        await host.start()
        logger.debug("built the engine of the policy view %s: %d fields, %d forbidden",
                     view.key, len(visible), len(forbidden))
        return _Engine(host)

    # ------------------------------------------------------------- changes

    def tools_changed(self) -> None:
        """The host serves changed tool lists: every engine is rebuilt
        when next needed; running executes keep theirs."""
        self._tools = None
        for key in list(self._engines):
            self._retire(key)

    def _retire(self, key: tuple[tuple[str, ...], frozenset[str]]) -> None:
        task = self._engines.pop(key)

        def retire(done: asyncio.Task[_Engine]) -> None:
            if done.cancelled() or done.exception() is not None:
                return
            engine = done.result()
            engine.retired = True
            self._retired.append(engine)
            engine.close_when_idle()

        if task.done():
            retire(task)
        else:
            task.add_done_callback(retire)
        self._retired = [e for e in self._retired if e.closing is None or not e.closing.done()]

    async def aclose(self) -> None:
        """Closes every engine (after the host's own executes have ended)."""
        self._closed = True
        for key in list(self._engines):
            self._retire(key)
        await asyncio.sleep(0)
        closing = [e.closing if e.closing is not None else e.host.aclose()
                   for e in self._retired]
        self._retired = []
        await asyncio.gather(*closing, return_exceptions=True)


def _relisted(text: str, relistings: Sequence[tuple[Any, Any]]) -> str:
    document = json.loads(text)
    data = document.get("data")
    if not isinstance(data, dict):
        return text
    changed = False
    for key, value in data.items():
        for guarded, own in relistings:
            if value == guarded:
                data[key] = own
                changed = True
                break
    if not changed:
        return text
    return json.dumps(document, ensure_ascii=False, separators=(",", ":"))
