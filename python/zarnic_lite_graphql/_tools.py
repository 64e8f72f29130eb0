"""Tools from Python callables: registration, the catalogue text the engine is
built from, and binding handlers to a catalogue that a host already has."""
from __future__ import annotations

import inspect
import json
import math
import re
from collections.abc import Callable, Sequence
from dataclasses import dataclass, replace
from typing import Any, Literal, TypedDict, TypeVar, overload

from _graphql import SchemaEngine

from ._schema import ArgumentReader, split_docstring

F = TypeVar("F", bound=Callable[..., Any])

# The engine answers these field names itself, so a tool under one of them
# could never be called.
_RESERVED_FIELDS = frozenset({"search", "servers", "__typename"})
_NOT_NAME_CHARACTER = re.compile(r"[^A-Za-z0-9_]")


class ToolRequest(TypedDict):
    """One tool call as the engine hands it to the host: what a tool
    registered with `pass_request=True` receives."""

    request_id: str
    server: str
    tool: str
    arguments: dict[str, Any]
    operation: Literal["query", "mutation"]


class UnhandledToolsError(ValueError):
    """Building an engine for a catalogue whose tools are not all bound to a
    handler. `tools` lists the (server, tool) pairs without one."""

    def __init__(self, tools: Sequence[tuple[str, str]]) -> None:
        self.tools = list(tools)
        names = ", ".join(f"{server}.{tool}" for server, tool in self.tools)
        count = len(self.tools)
        super().__init__(
            f"{count} catalogue tool{'s' if count != 1 else ''} without a handler: {names} "
            "(bind a handler to each, or build with allow_unhandled=True to fail their calls)")


def field_name(server: str, tool: str) -> str:
    """The GraphQL field under which the engine serves a tool: each name with
    every character other than an ASCII letter, digit or "_" made "_", a
    leading digit guarded by "_", joined by "_"."""
    return f"{_sanitize(server)}_{_sanitize(tool)}"


def _sanitize(name: str) -> str:
    name = _NOT_NAME_CHARACTER.sub("_", name) or "_"
    return "_" + name if name[0].isascii() and name[0].isdigit() else name


@dataclass(frozen=True, slots=True)
class Tool:
    """One tool of a `ToolSet`: its catalogue entry and how the host calls it.

    `handler` is None for a catalogue tool that no handler is bound to;
    `timeout` None means the host's default time limit. `call` is what the
    host calls with the arguments as keywords: a wrapper that checks them
    against the handler's type hints and converts them, or the handler
    itself when its hints allow any value (or it takes the whole request)."""

    server: str
    name: str
    description: str
    read_only: bool
    server_description: str | None
    handler: Callable[..., Any] | None
    is_async: bool = False
    timeout: float | None = None
    inline: bool = False
    pass_request: bool = False
    input_schema: dict[str, Any] | None = None
    call: Callable[..., Any] | None = None

    @property
    def field_name(self) -> str:
        """The GraphQL field that serves this tool."""
        return field_name(self.server, self.name)


class ToolSet:
    """The tools a host serves.

    Either register Python functions, and the set writes the catalogue::

        tools = ToolSet()

        @tools.tool("math", description="Add numbers")
        def add(numbers: list[float]) -> float:
            return sum(numbers)

        @tools.tool             # the tool "now" of the set's default server
        def now() -> str:
            ...

    or start from the catalogue text a host already has and bind a handler
    to each of its tools (`ToolSet.from_catalogue`). Register everything
    before a host is built from the set; a host takes a copy.

    `default_server` names the server of tools registered without one
    (`@tools.tool`, `@tools.tool()`, `add_tool(handler)`).
    """

    def __init__(self, *, default_server: str = "tools") -> None:
        _check_name("server", default_server)
        self.default_server = default_server
        self._tools: dict[tuple[str, str], Tool] = {}
        self._fields: dict[str, tuple[str, str]] = {}
        self._server_descriptions: dict[str, str | None] = {}
        self._catalogue_json: str | None = None
        self._arguments = ArgumentReader(schemas=True)

    @classmethod
    def from_catalogue(cls, catalogue_json: str) -> ToolSet:
        """A set whose tools are those of an existing catalogue text (in any
        shape the engine reads). Bind handlers with `tool` or `add_tool`;
        descriptions and read-only flags come from the catalogue; a handler
        bound without a server binds to the one catalogue tool of its name.
        Raises ValueError for text that is not valid JSON, and for two tools
        that would be the same GraphQL field (the engine serves only the
        first of them)."""
        tool_set = cls()
        tool_set._arguments = ArgumentReader(schemas=False)  # the catalogue has its own
        engine = SchemaEngine.build(catalogue_json)
        # The engine lists its own tools; the set then agrees with it on
        # every name, whatever shape or aliases the text used.
        listing = json.loads(engine.execute("{ search servers }"))["data"]
        servers = {entry["name"]: entry["description"] or None for entry in listing["servers"]}
        for entry in listing["search"]:
            key = (entry["server"], entry["tool"])
            if key in tool_set._tools:
                continue  # the same tool listed twice: one handler serves both
            other = tool_set._fields.get(entry["field"])
            if other is not None:
                raise ValueError(
                    f"the catalogue's tools {other[0]}.{other[1]} and {key[0]}.{key[1]} would "
                    f"both be the field {entry['field']}, and only the first could be called")
            tool_set._fields[entry["field"]] = key
            tool_set._tools[key] = Tool(
                server=entry["server"], name=entry["tool"], description=entry["description"],
                read_only=entry["readOnly"], server_description=servers.get(entry["server"]),
                handler=None)
        tool_set._catalogue_json = catalogue_json
        return tool_set

    @property
    def tools(self) -> list[Tool]:
        """Every tool, in catalogue order."""
        return list(self._tools.values())

    @property
    def bound_to_catalogue(self) -> bool:
        """Whether the set came from an existing catalogue text."""
        return self._catalogue_json is not None

    @overload
    def tool(self, server: F, /) -> F: ...

    @overload
    def tool(self, server: str | None = None, name: str | None = None, *,
             description: str | None = None, read_only: bool | None = None,
             server_description: str | None = None, timeout: float | None = None,
             inline: bool = False, pass_request: bool = False) -> Callable[[F], F]: ...

    def tool(self, server: str | F | None = None, name: str | None = None, *,
             description: str | None = None, read_only: bool | None = None,
             server_description: str | None = None, timeout: float | None = None,
             inline: bool = False, pass_request: bool = False) -> F | Callable[[F], F]:
        """Registers the decorated function as a tool (see `add_tool`) and
        returns it unchanged. Bare (`@tools.tool`), it registers the
        function under its own name on the set's default server."""
        if callable(server):
            self.add_tool(server)
            return server

        def register(handler: F) -> F:
            self.add_tool(handler, server, name, description=description, read_only=read_only,
                          server_description=server_description, timeout=timeout, inline=inline,
                          pass_request=pass_request)
            return handler
        return register

    def add_tool(self, handler: Callable[..., Any], server: str | None = None,
                 name: str | None = None, *, description: str | None = None,
                 read_only: bool | None = None, server_description: str | None = None,
                 timeout: float | None = None, inline: bool = False,
                 pass_request: bool = False) -> Tool:
        """Registers `handler` as the tool `name` (default: the function's
        name) of `server` (default: the set's `default_server`), or binds it
        to that catalogue tool.

        - `handler` is a function or an `async def` function. It receives the
          call's "arguments" as keyword arguments, checked against its type
          hints and converted to them by pydantic (a call whose arguments do
          not fit fails with a TypeError that names each argument at fault),
          or with `pass_request=True` the whole `ToolRequest` as its one
          argument, unchecked. Its return value is written as JSON.
        - `description` defaults to the function's docstring without its
          `Args:` section, which describes the parameters; `read_only`
          (default True) makes the call's operation "query", else
          "mutation"; `server_description` describes the server. For a set
          made from a catalogue these three come from the catalogue.
        - `timeout`: this tool's time limit in seconds, overriding the host's
          default (`math.inf` for none).
        - `inline=True` runs a sync tool on the host's receiving thread
          instead of a worker thread: no hand-off between threads, for tools
          that return at once and never block. While it runs, no other call
          is received.
        """
        if not callable(handler):
            raise TypeError(f"a tool handler must be callable, not {type(handler).__qualname__}")
        if name is None:
            name = getattr(handler, "__name__", None)
            if not isinstance(name, str):
                raise TypeError("name the tool: its handler has no __name__")
        _check_name("tool", name)
        if server is None:
            server = self._server_of(name)
        _check_name("server", server)
        if timeout is not None and not (isinstance(timeout, (int, float)) and timeout > 0):
            raise ValueError(f"timeout must be a positive number of seconds or None, not {timeout!r}")
        is_async = _is_async(handler)
        if _is_generator(handler):
            raise TypeError(f"tool {server}.{name}: a tool returns its result; its handler is a "
                            "generator function, whose calls would only return a generator")
        if inline and is_async:
            raise ValueError(f"tool {server}.{name}: inline applies to sync tools, and its handler "
                             "is async; async tools run on the event loop")
        key = (server, name)
        if self._catalogue_json is not None:
            return self._bind(key, handler, is_async, description, read_only, server_description,
                              timeout, inline, pass_request)
        if key in self._tools:
            raise ValueError(f"tool {server}.{name} is already registered")
        field = field_name(server, name)
        if field in _RESERVED_FIELDS:
            raise ValueError(f"tool {server}.{name} would be the field {field}, which the engine "
                             "answers itself")
        if field in self._fields:
            other = self._fields[field]
            raise ValueError(f"tools {other[0]}.{other[1]} and {server}.{name} would both be the "
                             f"field {field}")
        if server_description is not None:
            _check_text("server_description", server_description)
            known = self._server_descriptions.get(server)
            if known is not None and known != server_description:
                raise ValueError(f"server {server} already has the description {known!r}")
            self._server_descriptions[server] = server_description
        else:
            self._server_descriptions.setdefault(server, None)
        docstring = inspect.getdoc(handler)
        if description is None:
            description = split_docstring(docstring)[0] if docstring else ""
        _check_text("description", description)
        arguments = self._arguments.read(handler, f"{server}.{name}", name,
                                         pass_request=pass_request, docstring=docstring)
        tool = Tool(server=server, name=name, description=description,
                    read_only=True if read_only is None else bool(read_only),
                    server_description=server_description, handler=handler, is_async=is_async,
                    timeout=timeout, inline=inline, pass_request=pass_request,
                    input_schema=arguments.schema, call=arguments.call)
        self._tools[key] = tool
        self._fields[field] = key
        return tool

    def _bind(self, key: tuple[str, str], handler: Callable[..., Any], is_async: bool,
              description: str | None, read_only: bool | None, server_description: str | None,
              timeout: float | None, inline: bool, pass_request: bool) -> Tool:
        given = [label for label, value in (("description", description), ("read_only", read_only),
                                            ("server_description", server_description))
                 if value is not None]
        if given:
            raise ValueError(f"{', '.join(given)} of {key[0]}.{key[1]} come from the catalogue")
        tool = self._tools.get(key)
        if tool is None:
            raise ValueError(f"the catalogue has no tool {key[0]}.{key[1]}")
        if tool.handler is not None:
            raise ValueError(f"tool {key[0]}.{key[1]} already has a handler")
        # The catalogue's own schema stays what the engine was given; the
        # handler's hints still check and convert the arguments.
        arguments = self._arguments.read(handler, f"{key[0]}.{key[1]}", key[1],
                                         pass_request=pass_request, docstring=inspect.getdoc(handler))
        tool = replace(tool, handler=handler, is_async=is_async, timeout=timeout, inline=inline,
                       pass_request=pass_request, call=arguments.call)
        self._tools[key] = tool
        return tool

    def _server_of(self, name: str) -> str:
        """The server of a tool registered without one: the default server,
        or in a set from a catalogue the one server with a tool of that
        name."""
        if self._catalogue_json is None:
            return self.default_server
        servers = [server for server, tool in self._tools if tool == name]
        if len(servers) == 1:
            return servers[0]
        if not servers:
            raise ValueError(f"the catalogue has no tool {name}")
        raise ValueError(f"the catalogue has a tool {name} on the servers {', '.join(servers)}; "
                         "name the server")

    def unhandled(self) -> list[tuple[str, str]]:
        """The (server, tool) pairs that no handler is bound to."""
        return [key for key, tool in self._tools.items() if tool.handler is None]

    def catalogue_json(self) -> str:
        """The catalogue text the engine is built from: the text the set was
        made from, or one written from the registered tools (servers with
        their tools, each with its description, read-only flag and an input
        schema taken from the handler's type hints)."""
        if self._catalogue_json is not None:
            return self._catalogue_json
        servers: dict[str, dict[str, Any]] = {}
        for tool in self._tools.values():
            group = servers.get(tool.server)
            if group is None:
                group = servers[tool.server] = {"server": tool.server}
                if (about := self._server_descriptions.get(tool.server)) is not None:
                    group["serverDescription"] = about
                group["tools"] = []
            entry: dict[str, Any] = {"name": tool.name, "description": tool.description,
                                     "readOnly": tool.read_only}
            if tool.input_schema is not None:
                entry["inputSchema"] = tool.input_schema
            group["tools"].append(entry)
        return json.dumps(list(servers.values()), ensure_ascii=False)

    def build_engine(self, *, allow_unhandled: bool = False) -> SchemaEngine:
        """A new engine for these tools. Raises UnhandledToolsError when a
        catalogue tool has no handler, unless `allow_unhandled` is set; the
        calls of such tools then fail with a message that says so."""
        missing = self.unhandled()
        if missing and not allow_unhandled:
            raise UnhandledToolsError(missing)
        return SchemaEngine.build(self.catalogue_json())


def _is_async(handler: Callable[..., Any]) -> bool:
    if inspect.iscoroutinefunction(handler):
        return True
    call = getattr(type(handler), "__call__", None)
    return call is not None and inspect.iscoroutinefunction(call)


def _is_generator(handler: Callable[..., Any]) -> bool:
    call = getattr(type(handler), "__call__", None)
    return any(inspect.isgeneratorfunction(f) or inspect.isasyncgenfunction(f)
               for f in (handler, call) if f is not None)


def _check_name(what: str, name: object) -> None:
    if not isinstance(name, str):
        raise TypeError(f"a {what} name must be a str, not {type(name).__qualname__}")
    _check_text(f"{what} name", name)
    # The catalogue reader trims names and drops blank ones; a name that
    # changed on the way would never reach its handler.
    if not name.strip() or name != name.strip():
        raise ValueError(f"a {what} name must not be blank or begin or end with white space: "
                         f"{name!r}")


def _check_text(what: str, text: str) -> None:
    try:
        text.encode()
    except UnicodeEncodeError:
        raise ValueError(f"the {what} {text!r} cannot be written as UTF-8") from None


def effective_timeout(tool: Tool, default: float | None) -> float | None:
    """A tool's time limit given the host's default: None for no limit."""
    limit = tool.timeout if tool.timeout is not None else default
    if limit is None or math.isinf(limit):
        return None
    return float(limit)
