"""The two eras of MCP, shared by the client and the server.

Legacy revisions (2025-11-25 and before) open with an `initialize`
handshake that fixes the version and capabilities for a session. Modern
revisions (2026-07-28) have no handshake: every request names its version,
the client's capabilities and the client in `_meta`, every result says what
it is in `resultType`, and on HTTP some of the body is mirrored into headers
for intermediaries (`Mcp-Method`, `Mcp-Name`, `Mcp-Param-*`).

    params = with_request_meta(params, version, capabilities, client_info)
    headers = request_headers(message, tool_headers)
    check_header_params(tool)      # ValueError naming what is wrong

Nothing here does I/O.
"""
from __future__ import annotations

import base64
import re
from collections.abc import Mapping, Sequence
from typing import Any

from ._jsonrpc import PROTOCOL_VERSIONS, Message

MODERN_VERSIONS = ("2026-07-28",)
LATEST_MODERN_VERSION = MODERN_VERSIONS[0]
ALL_VERSIONS = MODERN_VERSIONS + PROTOCOL_VERSIONS

# Keys of `_meta`.
META_VERSION = "io.modelcontextprotocol/protocolVersion"
META_CAPABILITIES = "io.modelcontextprotocol/clientCapabilities"
META_CLIENT = "io.modelcontextprotocol/clientInfo"
META_SERVER = "io.modelcontextprotocol/serverInfo"
META_LOG_LEVEL = "io.modelcontextprotocol/logLevel"
META_SUBSCRIPTION = "io.modelcontextprotocol/subscriptionId"
# What a modern request says of itself in `_meta`, and a session's request never does.
REQUEST_META = (META_VERSION, META_CAPABILITIES, META_CLIENT, META_LOG_LEVEL)

# Error codes of the modern revision.
HEADER_MISMATCH = -32020
MISSING_CLIENT_CAPABILITY = -32021
UNSUPPORTED_PROTOCOL_VERSION = -32022
MODERN_ERRORS = frozenset({HEADER_MISMATCH, MISSING_CLIENT_CAPABILITY,
                           UNSUPPORTED_PROTOCOL_VERSION})

RESULT_COMPLETE = "complete"
RESULT_INPUT_REQUIRED = "input_required"

# Requests whose result may be an InputRequiredResult, and which carry a
# name that `Mcp-Name` mirrors (`uri` for resources/read).
INPUT_REQUESTS_ALLOWED = frozenset({"tools/call", "prompts/get", "resources/read"})
NAMED_METHODS = {"tools/call": "name", "prompts/get": "name", "resources/read": "uri"}
# Listings and reads whose complete results carry cache hints.
CACHEABLE_METHODS = frozenset({"server/discover", "tools/list", "prompts/list",
                               "resources/list", "resources/templates/list", "resources/read"})
# Methods of the legacy revisions that the modern one has no more.
REMOVED_METHODS = frozenset({"initialize", "ping", "logging/setLevel", "resources/subscribe",
                             "resources/unsubscribe", "notifications/initialized",
                             "notifications/roots/list_changed"})

HEADER_VERSION = "mcp-protocol-version"
HEADER_METHOD = "mcp-method"
HEADER_NAME = "mcp-name"
HEADER_PARAM_PREFIX = "mcp-param-"

_TOKEN = re.compile(r"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
_PLAIN_VALUE = re.compile(r"[\x21-\x7e]([\x20-\x7e]*[\x21-\x7e])?")
_SENTINEL = re.compile(r"=\?base64\?(.*)\?=", re.DOTALL)
_SAFE_INTEGER = 2 ** 53 - 1


def is_modern(version: object) -> bool:
    return isinstance(version, str) and version in MODERN_VERSIONS


def request_version(params: Mapping[str, Any] | None) -> object:
    """The version a request names in its `_meta`, or None."""
    meta = params.get("_meta") if params is not None else None
    return meta.get(META_VERSION) if isinstance(meta, dict) else None


def with_request_meta(params: Mapping[str, Any] | None, version: str,
                      capabilities: Mapping[str, Any], client_info: Mapping[str, Any],
                      ) -> dict[str, Any]:
    """`params` with the modern request fields added to its `_meta` (a new
    dict; what the caller put in `_meta` stays)."""
    out = dict(params or {})
    meta = dict(out.get("_meta") or {})
    meta[META_VERSION] = version
    meta[META_CAPABILITIES] = dict(capabilities)
    meta[META_CLIENT] = dict(client_info)
    out["_meta"] = meta
    return out


def without_request_meta(params: dict[str, Any] | None) -> dict[str, Any] | None:
    """`params` without the modern request fields in `_meta` (the same dict
    when it has none; `_meta` goes when nothing else is in it)."""
    meta = params.get("_meta") if params is not None else None
    if params is None or not isinstance(meta, dict) or not any(k in meta for k in REQUEST_META):
        return params
    out = dict(params)
    rest = {key: value for key, value in meta.items() if key not in REQUEST_META}
    if rest:
        out["_meta"] = rest
    else:
        del out["_meta"]
    return out


def result_type(result: object) -> object:
    """A result's `resultType`; an absent one means complete."""
    if isinstance(result, dict):
        return result.get("resultType", RESULT_COMPLETE)
    return RESULT_COMPLETE


# ------------------------------------------------------------ header values

def encode_header_value(value: str) -> str:
    """A header value for `value`: as it is when it is visible ASCII
    without edge spaces, else the base64 sentinel form of its UTF-8."""
    if _PLAIN_VALUE.fullmatch(value) and not _SENTINEL.fullmatch(value):
        return value
    return "=?base64?" + base64.b64encode(value.encode("utf-8", "surrogatepass")).decode() + "?="


def decode_header_value(value: str) -> str:
    """The value a header carries (the sentinel form decoded). ValueError
    when it is neither plain nor valid base64 of UTF-8."""
    match = _SENTINEL.fullmatch(value)
    if match is None:
        if value and not _PLAIN_VALUE.fullmatch(value):
            raise ValueError("the header holds characters a plain value may not")
        return value
    try:
        return base64.b64decode(match.group(1), validate=True).decode()
    except (ValueError, UnicodeDecodeError):
        raise ValueError("the header's base64 value is not valid base64 of UTF-8") from None


def param_header_text(value: object) -> str | None:
    """A parameter's value as `Mcp-Param-*` text, or None when no header
    is sent for it (absent, null, or a kind headers do not carry)."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return value
    return None


# ------------------------------------------------------- x-mcp-header

HeaderParam = tuple[str, tuple[str, ...]]
"""One mirrored parameter: the header's name part and the property path."""


def header_params(tool: Mapping[str, Any]) -> list[HeaderParam]:
    """The `x-mcp-header` annotations of a tool's input schema, as (name,
    property path) pairs. ValueError naming the fault when one breaks the
    rules: a name that is no HTTP token or repeats (in any case), a
    parameter that is not a string, integer or boolean, or an annotation
    that is not reachable through `properties` alone."""
    schema = tool.get("inputSchema")
    if not isinstance(schema, dict):
        return []
    found: list[HeaderParam] = []
    _walk(schema, (), True, found)
    seen: set[str] = set()
    for name, path in found:
        if name.lower() in seen:
            raise ValueError(f"x-mcp-header {name!r} is given twice")
        seen.add(name.lower())
    return found


def _walk(schema: object, path: tuple[str, ...], reachable: bool,
          found: list[HeaderParam]) -> None:
    if isinstance(schema, list):
        for item in schema:
            _walk(item, path, False, found)
        return
    if not isinstance(schema, dict):
        return
    if "x-mcp-header" in schema:
        name = schema["x-mcp-header"]
        where = ".".join(path) or "the schema root"
        if not reachable or not path:
            raise ValueError(f"x-mcp-header at {where} is not reachable through properties alone")
        if not isinstance(name, str) or not _TOKEN.fullmatch(name):
            raise ValueError(f"x-mcp-header {name!r} at {where} is not an HTTP header name token")
        kind = schema.get("type")
        if kind not in ("string", "integer", "boolean"):
            raise ValueError(f"x-mcp-header {name!r} annotates {where}, of type {kind!r}: only "
                             "string, integer and boolean parameters may be mirrored")
        found.append((name, path))
    for key, value in schema.items():
        if key == "properties" and isinstance(value, dict):
            for prop, sub in value.items():
                _walk(sub, path + (prop,), reachable, found)
        elif key not in ("x-mcp-header", "properties") and isinstance(value, (dict, list)):
            _walk(value, path, False, found)


def param_headers(params: Sequence[HeaderParam], arguments: Mapping[str, Any]) -> dict[str, str]:
    """The `Mcp-Param-*` headers of one call's arguments."""
    headers: dict[str, str] = {}
    for name, path in params:
        value: object = arguments
        for key in path:
            value = value.get(key) if isinstance(value, dict) else None
        if isinstance(value, int) and not isinstance(value, bool) and abs(value) > _SAFE_INTEGER:
            continue
        text = param_header_text(value)
        if text is not None:
            headers[HEADER_PARAM_PREFIX + name.lower()] = encode_header_value(text)
    return headers


def request_headers(message: Message, version: str,
                    tool_params: Mapping[str, Sequence[HeaderParam]] | None = None,
                    ) -> dict[str, str]:
    """The modern request headers of one request: version, method, name,
    and the mirrored parameters of a tool call."""
    method = message.get("method")
    headers = {HEADER_VERSION: version}
    if not isinstance(method, str):
        return headers
    headers[HEADER_METHOD] = encode_header_value(method)
    params = message.get("params")
    if not isinstance(params, dict):
        return headers
    field = NAMED_METHODS.get(method)
    name = params.get(field) if field is not None else None
    if isinstance(name, str):
        headers[HEADER_NAME] = encode_header_value(name)
    if method == "tools/call" and tool_params and isinstance(name, str):
        mirrored = tool_params.get(name)
        arguments = params.get("arguments")
        if mirrored and isinstance(arguments, dict):
            headers.update(param_headers(mirrored, arguments))
    return headers
