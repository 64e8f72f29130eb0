"""The MCP features of a host's servers besides tools: resources, resource
templates, prompts and completions, listed over every server and routed to
the one server that has what a request names.

    features = ServerFeatures(host)
    await features.resources()           # every server's, "server" added
    await features.read_resource(uri)    # from the server that listed it

A URI goes to the server that listed it, else to one whose template matches
it, else to each server with resources in turn until one knows it; a
prompt goes to the server that lists it. What the servers answer comes back
as it came.
"""
from __future__ import annotations

import re
from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING, Any

from .._jsonrpc import INVALID_PARAMS
from ._errors import McpError, TransportError

if TYPE_CHECKING:
    from ._host import McpHost
    from ._server_link import ServerLink

MAX_PAGES = 1000  # a server that hands out cursors for ever must not hold us

_EXPRESSION = re.compile(r"\{([+#./;?&]?)([^}]*)\}")


# What each kind of expression matches, by its operator: (the characters
# that must lead it, or None when it needs no lead; whether it may match
# nothing; the characters its body stops at). A simple variable takes a run
# of anything but "/", "?" and "#"; a reserved one ("+", "#") anything.
_Expression = tuple[str | None, bool, str]
_BY_OPERATOR: dict[str, _Expression] = {
    "": (None, True, "/?#"), "+": (None, True, ""), "#": ("#", False, ""),
    "?": ("?&", True, "#"), "&": ("?&", True, "#"), "/": ("/", True, "?#"),
    ".": (".", True, "/?#"), ";": (";", True, "/?#")}


def _template_parts(template: str) -> list[str | _Expression]:
    """A template as its literal texts and its expressions, in order."""
    parts: list[str | _Expression] = []
    end = 0
    for match in _EXPRESSION.finditer(template):
        if match.start() > end:
            parts.append(template[end:match.start()])
        parts.append(_BY_OPERATOR.get(match.group(1), _BY_OPERATOR[""]))
        end = match.end()
    if end < len(template):
        parts.append(template[end:])
    return parts


def _after(expression: _Expression, uri: str, starts: list[bool]) -> list[bool]:
    """The positions of `uri` where `expression` can end, having begun at
    one of `starts`: one sweep, whatever the URI."""
    lead, optional, stops = expression
    ends = list(starts) if lead is None or optional else [False] * len(starts)
    if lead is not None:  # the body begins past a lead character
        starts = [False] + [starts[i] and uri[i] in lead for i in range(len(uri))]
    running = False
    for i, start in enumerate(starts):
        running = running or start
        if running:
            ends[i] = True
            if i < len(uri) and uri[i] in stops:
                running = False
    return ends


def template_matches(template: str, uri: str) -> bool:
    """Whether `uri` is one an RFC 6570 URI template can expand to: a simple
    variable takes one path segment, a reserved one (`{+x}`, `{#x}`)
    anything, a query or path-style expression its part. The positions
    each part can reach are carried along the URI, so the time a match takes
    grows with the template's length times the URI's, never more, whatever
    a server's template holds."""
    reached = [True] + [False] * len(uri)
    for part in _template_parts(template):
        if isinstance(part, str):
            if len(part) > len(uri):
                return False
            reached = [False] * len(part) + [
                reached[i] and uri.startswith(part, i) for i in range(len(uri) + 1 - len(part))]
        else:
            reached = _after(part, uri, reached)
        if not any(reached):
            return False
    return reached[-1]


class ServerFeatures:
    """Resources, prompts and completions over a host's servers; see the
    module text. The listings it has seen are kept to route later requests.
    `allow(server)` picks the servers it covers (default: all)."""

    def __init__(self, host: McpHost, *, allow: Callable[[str], bool] | None = None) -> None:
        self._host = host
        self._allow = allow
        self.uri_owner: dict[str, str] = {}
        self.templates: dict[str, list[dict[str, Any]]] = {}
        self.prompt_owner: dict[str, str] = {}

    # ------------------------------------------------------------ helpers

    def offering(self, capability: str) -> list[ServerLink]:
        """The running servers that declared `capability`."""
        found = []
        for link in self._host.links:
            session = link.session
            if self._allow is not None and not self._allow(link.name):
                continue
            if session is not None and isinstance(session.capabilities.get(capability), dict):
                found.append(link)
        return found

    async def list_pages(self, server: str, method: str, key: str) -> list[dict[str, Any]]:
        """Every item of a paginated listing of one server."""
        items: list[dict[str, Any]] = []
        cursor: str | None = None
        seen: set[str] = set()
        for _ in range(MAX_PAGES):
            result = await self._host.request(server, method,
                                              None if cursor is None else {"cursor": cursor})
            page = result.get(key) if isinstance(result, dict) else None
            if not isinstance(page, list):
                raise TransportError(f"MCP server {server!r} answered {method} without a "
                                     f"{key!r} list")
            items.extend(item for item in page if isinstance(item, dict))
            cursor = result.get("nextCursor")
            if cursor is None:
                return items
            if not isinstance(cursor, str) or cursor in seen:
                raise TransportError(f"MCP server {server!r} answered {method} with the cursor "
                                     f"{cursor!r} again or not as a string")
            seen.add(cursor)
        raise TransportError(f"MCP server {server!r} listed more than {MAX_PAGES} pages")

    def note_resources(self, server: str, resources: list[Any]) -> None:
        for resource in resources:
            if isinstance(resource, dict) and isinstance(resource.get("uri"), str):
                self.uri_owner.setdefault(resource["uri"], server)

    def candidates(self, uri: str) -> list[str]:
        """The servers a read of `uri` goes to, in the order tried."""
        owner = self.uri_owner.get(uri)
        if owner is not None:
            return [owner]
        for server, templates in self.templates.items():
            if any(isinstance(t.get("uriTemplate"), str) and template_matches(t["uriTemplate"], uri)
                   for t in templates):
                return [server]
        return [link.name for link in self.offering("resources")]

    # ---------------------------------------------------------- listings

    async def resources(self) -> list[dict[str, Any]]:
        found = []
        for link in self.offering("resources"):
            listed = await self.list_pages(link.name, "resources/list", "resources")
            self.note_resources(link.name, listed)
            found += [{**resource, "server": link.name} for resource in listed]
        return found

    async def resource_templates(self) -> list[dict[str, Any]]:
        found = []
        for link in self.offering("resources"):
            listed = await self.list_pages(link.name, "resources/templates/list",
                                           "resourceTemplates")
            self.templates[link.name] = listed
            found += [{**template, "server": link.name} for template in listed]
        return found

    async def prompts(self) -> list[dict[str, Any]]:
        found = []
        for link in self.offering("prompts"):
            listed = await self.list_pages(link.name, "prompts/list", "prompts")
            for prompt in listed:
                if isinstance(prompt.get("name"), str):
                    self.prompt_owner.setdefault(prompt["name"], link.name)
            found += [{**prompt, "server": link.name} for prompt in listed]
        return found

    # ---------------------------------------------------------- requests

    async def read_resource(self, uri: str, *, server: str | None = None) -> dict[str, Any]:
        if server is not None:
            return await self._host.request(server, "resources/read", {"uri": uri})  # type: ignore[no-any-return]
        if uri not in self.uri_owner and not self.templates:
            await self.resource_templates()
        return await self.read_from(self.candidates(uri), {"uri": uri})

    async def read_from(self, servers: list[str], params: dict[str, Any],
                        on_progress: Any = None) -> dict[str, Any]:
        """`resources/read` on each server in turn until one knows the URI;
        the last refusal when none does."""
        refusal: McpError | None = None
        for server in servers:
            try:
                return await self._host.request(server, "resources/read", params,  # type: ignore[no-any-return]
                                                on_progress=on_progress)
            except McpError as error:
                if error.code != INVALID_PARAMS and error.code != -32002:
                    raise
                refusal = error
        if refusal is not None:
            raise refusal
        raise McpError("", "resources/read", INVALID_PARAMS,
                       f"Resource not found: {params.get('uri')}", {"uri": params.get("uri")})

    async def get_prompt(self, name: str, arguments: Mapping[str, str] | None = None, *,
                         server: str | None = None) -> dict[str, Any]:
        if server is None:
            if name not in self.prompt_owner:
                await self.prompts()
            server = self.prompt_owner.get(name)
            if server is None:
                raise McpError("", "prompts/get", INVALID_PARAMS, f"Unknown prompt: {name}")
        params: dict[str, Any] = {"name": name}
        if arguments is not None:
            params["arguments"] = dict(arguments)
        return await self._host.request(server, "prompts/get", params)  # type: ignore[no-any-return]

    async def complete(self, ref: Mapping[str, Any], argument: Mapping[str, Any],
                       context: Mapping[str, Any] | None = None, *,
                       server: str | None = None) -> dict[str, Any]:
        params: dict[str, Any] = {"ref": dict(ref), "argument": dict(argument)}
        if context is not None:
            params["context"] = dict(context)
        if server is None:
            if ref.get("type") == "ref/prompt":
                name = ref.get("name")
                if not isinstance(name, str) or name not in self.prompt_owner:
                    await self.prompts()
                server = self.prompt_owner.get(name) if isinstance(name, str) else None
            else:
                uri = ref.get("uri")
                if not self.templates:
                    await self.resource_templates()
                servers = self.candidates(uri) if isinstance(uri, str) else []
                server = servers[0] if servers else None
            if server is None:
                raise McpError("", "completion/complete", INVALID_PARAMS,
                               f"Invalid params: no server has {dict(ref)!r}")
        return await self._host.request(server, "completion/complete", params)  # type: ignore[no-any-return]
