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


# What each kind of expression matches, by its operator. All but "#" may
# match nothing; SIMPLE and RESERVED match any run of their characters.
SIMPLE, RESERVED = r"[^/?#]*", ".*"
_BY_OPERATOR = {"": SIMPLE, "+": RESERVED, "#": "#.*", "?": r"(?:[?&][^#]*)?",
                "&": r"(?:[?&][^#]*)?", "/": r"(?:/[^?#]*)?", ".": r"(?:\.[^/?#]*)?",
                ";": r"(?:;[^/?#]*)?"}
# The ones each run-of-characters pattern contains: next to it they add
# nothing, and dropping them keeps adjacent expressions from making the
# match backtrack without end.
_CONTAINS = {SIMPLE: {SIMPLE, _BY_OPERATOR["."], _BY_OPERATOR[";"]},
             RESERVED: {p for p in _BY_OPERATOR.values() if p != "#.*"}}
_MOST_ADJACENT = 4      # past this, a run stands as any characters but "#"


def _merged(run: list[str]) -> str:
    """Adjacent expressions' patterns (no text between them) as one that
    matches the same URIs, or a little more for long mixed runs."""
    kept: list[str] = []
    for part in run:
        if kept and ((part == kept[-1] and part != "#.*")
                     or part in _CONTAINS.get(kept[-1], ())):
            continue  # each of these patterns matches twice what it matches once
        while kept and kept[-1] in _CONTAINS.get(part, ()):
            kept.pop()
        kept.append(part)
    if len(kept) > _MOST_ADJACENT and "#.*" not in kept:
        return "[^#]*"  # (RESERVED would have taken all the others in)
    return "".join(kept)


def template_pattern(template: str) -> re.Pattern[str]:
    """A regular expression that matches the URIs an RFC 6570 URI template
    can expand to: a simple variable takes one path segment, a reserved one
    (`{+x}`, `{#x}`) anything, a query or path-style expression its part.
    Expressions side by side are merged, so that no template makes a match
    slow."""
    parts: list[str] = []
    run: list[str] = []
    end = 0
    for match in _EXPRESSION.finditer(template):
        text = template[end:match.start()]
        if text:
            parts.append(_merged(run))
            run = []
            parts.append(re.escape(text))
        run.append(_BY_OPERATOR.get(match.group(1), SIMPLE))
        end = match.end()
    parts.append(_merged(run))
    parts.append(re.escape(template[end:]))
    return re.compile("".join(parts))


def template_matches(template: str, uri: str) -> bool:
    try:
        return template_pattern(template).fullmatch(uri) is not None
    except re.error:
        return False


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
