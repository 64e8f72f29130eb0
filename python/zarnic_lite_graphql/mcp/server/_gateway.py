"""What `serve --http` adds to the MCP server for a team: who the caller
is, what its policy lets it see and call, the audit line of each call,
the metrics, the per-client limits, and the reload of policies, static
tokens and limits on SIGHUP (sessions stay).

    gateway = Gateway(host, read_gateway_settings(path), config_path=path)
    caller = gateway.caller(await gateway.authenticator.authenticate(header))
    server = McpServer(host, write, access=gateway)
    server.accept(body, caller=caller)

Without an "auth" section every caller is anonymous and sees everything;
the audit log and metrics still run.
"""
from __future__ import annotations

import json
import logging
import os
import time
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

from .._jsonrpc import Message
from ..client import ConfigError, FieldInfo, McpHost
from ._document_fields import top_level_fields
from ._policy_engines import PolicyEngines
from .auth import (AuditLog, Authenticator, ClientLimits, GatewayMetrics, GatewaySettings,
                   PolicySet, PolicyView, Principal, ServerState, StaticTokens,
                   build_authenticator, build_limits, open_audit_log, read_gateway_settings,
                   resource_metadata, resource_metadata_url)

logger = logging.getLogger("zarnic_lite_graphql.mcp.serve")

_TOOL_ERROR_KEYS = {"isError", "json", "text"}


@dataclass(frozen=True, slots=True)
class Caller:
    """Who sent a request, and what its policy lets it use."""

    principal: Principal | None
    view: PolicyView

    @property
    def name(self) -> str | None:
        return None if self.principal is None else self.principal.name


@dataclass(frozen=True, slots=True)
class VisibleServer:
    """A server as one caller sees it: only the tools it may use counted."""

    name: str
    tool_count: int


def _field_outcome(value: object) -> str:
    if isinstance(value, dict) and value.keys() == _TOOL_ERROR_KEYS and value["isError"] is True:
        text = value.get("text")
        if isinstance(text, str):
            if text.startswith("PolicyError:"):
                return "denied"
            if text.startswith("TimeoutError"):
                return "timeout"
        return "error"
    return "ok"


class Gateway:
    """The policy, audit, metrics and limits of one `serve --http`."""

    def __init__(self, host: McpHost, settings: GatewaySettings, *,
                 config_path: str | os.PathLike[str] | None = None,
                 authenticator: Authenticator | None = None) -> None:
        self.host = host
        self.settings = settings
        self._config_path = config_path
        self.authenticator = (authenticator if authenticator is not None
                              else build_authenticator(settings.auth))
        self.policies: PolicySet = settings.policies
        self.audit: AuditLog | None = None
        if settings.audit.enabled:
            self.audit = open_audit_log(settings.audit.file, arguments=settings.audit.arguments)
        self.metrics = GatewayMetrics()
        self.limits: ClientLimits = build_limits(settings.limits)
        self.engines = PolicyEngines(host, timeout=host.timeout)
        self.metadata: dict[str, Any] | None = resource_metadata(settings)
        self.metadata_url: str | None = resource_metadata_url(settings)
        self._anonymous = Caller(None, self.policies.view_for(None))
        if self.authenticator is None and self.policies.configured:
            logger.warning("the config has \"policies\" but no \"auth\": without knowing who "
                           "calls, no policy applies and every client may use everything")
        self._reloaded: list[Callable[[], None]] = []
        host.observe_calls(self.metrics.observe_call)
        host.on_tools_changed(self.engines.tools_changed)
        self.metrics.watch_servers(lambda: [ServerState(s.name, s.running, s.restarts)
                                            for s in host.servers()])

    @property
    def authenticated(self) -> bool:
        return self.authenticator is not None

    def caller(self, principal: Principal | None) -> Caller:
        if principal is None:
            return self._anonymous
        return Caller(principal, self.policies.view_for(principal))

    # ------------------------------------------------------ what a caller sees

    def servers(self, caller: Caller | None) -> Sequence[Any]:
        view = (caller or self._anonymous).view
        if view.unrestricted:
            return self.host.servers()
        counts: dict[str, int] = {}
        for field in self.engines.fields_for(view):
            counts[field.server] = counts.get(field.server, 0) + 1
        return [VisibleServer(s.name, counts.get(s.name, 0)) for s in self.host.servers()
                if view.allows_server(s.name)]

    def fields(self, caller: Caller | None) -> Sequence[FieldInfo]:
        view = (caller or self._anonymous).view
        return self.host.fields() if view.unrestricted else self.engines.fields_for(view)

    async def execute(self, caller: Caller | None, query: str,
                      variables: Mapping[str, Any] | None) -> str:
        return await self.engines.execute((caller or self._anonymous).view, query, variables)

    # ------------------------------------------------------ records

    def record_call(self, caller: Caller | None, tool: str, arguments: Mapping[str, Any],
                    started: float, result: Message | None, error: str | None) -> None:
        """The audit line of one tools/call of ours (graphql, graphql_schema)."""
        if self.audit is None:
            return
        duration = time.monotonic() - started
        name = None if caller is None else caller.name
        try:
            size = len(json.dumps(arguments, ensure_ascii=False, separators=(",", ":")))
        except (TypeError, ValueError):
            size = 0
        fields = None
        outcome = "error" if error is not None or result is None or result.get("isError") \
            else "ok"
        if tool == "graphql" and isinstance(arguments.get("query"), str):
            data = None
            if result is not None:
                document = result.get("structuredContent")
                data = document.get("data") if isinstance(document, dict) else None
            by_name = self.engines.served()
            fields = []
            for key, field_name in top_level_fields(arguments["query"]):
                entry: dict[str, Any] = {"field": field_name}
                served = by_name.get(field_name)
                if served is not None:
                    entry["server"], entry["tool"] = served.field.server, served.field.tool
                if key != field_name:
                    entry["alias"] = key
                entry["outcome"] = (_field_outcome(data[key]) if isinstance(data, dict)
                                    and key in data else "notRun")
                fields.append(entry)
        self.audit.record(client=name, outcome=outcome, duration_s=duration, tool=tool,
                          argument_bytes=size, arguments=dict(arguments), fields=fields,
                          error=error)

    def record_request(self, caller: Caller | None, method: str, *, server: str | None,
                       tool: str | None, arguments: Mapping[str, Any] | None, started: float,
                       outcome: str, error: str | None = None) -> None:
        """The audit line of a request passed through to a server (`outcome`
        as in the audit log); a tool call also counts in the metrics."""
        duration = time.monotonic() - started
        if server is not None and tool is not None:
            self.metrics.observe_call(server, tool, outcome, duration)
        if self.audit is None:
            return
        try:
            size = 0 if arguments is None else len(json.dumps(arguments, ensure_ascii=False,
                                                             separators=(",", ":")))
        except (TypeError, ValueError):
            size = 0
        self.audit.record(client=None if caller is None else caller.name, outcome=outcome,
                          duration_s=duration, server=server, tool=tool, method=method,
                          argument_bytes=size, arguments=arguments, error=error)

    def step_up_scope(self, caller: Caller | None, server: str, tool: str,
                      read_only: bool) -> str | None:
        """For a direct call the caller's policy refuses: a scope that
        would grant it (the 403 insufficient_scope to answer with), if any."""
        if caller is None or caller.principal is None or caller.principal.kind == "static":
            return None  # a static client has no scopes to ask for
        return self.policies.step_up_scope(caller.principal, server, tool, read_only)

    # ------------------------------------------------------ reload

    def reload(self) -> bool:
        """Reads the config again and applies its policies, static tokens,
        limits and audit settings; running requests and sessions go on.
        The issuer and the resource stay as they were started (a change
        there needs a restart). Returns whether it applied; a config that
        cannot be read is logged and the old settings stay."""
        if self._config_path is None:
            return False
        try:
            settings = read_gateway_settings(self._config_path)
        except ConfigError as error:
            logger.error("reload: keeping the settings in use: %s", error)
            return False
        old = self.settings.auth
        new = settings.auth
        if (old is None) != (new is None) or (
                old is not None and new is not None
                and (old.issuer, old.resource, old.introspection)
                != (new.issuer, new.resource, new.introspection)):
            logger.warning("reload: the issuer, resource, introspection or the presence of "
                           "\"auth\" changed; that takes a restart (applying the rest)")
        if self.authenticator is not None and new is not None:
            self.authenticator.replace_static(StaticTokens(new.static_tokens)
                                              if new.static_tokens else None)
        self.policies = settings.policies
        self._anonymous = Caller(None, self.policies.view_for(None))
        self.engines.tools_changed()  # a view of the same name may allow otherwise now
        self.limits.reconfigure(settings.limits.default, settings.limits.clients)
        if self.audit is not None:
            self.audit.with_arguments = settings.audit.arguments
        self.settings = GatewaySettings(auth=old, policies=settings.policies,
                                        audit=settings.audit, limits=settings.limits)
        logger.warning("reloaded the policies, static tokens and limits from %s",
                       os.fspath(self._config_path))
        for callback in list(self._reloaded):
            try:
                callback()
            except Exception:
                logger.exception("a reload callback failed")
        return True

    def on_reload(self, callback: Callable[[], None]) -> None:
        """Calls `callback` after each reload that applied."""
        self._reloaded.append(callback)

    async def aclose(self) -> None:
        await self.engines.aclose()
        if self.authenticator is not None:
            await self.authenticator.aclose()
