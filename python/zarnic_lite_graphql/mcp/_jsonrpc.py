"""JSON-RPC 2.0 as MCP uses it, shared by the client and the server: the
message type, request ids, error codes, the protocol revisions this package
speaks, and the one rule that says whether a response document failed.

    if not is_request_id(message.get("id")): ...
    send(error_response(request_id, INVALID_PARAMS, "Invalid params: ..."))

Nothing here does I/O or knows a transport.
"""
from __future__ import annotations

import json
from collections.abc import Mapping
from typing import Any

Message = dict[str, Any]
"""One JSON-RPC message, decoded."""

RequestId = str | int

# Newest first. The client asks for the first; the server answers a request
# for an unknown revision with the first. Every one of them has the
# lifecycle, tool listing and tool calls spoken here; the fields that later
# revisions added are optional.
PROTOCOL_VERSIONS = ("2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05")
LATEST_PROTOCOL_VERSION = PROTOCOL_VERSIONS[0]

PARSE_ERROR = -32700
INVALID_REQUEST = -32600
METHOD_NOT_FOUND = -32601
INVALID_PARAMS = -32602
INTERNAL_ERROR = -32603


def is_request_id(value: object) -> bool:
    """Whether `value` may be a request's id: a string or an integer (MCP
    forbids null, and a boolean is not an integer here)."""
    return isinstance(value, str) or (isinstance(value, int) and not isinstance(value, bool))


def kind(value: object) -> str:
    """A decoded JSON value's kind in words, for error messages."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, list):
        return "an array"
    return "an object"


def error_response(request_id: object, code: int, message: str, data: object = None) -> Message:
    """The error response to a request (`request_id` None when the request
    could not be read)."""
    error: Message = {"code": code, "message": message}
    if data is not None:
        error["data"] = data
    return {"jsonrpc": "2.0", "id": request_id, "error": error}


def encode_line(message: Message) -> bytes:
    """One message as one line of UTF-8: compact JSON escapes every line
    break inside strings."""
    return json.dumps(message, ensure_ascii=False, separators=(",", ":")).encode() + b"\n"


_TOOL_ERROR_KEYS = {"isError", "json", "text"}


def document_failed(document: Mapping[str, Any]) -> bool:
    """Whether a GraphQL response document failed: it has errors, it has no
    data (the operation did not run), or one of its fields holds a tool
    error (a failed tool call leaves the document's errors empty and makes
    the field's value the tool error object)."""
    if document.get("errors"):
        return True
    data = document.get("data")
    if not isinstance(data, dict):
        return True
    return any(isinstance(value, dict) and value.keys() == _TOOL_ERROR_KEYS
               and value["isError"] is True for value in data.values())
