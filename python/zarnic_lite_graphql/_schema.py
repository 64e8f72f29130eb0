"""A JSON Schema for a tool's arguments, read from its handler's signature
and type hints. Deliberately small: the common Python types map to their
JSON types, anything else accepts any value."""
from __future__ import annotations

import inspect
import types
import typing
from collections.abc import Callable, Mapping, Sequence
from typing import Any

_SCALARS: dict[object, str] = {str: "string", bool: "boolean", int: "integer", float: "number",
                               type(None): "null"}


def input_schema(handler: Callable[..., Any]) -> dict[str, Any]:
    """An object schema with one property per keyword parameter; parameters
    without a default are required."""
    try:
        signature = inspect.signature(handler)
    except (TypeError, ValueError):
        return {"type": "object"}
    try:
        hints = typing.get_type_hints(handler)
    except Exception:  # unresolvable names in the annotations: no types then
        hints = {}
    properties: dict[str, Any] = {}
    required: list[str] = []
    for name, parameter in signature.parameters.items():
        if parameter.kind in (parameter.POSITIONAL_ONLY, parameter.VAR_POSITIONAL,
                              parameter.VAR_KEYWORD):
            continue
        properties[name] = type_schema(hints.get(name, Any))
        if parameter.default is parameter.empty:
            required.append(name)
    schema: dict[str, Any] = {"type": "object", "properties": properties}
    if required:
        schema["required"] = required
    return schema


def type_schema(hint: object) -> dict[str, Any]:
    """The schema of one annotation; {} (any value) when it has no JSON
    counterpart."""
    if hint in _SCALARS:
        return {"type": _SCALARS[hint]}
    origin = typing.get_origin(hint)
    arguments = typing.get_args(hint)
    if origin is typing.Annotated:
        return type_schema(arguments[0])
    if origin is typing.Literal:
        return {"enum": list(arguments)}
    if origin in (typing.Union, types.UnionType):
        return {"anyOf": [type_schema(a) for a in arguments]}
    container = origin if isinstance(origin, type) else hint
    if isinstance(container, type):
        if issubclass(container, (str, bytes)):
            return {}
        if issubclass(container, Mapping):
            return {"type": "object"}
        if issubclass(container, (Sequence, set, frozenset)):
            if len(arguments) == 1 or (len(arguments) == 2 and arguments[1] is Ellipsis):
                return {"type": "array", "items": type_schema(arguments[0])}
            return {"type": "array"}
    return {}
