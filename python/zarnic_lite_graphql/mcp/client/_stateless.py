"""The client's side of the stateless revision (2026-07-28), for a `Session`.

    if await discover(session, timeout): ...   # modern; else initialize
    result = await request_modern(session, "tools/call", params, timeout)

`discover` is the era probe: `server/discover` at the newest revision. A
discovery result, or an unsupported-version error naming a version spoken
here, makes the server modern; any other error, an HTTP refusal or (on
stdio, where a legacy server may leave the line unanswered) a bounded
silence makes it legacy, and the session shakes hands instead. Over HTTP
every request is answered, so a slow answer is waited for as any request's
is: a modern server busy starting is not taken for a legacy one.

`request` sends one modern request: the version, the client's capabilities
and the client itself in `_meta`; a retry at another version after an
unsupported-version error; a broken response stream sent again as a new
request; the log level that the session's `log_level` names, for the
log messages of the request; and the multi round-trip exchange: an
InputRequiredResult is answered through the input handler (the one that
answers a legacy server's own requests) and the request sent again, under a
new id, with `inputResponses` and the server's `requestState` as it was.
"""
from __future__ import annotations

import asyncio
import logging
import math
import time
from collections.abc import Awaitable, Callable
from contextvars import ContextVar
from typing import TYPE_CHECKING, Any, Literal

from .._eras import (INPUT_REQUESTS_ALLOWED, LATEST_MODERN_VERSION, META_LOG_LEVEL, META_SERVER,
                     MODERN_ERRORS, MODERN_VERSIONS, RESULT_COMPLETE, RESULT_INPUT_REQUIRED,
                     UNSUPPORTED_PROTOCOL_VERSION, header_params, result_type, with_request_meta)
from .._jsonrpc import INVALID_PARAMS, PROTOCOL_VERSIONS
from ._errors import HttpStatusError, McpError, StreamBroken, TransportError

if TYPE_CHECKING:
    from ._session import Session

Era = Literal["auto", "modern", "legacy"]

InputHandler = Callable[[str, dict[str, Any]], Awaitable[Any]]
"""Answers one input request (`elicitation/create`, `sampling/createMessage`,
`roots/list`) with its result; raises McpError to refuse it."""

# How long a silent server is given to answer the probe before it is
# taken for a legacy one that ignores what it does not know.
PROBE_SILENCE_S = 3.0
# Bounds on one request's exchanges: rounds of input, version retries and
# streams sent again after they broke.
MAX_INPUT_ROUNDS = 16
MAX_REISSUES = 1

logger = logging.getLogger("zarnic_lite_graphql.mcp")

passing_input: ContextVar[dict[str, Any] | None] = ContextVar("zarnic_passing_input", default=None)
"""Set by a gateway that passes a stateless request through: the
capabilities of its own client, declared upstream in place of this
client's, and an InputRequiredResult comes back as the result, for that
client to answer (with `inputResponses` and `requestState` in the params of
its retry, which pass through as they are)."""


async def discover(session: Session, timeout: float | None) -> bool:
    """Probes the server; True when it is modern (the session then knows
    its version, capabilities and identity), False to fall back."""
    forced = session.era_wanted == "modern"
    version = LATEST_MODERN_VERSION
    for attempt in range(2):
        params = with_request_meta(None, version, session.client_capabilities,
                                   session.client_info)
        waits = forced or session.transport.answers_every_request
        silence = timeout if waits else min(PROBE_SILENCE_S, timeout or PROBE_SILENCE_S)
        try:
            result = await session._request_once("server/discover", params, silence,
                                                 cancellable=True)
        except TimeoutError:
            if waits:
                raise
            session.log.debug("MCP server %r did not answer server/discover within %g s; "
                              "taking it for a legacy server", session.server, silence)
            return False
        except McpError as error:
            if error.code == UNSUPPORTED_PROTOCOL_VERSION:
                supported = _supported(error.data)
                chosen = next((v for v in MODERN_VERSIONS if v in supported), None)
                if chosen is not None and attempt == 0:
                    # Once, with the version it names (the same one, even:
                    # a server may refuse a first request while it starts).
                    version = chosen
                    continue
                if any(v in PROTOCOL_VERSIONS for v in supported) and not forced:
                    return False
                raise TransportError(
                    f"MCP server {session.server!r} speaks protocol versions "
                    f"{', '.join(supported) or 'none'}, none of which this client speaks "
                    f"(it speaks {', '.join(MODERN_VERSIONS + PROTOCOL_VERSIONS)})") from None
            if forced or error.code in MODERN_ERRORS:
                raise
            session.log.debug("MCP server %r refused server/discover (%s); a legacy server",
                              session.server, error.code)
            return False
        except HttpStatusError as error:
            if forced:
                raise
            session.log.debug("MCP server %r: %s; a legacy server", session.server, error)
            return False
        return _take_discovery(session, result, forced)
    return False


def _supported(data: object) -> list[str]:
    supported = data.get("supported") if isinstance(data, dict) else None
    return [v for v in supported if isinstance(v, str)] if isinstance(supported, list) else []


def _take_discovery(session: Session, result: object, forced: bool) -> bool:
    supported = result.get("supportedVersions") if isinstance(result, dict) else None
    if not isinstance(result, dict) or not isinstance(supported, list):
        if forced:
            raise TransportError(f"MCP server {session.server!r} answered server/discover "
                                 "without a \"supportedVersions\" list")
        return False
    versions = [v for v in supported if isinstance(v, str)]
    chosen = next((v for v in MODERN_VERSIONS if v in versions), None)
    if chosen is None:
        if not forced and any(v in PROTOCOL_VERSIONS for v in versions):
            return False
        raise TransportError(f"MCP server {session.server!r} speaks protocol versions "
                             f"{', '.join(versions) or 'none'}; this client speaks "
                             f"{', '.join(MODERN_VERSIONS + PROTOCOL_VERSIONS)}")
    session.protocol_version = chosen
    session.supported_versions = versions
    meta = result.get("_meta")
    info = meta.get(META_SERVER) if isinstance(meta, dict) else None
    if not isinstance(info, dict):
        info = result.get("serverInfo")
    session.server_info = info if isinstance(info, dict) else {}
    capabilities = result.get("capabilities")
    session.capabilities = capabilities if isinstance(capabilities, dict) else {}
    instructions = result.get("instructions")
    session.instructions = instructions if isinstance(instructions, str) else None
    return True


async def request_modern(session: Session, method: str, params: dict[str, Any] | None,
                  timeout: float | None) -> Any:
    """One modern request with its retries; see the module text."""
    if timeout is None:
        return await _exchange(session, method, dict(params or {}))
    async with asyncio.timeout(timeout):
        return await _exchange(session, method, dict(params or {}))


async def _exchange(session: Session, method: str, params: dict[str, Any]) -> Any:
    reissues = 0
    version_retried = False
    rounds = 0
    passed = passing_input.get() if method in INPUT_REQUESTS_ALLOWED else None
    while True:
        assert session.protocol_version is not None
        meta = _request_meta(session, passed if passed is not None
                             else session.client_capabilities)
        sent = dict(params)
        own = params.get("_meta")
        sent["_meta"] = {**own, **meta} if isinstance(own, dict) and own else meta
        level = session.log_level_for(method)
        if level is not None and META_LOG_LEVEL not in sent["_meta"]:
            # Log messages come only for a request that asks for them; a
            # level the caller put in `_meta` stays as it is.
            sent["_meta"] = {**sent["_meta"], META_LOG_LEVEL: level}
        try:
            result = await session._request_once(method, sent, None, cancellable=True)
        except McpError as error:
            if error.code == UNSUPPORTED_PROTOCOL_VERSION and not version_retried:
                supported = _supported(error.data)
                chosen = next((v for v in MODERN_VERSIONS if v in supported), None)
                if chosen is not None:
                    version_retried = True
                    session.log.info("MCP server %r asks for protocol version %s; sending %s "
                                     "again", session.server, chosen, method)
                    session.protocol_version = chosen
                    continue
            raise
        except StreamBroken:
            if reissues >= MAX_REISSUES or not session.alive:
                raise
            reissues += 1
            session.log.info("MCP server %r: the answer to %s broke off; sending it again as a "
                             "new request", session.server, method)
            continue
        kind = result_type(result)
        if kind == RESULT_COMPLETE:
            return result
        if kind != RESULT_INPUT_REQUIRED or method not in INPUT_REQUESTS_ALLOWED:
            raise TransportError(f"MCP server {session.server!r} answered {method} with the "
                                 f"result type {kind!r}, which this client does not know")
        if passed is not None:
            return result
        rounds += 1
        if rounds > MAX_INPUT_ROUNDS:
            raise TransportError(f"MCP server {session.server!r} asked for input on {method} "
                                 f"more than {MAX_INPUT_ROUNDS} times")
        params = await _answered(session, method, params, result)


def _request_meta(session: Session, capabilities: dict[str, Any]) -> dict[str, Any]:
    """The per-request fields, shared by the requests of one version and
    capabilities (nothing writes to them once built)."""
    key = (session.protocol_version, id(capabilities))
    cached = session.meta_cache
    if cached is None or cached[0] != key:
        meta = with_request_meta(None, str(session.protocol_version), capabilities,
                                 session.client_info)["_meta"]
        assert isinstance(meta, dict)
        cached = session.meta_cache = (key, meta)
    return cached[1]


async def _answered(session: Session, method: str, params: dict[str, Any],
                    result: dict[str, Any]) -> dict[str, Any]:
    """The request's params for the retry after an InputRequiredResult."""
    requests = result.get("inputRequests")
    state = result.get("requestState")
    if requests is None and state is None:
        raise TransportError(f"MCP server {session.server!r} asked for input on {method} "
                             "without inputRequests or requestState")
    if requests is not None and not isinstance(requests, dict):
        raise TransportError(f"MCP server {session.server!r}: \"inputRequests\" is not an object")
    if state is not None and not isinstance(state, str):
        raise TransportError(f"MCP server {session.server!r}: \"requestState\" is not a string")
    retry = {key: value for key, value in params.items()
             if key not in ("inputResponses", "requestState")}
    if requests:
        keys = list(requests)
        answers = await asyncio.gather(*(answer_input(session, requests[key]) for key in keys))
        retry["inputResponses"] = dict(zip(keys, answers))
    if state is not None:
        retry["requestState"] = state
    return retry


async def answer_input(session: Session, input_request: object) -> dict[str, Any]:
    """Asks the handler for this kind of server request for its answer."""
    if not isinstance(input_request, dict) or not isinstance(input_request.get("method"), str):
        raise TransportError(f"MCP server {session.server!r} sent an input request that is not "
                             "a request object")
    method = input_request["method"]
    params = input_request.get("params")
    handler = session.input_handler
    if handler is None:
        raise McpError(session.server, method, INVALID_PARAMS,
                       f"the server asks for {method}, which this client does not offer")
    answer = await handler(method, params if isinstance(params, dict) else {})
    if not isinstance(answer, dict):
        raise TransportError(f"the answer to the server's {method} is not an object")
    return answer


def ttl_seconds(result: object) -> float:
    """A listing page's freshness in seconds (0 when absent or negative)."""
    ttl = result.get("ttlMs") if isinstance(result, dict) else None
    if isinstance(ttl, bool) or not isinstance(ttl, (int, float)) or ttl <= 0:
        return 0.0
    try:
        return float(ttl) / 1000.0
    except OverflowError:  # an integer beyond any float: fresh for as long as it says
        return math.inf


def fresh_until(ttls: list[float]) -> float | None:
    """Until when (monotonic) a listing of these pages is fresh: the
    shortest page's, or None when some page is stale at once."""
    if not ttls or min(ttls) <= 0:
        return None
    return time.monotonic() + min(ttls)


def usable_tools(session: Session, tools: list[dict[str, Any]]) -> list[dict[str, Any]]:
    """The tools of a listing that can be called: on HTTP a tool whose
    `x-mcp-header` annotations break the rules is left out of a modern
    listing with a warning, and the others' mirrored parameters go to the
    transport. A legacy listing keeps every tool: the annotation means
    nothing in a session, where every request goes (a stateless one that a
    gateway passes on too)."""
    mirrors = getattr(session.transport, "tool_header_params", None)
    if not isinstance(mirrors, dict):
        return tools
    mirrors.clear()
    if not session.modern:
        return tools
    kept: list[dict[str, Any]] = []
    for tool in tools:
        name = tool.get("name")
        try:
            found = header_params(tool)
        except ValueError as error:
            session.log.warning("MCP server %r lists the tool %r with a malformed schema, which is "
                                "skipped: %s", session.server, name, error)
            continue
        if found and isinstance(name, str):
            mirrors[name] = found
        kept.append(tool)
    return kept

