"""Who may see and call what.

A policy names the clients it applies to (patterns matched against a
client's name and its token's subject) and the scopes that grant it; it
allows servers and tools (allow and deny lists of `*` patterns; a tool is
matched as "server.tool") and says whether writing tools (mutations) are
allowed. A client gets every policy that applies to it, and may use what
any of them allows: granting a token one more scope only ever adds.

Without any policy configured, every authenticated client may use
everything; with policies, a client that no policy applies to may use
nothing. Decisions are cached per view, so checking a call costs a
dictionary lookup.
"""
from __future__ import annotations

import re
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from fnmatch import translate

from ._principal import Principal


def _compile(patterns: Iterable[str]) -> re.Pattern[str] | None:
    patterns = list(patterns)
    if not patterns:
        return None
    return re.compile("|".join(f"(?:{translate(pattern)})" for pattern in patterns), re.DOTALL)


@dataclass(frozen=True, slots=True)
class Patterns:
    """An allow list and a deny list: a name is allowed when it matches an
    allow pattern and no deny pattern (`*` matches anything, `?` one
    character; matching is case-sensitive)."""

    allow: tuple[str, ...] = ("*",)
    deny: tuple[str, ...] = ()
    _allow: re.Pattern[str] | None = field(init=False, repr=False, compare=False)
    _deny: re.Pattern[str] | None = field(init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        object.__setattr__(self, "_allow", _compile(self.allow))
        object.__setattr__(self, "_deny", _compile(self.deny))

    def admits(self, name: str) -> bool:
        if self._allow is None or self._allow.fullmatch(name) is None:
            return False
        return self._deny is None or self._deny.fullmatch(name) is None


def _matches_any(patterns: re.Pattern[str] | None, *names: str | None) -> bool:
    return patterns is not None and any(
        name is not None and patterns.fullmatch(name) is not None for name in names)


@dataclass(frozen=True, slots=True)
class Policy:
    """One named policy of the config."""

    name: str
    clients: tuple[str, ...] = ()
    scopes: frozenset[str] = frozenset()
    servers: Patterns = Patterns()
    tools: Patterns = Patterns()
    methods: Patterns = Patterns()
    """Requests passed through to a server other than tool calls
    ("resources/read", "prompts/get", ...)."""
    mutations: bool = False
    metrics: bool = False
    """Whether its clients may read the gateway's /metrics."""
    _clients: re.Pattern[str] | None = field(init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        object.__setattr__(self, "_clients", _compile(self.clients))

    def applies_to(self, principal: Principal) -> bool:
        return (_matches_any(self._clients, principal.name, principal.subject)
                or not self.scopes.isdisjoint(principal.scopes))

    def allows_tool(self, server: str, tool: str, read_only: bool) -> bool:
        return ((read_only or self.mutations) and self.servers.admits(server)
                and self.tools.admits(f"{server}.{tool}"))


class PolicyView:
    """What one client may use: the policies that apply to it, together."""

    def __init__(self, policies: Sequence[Policy], *, unrestricted: bool = False) -> None:
        self.policies = tuple(policies)
        self.unrestricted = unrestricted
        self.key: tuple[str, ...] = ("*",) if unrestricted else tuple(p.name for p in policies)
        """Equal for two clients that may use the same things."""
        self._tools: dict[tuple[str, str, bool], bool] = {}
        self._servers: dict[str, bool] = {}

    def allows_server(self, server: str) -> bool:
        """Whether the client may see the server at all."""
        if self.unrestricted:
            return True
        known = self._servers.get(server)
        if known is None:
            known = self._servers[server] = any(p.servers.admits(server) for p in self.policies)
        return known

    def allows_tool(self, server: str, tool: str, read_only: bool = False) -> bool:
        """Whether the client may see and call `tool` of `server`; a tool
        that may write (`read_only` false) needs a policy that allows
        mutations."""
        if self.unrestricted:
            return True
        key = (server, tool, read_only)
        known = self._tools.get(key)
        if known is None:
            known = self._tools[key] = any(p.allows_tool(server, tool, read_only)
                                           for p in self.policies)
        return known

    def allows_mutations(self) -> bool:
        """Whether any writing tool may be allowed at all."""
        return self.unrestricted or any(p.mutations for p in self.policies)

    def allows_metrics(self) -> bool:
        """Whether the client may read the gateway's figures (they name
        every server and tool)."""
        return self.unrestricted or any(p.metrics for p in self.policies)

    def allows_method(self, server: str, method: str) -> bool:
        """Whether the client may send `method` (a request passed through,
        other than a tool call) to `server`."""
        if self.unrestricted:
            return True
        return any(p.servers.admits(server) and p.methods.admits(method) for p in self.policies)

    def refusal(self, server: str, tool: str, read_only: bool) -> str:
        """The error text of a call this view does not allow."""
        if not self.allows_server(server):
            return f"the policy of this client does not allow the server {server!r}"
        if not read_only and any(p.servers.admits(server) and p.tools.admits(f"{server}.{tool}")
                                 for p in self.policies):
            return (f"the policy of this client allows only read-only tools; {server}.{tool} "
                    "may write")
        return f"the policy of this client does not allow the tool {server}.{tool}"


class PolicySet:
    """Every policy of the config, and the view each client gets."""

    def __init__(self, policies: Sequence[Policy] | None) -> None:
        self.configured = policies is not None
        self.policies = tuple(policies or ())
        self._everything = PolicyView((), unrestricted=True)
        self._views: dict[tuple[str, ...], PolicyView] = {}

    def view_for(self, principal: Principal | None) -> PolicyView:
        """The view of `principal`; None (not authenticated: stdio, or
        HTTP without auth) and a set without policies see everything."""
        if principal is None or not self.configured:
            return self._everything
        applying = [p for p in self.policies if p.applies_to(principal)]
        key = tuple(p.name for p in applying)
        view = self._views.get(key)
        if view is None:
            view = self._views[key] = PolicyView(applying)
        return view

    def step_up_scope(self, principal: Principal, server: str, tool: str,
                      read_only: bool) -> str | None:
        """A scope that would let `principal` make a call it may not make
        now (what a 403 asks the client to get), or None when no scope
        would."""
        for policy in self.policies:
            if policy.scopes and policy.allows_tool(server, tool, read_only):
                missing = sorted(policy.scopes - principal.scopes)
                if missing and policy.scopes.isdisjoint(principal.scopes):
                    return missing[0]
        return None

    def scopes(self) -> list[str]:
        """Every scope some policy grants, for the resource metadata."""
        return sorted({scope for policy in self.policies for scope in policy.scopes})
