"""`serve`'s side of the stateless revision (2026-07-28): what a request
must carry, and what every answer carries.

    version = request_era(params)     # None: a legacy request; RequestError: malformed
    result = completed(method, result, server_info)
    refusal = check_headers(headers, message)   # on HTTP: RequestError or None

A request that names a version in `_meta` is served statelessly, from what
it carries alone; one that names none belongs to the initialize handshake.
"""
from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from .._eras import (CACHEABLE_METHODS, HEADER_MISMATCH, HEADER_METHOD, HEADER_NAME,
                     HEADER_PARAM_PREFIX, HEADER_VERSION, META_CAPABILITIES, META_CLIENT,
                     META_LOG_LEVEL, META_SERVER, META_VERSION, MODERN_VERSIONS, NAMED_METHODS,
                     RESULT_COMPLETE, UNSUPPORTED_PROTOCOL_VERSION, decode_header_value,
                     header_params, param_header_text)
from .._jsonrpc import INVALID_PARAMS, Message, kind
from ._errors import RequestError

# Cache hints of what `serve` lists: the tool list changes when the
# servers behind it change theirs, which a subscription reports at once.
LIST_TTL_MS = 60_000
DISCOVER_TTL_MS = 300_000
CACHE_SCOPE = "private"  # an authorizing front may list per caller

LOG_LEVELS = ("debug", "info", "notice", "warning", "error", "critical", "alert", "emergency")


def unsupported_version(requested: object) -> RequestError:
    return RequestError(UNSUPPORTED_PROTOCOL_VERSION,
                        f"Unsupported protocol version: {requested!r}",
                        {"supported": list(MODERN_VERSIONS), "requested": requested})


def request_era(params: Mapping[str, Any]) -> str | None:
    """The modern version a request speaks, None for a legacy request
    (no version in `_meta`). RequestError for a malformed `_meta`: -32602
    for a missing or mistyped field, -32022 for a version not served."""
    meta = params.get("_meta")
    if meta is None:
        return None
    if not isinstance(meta, dict):
        raise RequestError(INVALID_PARAMS, f'Invalid params: "_meta" is an object, not {kind(meta)}')
    if META_VERSION not in meta:
        return None
    version = meta[META_VERSION]
    if not isinstance(version, str):
        raise RequestError(INVALID_PARAMS,
                           f"Invalid params: _meta {META_VERSION} is a string, not {kind(version)}")
    if version not in MODERN_VERSIONS:
        raise unsupported_version(version)
    check_meta(meta)
    return version


def check_meta(meta: Mapping[str, Any]) -> None:
    """The other per-request fields: capabilities required, the rest typed."""
    capabilities = meta.get(META_CAPABILITIES)
    if not isinstance(capabilities, dict):
        what = "missing" if capabilities is None else f"{kind(capabilities)}, not an object"
        raise RequestError(INVALID_PARAMS, f"Invalid params: _meta {META_CAPABILITIES} is {what}")
    client = meta.get(META_CLIENT)
    if client is not None and not isinstance(client, dict):
        raise RequestError(INVALID_PARAMS,
                           f"Invalid params: _meta {META_CLIENT} is an object, not {kind(client)}")
    level = meta.get(META_LOG_LEVEL)
    if level is not None and level not in LOG_LEVELS:
        raise RequestError(INVALID_PARAMS, f"Invalid params: _meta {META_LOG_LEVEL} {level!r} is "
                           "not a log level")


def completed(method: str, result: Message, server_info: Mapping[str, Any]) -> Message:
    """A result as the stateless revision sends it: its `resultType`, the
    server's identity, and cache hints on listings."""
    out = dict(result)
    out.setdefault("resultType", RESULT_COMPLETE)
    meta = dict(out.get("_meta") or {})
    meta[META_SERVER] = dict(server_info)
    out["_meta"] = meta
    if method in CACHEABLE_METHODS and out["resultType"] == RESULT_COMPLETE:
        out.setdefault("ttlMs", DISCOVER_TTL_MS if method == "server/discover" else LIST_TTL_MS)
        out.setdefault("cacheScope", CACHE_SCOPE)
    return out


def discover_result(capabilities: Mapping[str, Any], instructions: str | None) -> Message:
    result: Message = {"supportedVersions": list(MODERN_VERSIONS),
                       "capabilities": dict(capabilities)}
    if instructions:
        result["instructions"] = instructions
    return result


_CHANGES = {"notifications/tools/list_changed": "toolsListChanged",
            "notifications/prompts/list_changed": "promptsListChanged",
            "notifications/resources/list_changed": "resourcesListChanged"}
_UPDATED = "notifications/resources/updated"


def is_change(method: str) -> bool:
    """Whether a notification is one a subscription delivers."""
    return method in _CHANGES or method == _UPDATED


def agreed_filter(wanted: Mapping[str, Any], offered: Mapping[str, Any]) -> dict[str, Any]:
    """The part of a subscription's filter this server honours: the list
    changes of what it offers with listChanged, and resource updates when
    it offers subscriptions."""
    agreed: dict[str, Any] = {}
    for feature, flag in (("tools", "toolsListChanged"), ("prompts", "promptsListChanged"),
                          ("resources", "resourcesListChanged")):
        capability = offered.get(feature)
        if wanted.get(flag) is True and isinstance(capability, dict) and capability.get(
                "listChanged"):
            agreed[flag] = True
    uris = wanted.get("resourceSubscriptions")
    resources = offered.get("resources")
    if (isinstance(uris, list) and uris and isinstance(resources, dict)
            and resources.get("subscribe")):
        agreed["resourceSubscriptions"] = [uri for uri in uris if isinstance(uri, str)]
    return agreed


def subscribed(agreed: Mapping[str, Any], method: str, params: Mapping[str, Any] | None) -> bool:
    flag = _CHANGES.get(method)
    if flag is not None:
        return agreed.get(flag) is True
    if method == _UPDATED:
        uri = params.get("uri") if params else None
        return uri in (agreed.get("resourceSubscriptions") or [])
    return False


def log_allowed(level: str | None, params: Mapping[str, Any] | None) -> bool:
    """Whether a log line goes to a modern request that asked for `level`
    (None: it asked for none, so none goes)."""
    if level is None or level not in LOG_LEVELS:
        return False
    line_level = params.get("level") if params else None
    if line_level not in LOG_LEVELS:
        return True
    return LOG_LEVELS.index(str(line_level)) >= LOG_LEVELS.index(level)


def _mismatch(text: str) -> RequestError:
    return RequestError(HEADER_MISMATCH, f"Header mismatch: {text}")


def check_headers(headers: Mapping[str, str], message: Message,
                  tool_schemas: Mapping[str, Mapping[str, Any]] | None = None) -> None:
    """The modern HTTP headers against the body: RequestError -32020 when
    one is missing, malformed or differs (-32022 for a version header not
    served at all)."""
    version = headers.get(HEADER_VERSION)
    params = message.get("params")
    params = params if isinstance(params, dict) else {}
    meta = params.get("_meta")
    body_version = meta.get(META_VERSION) if isinstance(meta, dict) else None
    if version is None:
        raise _mismatch("the MCP-Protocol-Version header is missing")
    if version != body_version:
        raise _mismatch(f"MCP-Protocol-Version {version!r} differs from the body's "
                        f"{body_version!r}")
    method = message.get("method")
    sent_method = headers.get(HEADER_METHOD)
    if sent_method is None:
        raise _mismatch("the Mcp-Method header is missing")
    if _decoded(sent_method, "Mcp-Method") != method:
        raise _mismatch(f"Mcp-Method {sent_method!r} differs from the body's {method!r}")
    field = NAMED_METHODS.get(method) if isinstance(method, str) else None
    if field is not None:
        name = params.get(field)
        sent_name = headers.get(HEADER_NAME)
        if sent_name is None:
            raise _mismatch("the Mcp-Name header is missing")
        if _decoded(sent_name, "Mcp-Name") != name:
            raise _mismatch(f"Mcp-Name differs from the body's {field}")
        schema = tool_schemas.get(name) if tool_schemas and isinstance(name, str) else None
        if method == "tools/call" and schema is not None:
            _check_params(headers, schema, params.get("arguments"))


def _decoded(value: str, header: str) -> str:
    try:
        return decode_header_value(value)
    except ValueError as error:
        raise _mismatch(f"{header}: {error}") from None


def _check_params(headers: Mapping[str, str], tool: Mapping[str, Any], arguments: object) -> None:
    try:
        mirrored = header_params(tool)
    except ValueError:
        return
    for name, path in mirrored:
        value: object = arguments
        for key in path:
            value = value.get(key) if isinstance(value, dict) else None
        expected = param_header_text(value)
        sent = headers.get(HEADER_PARAM_PREFIX + name.lower())
        if expected is None:
            continue
        if sent is None:
            raise _mismatch(f"the Mcp-Param-{name} header is missing")
        got = _decoded(sent, f"Mcp-Param-{name}")
        if got != expected and not _same_number(got, value):
            raise _mismatch(f"Mcp-Param-{name} differs from the argument")


def _same_number(text: str, value: object) -> bool:
    if isinstance(value, bool) or not isinstance(value, int):
        return False
    try:
        return float(text) == value
    except ValueError:
        return False
