"""A tool's arguments as its handler's signature describes them, through
pydantic: the input schema the catalogue carries, and the check that
converts a call's arguments to the hinted types before the handler runs.

Both come from one `TypedDict` made from the signature: one key per
parameter, required unless the parameter has a default, each typed by its
hint with the parameter's description (from `Field(description=...)` in
`Annotated`, else from the docstring's `Args:` section). pydantic writes the
schema from it and validates each call's arguments against it.
"""
from __future__ import annotations

import inspect
import re
import reprlib
import typing
import warnings
from collections.abc import Callable
from dataclasses import dataclass
from typing import Annotated, Any, NotRequired, Required

import typing_extensions
from pydantic import ConfigDict, Field, TypeAdapter, ValidationError
from pydantic.errors import PydanticUserError
from pydantic.fields import FieldInfo
from pydantic.json_schema import GenerateJsonSchema, PydanticJsonSchemaWarning

# A call's error lists at most this many of its arguments' faults: a list of
# a thousand wrong items must not make a message of a thousand lines.
MAX_REPORTED = 5
MAX_SHOWN_INPUT = 60  # characters of a wrong value quoted in the message

# Quotes a wrong value in bounded time, however large it is.
_SHORT = reprlib.Repr(maxlevel=2, maxdict=4, maxlist=6, maxstring=40, maxother=40)

# typing_extensions' TypedDict takes the `extra_items` that type `**kwargs`, which
# pydantic reads; called with computed fields, so typed loosely.
_make_typed_dict: Any = typing_extensions.TypedDict

_ARGS_HEADING = re.compile(r"^(\s*)(?:Args|Arguments):\s*$")
_ARG_ENTRY = re.compile(r"^\**(\w+)\s*(?:\([^)]*\))?\s*:\s*(.*)$")


@dataclass(frozen=True, slots=True)
class Arguments:
    """What registration learns from a handler: the input schema (None for
    a handler that takes the whole request) and the callable that the host
    calls with the arguments as keywords: a wrapper that checks and converts
    them, or the handler itself when its hints allow anything."""

    schema: dict[str, Any] | None
    call: Callable[..., Any]


class _Untitled(GenerateJsonSchema):
    """pydantic's schema without a title per property, which would only
    repeat the parameter's name."""

    def field_title_should_be_set(self, schema: Any) -> bool:
        return False


def split_docstring(doc: str) -> tuple[str, dict[str, str]]:
    """A docstring without its Google-style `Args:` section, and the
    descriptions that section gives, by parameter name. Continuation lines
    of an entry join it with a space."""
    lines = doc.splitlines()
    for start, line in enumerate(lines):
        heading = _ARGS_HEADING.match(line)
        if heading is not None:
            break
    else:
        return doc, {}
    indent = len(heading.group(1))
    end = start + 1
    while end < len(lines) and (not lines[end].strip()
                                or len(lines[end]) - len(lines[end].lstrip()) > indent):
        end += 1
    descriptions: dict[str, str] = {}
    entry_indent: int | None = None
    current: str | None = None
    for line in lines[start + 1:end]:
        text = line.strip()
        if not text:
            continue
        depth = len(line) - len(line.lstrip())
        if entry_indent is None:
            entry_indent = depth
        found = _ARG_ENTRY.match(text) if depth <= entry_indent else None
        if found is not None:
            current = found.group(1)
            descriptions[current] = found.group(2).strip()
        elif current is not None:
            descriptions[current] = f"{descriptions[current]} {text}".strip()
    # Trailing blank lines of the section stay with what follows it.
    while end > start + 1 and not lines[end - 1].strip():
        end -= 1
    kept = lines[:start] + lines[end:]
    description = re.sub(r"\n{3,}", "\n\n", "\n".join(kept)).strip()
    return description, descriptions


class ArgumentReader:
    """Reads the signatures of one tool set's handlers, each handler once: a
    set may serve many tools with one handler (a catalogue's tools bound to
    one forwarding function), and pydantic takes about a millisecond to
    build a validator and a schema. `schemas=False` for a set whose
    catalogue text carries its own schemas: only validators are built."""

    def __init__(self, *, schemas: bool) -> None:
        self._schemas = schemas
        # handler -> (schema without its title, validator; None where the
        # hints allow any value)
        self._read: dict[object, tuple[dict[str, Any] | None, Callable[[Any], Any] | None]] = {}

    def read(self, handler: Callable[..., Any], tool: str, title: str, *, pass_request: bool,
             docstring: str | None) -> Arguments:
        """What the tool `tool` ("server.name", for messages) served by
        `handler` takes; `title` is its schema's title. Raises TypeError for
        a signature the host cannot call with keyword arguments, and for
        hints that pydantic cannot read."""
        if pass_request:
            _check_takes_request(handler, tool)
            return Arguments(None, handler)
        try:
            known = self._read.get(handler)
        except TypeError:  # an unhashable callable: read it each time
            known = None
        if known is None:
            known = self._read_signature(handler, tool, docstring)
            try:
                self._read[handler] = known
            except TypeError:
                pass
        schema, validate = known
        if schema is not None:
            schema = {**schema, "title": title}
        return Arguments(schema, handler if validate is None else
                         _checking_call(handler, validate, tool))

    def _read_signature(self, handler: Callable[..., Any], tool: str, docstring: str | None
                        ) -> tuple[dict[str, Any] | None, Callable[[Any], Any] | None]:
        try:
            signature = inspect.signature(handler, eval_str=True)
        except (NameError, SyntaxError) as error:
            raise TypeError(f"the type hints of tool {tool} cannot be read: {error}") from None
        except (TypeError, ValueError):
            # A callable without a signature (some built-ins): nothing to check.
            return {"type": "object"} if self._schemas else None, None
        described = split_docstring(docstring)[1] if docstring else {}
        fields: dict[str, Any] = {}
        extra: Any = None  # the hint of **kwargs; None: no extra arguments allowed
        checks_nothing = True
        for name, parameter in signature.parameters.items():
            kind = parameter.kind
            if kind is parameter.POSITIONAL_ONLY or kind is parameter.VAR_POSITIONAL:
                shown = f"*{name}" if kind is parameter.VAR_POSITIONAL else f"{name}, /"
                raise TypeError(f"tool {tool}: parameter {shown} cannot be passed: a tool receives "
                                "its arguments by name (make it a keyword parameter)")
            hint = Any if parameter.annotation is parameter.empty else parameter.annotation
            if hint is not Any and hint is not object:
                checks_nothing = False
            if kind is parameter.VAR_KEYWORD:
                extra = hint
                continue
            description = described.get(name)
            if description and not _has_description(hint):
                hint = Annotated[hint, Field(description=description)]
            if parameter.default is parameter.empty:
                fields[name] = Required[hint]
            else:
                fields[name] = NotRequired[Annotated[hint, Field(default=parameter.default)]]
        if checks_nothing and not self._schemas:
            return None, None

        arguments = _make_typed_dict("arguments", fields, extra_items=extra) \
            if extra is not None else _make_typed_dict("arguments", fields)
        arguments.__pydantic_config__ = ConfigDict(extra="allow" if extra is not None else "forbid")
        schema = None
        try:
            adapter: TypeAdapter[dict[str, Any]] = TypeAdapter(arguments)
            if self._schemas:
                with warnings.catch_warnings():
                    # A default that JSON cannot write is left out of the schema.
                    warnings.simplefilter("ignore", PydanticJsonSchemaWarning)
                    schema = adapter.json_schema(schema_generator=_Untitled)
        except (PydanticUserError, TypeError, ValueError) as error:
            raise TypeError(f"tool {tool}: {_unreadable(signature, error)}") from None
        # The core validator itself: `TypeAdapter.validate_python` adds a
        # layer of Python that costs more than validating a few arguments.
        return schema, None if checks_nothing else adapter.validator.validate_python


def _check_takes_request(handler: Callable[..., Any], tool: str) -> None:
    try:
        # The request comes unchecked, so the hints of a handler that takes
        # it need not resolve.
        signature = inspect.signature(handler)
    except (TypeError, ValueError):
        return  # a callable without a signature (some built-ins)
    try:
        signature.bind(None)
    except TypeError:
        raise TypeError(f"tool {tool} takes the whole request (pass_request=True), so its "
                        "handler must accept one positional argument") from None


def _has_description(hint: object) -> bool:
    if typing.get_origin(hint) is not Annotated:
        return False
    return any(isinstance(m, FieldInfo) and m.description for m in typing.get_args(hint)[1:])


def _unreadable(signature: inspect.Signature, error: Exception) -> str:
    """Names the parameter whose hint pydantic could not read, found by
    trying each on its own."""
    for name, parameter in signature.parameters.items():
        if parameter.annotation is parameter.empty:
            continue
        try:
            TypeAdapter(parameter.annotation)
        except (PydanticUserError, TypeError, ValueError) as own:
            return (f"parameter {name!r} has the type hint {parameter.annotation!r}, which cannot "
                    f"be read from JSON arguments: {_first_line(own)}")
    return f"the type hints cannot be read from JSON arguments: {_first_line(error)}"


def _first_line(error: Exception) -> str:
    return str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__


def _checking_call(handler: Callable[..., Any], validate: Callable[[Any], Any],
                   tool: str) -> Callable[..., Any]:
    def call(**arguments: Any) -> Any:
        try:
            checked = validate(arguments)
        except ValidationError as error:
            raise TypeError(argument_errors(tool, error)) from None
        return handler(**checked)

    return call


def argument_errors(tool: str, error: ValidationError) -> str:
    """One line that names each argument at fault and what it should be."""
    faults = error.errors(include_url=False, include_context=False)
    parts = []
    for fault in faults[:MAX_REPORTED]:
        location = ".".join(str(step) for step in fault["loc"])
        top = len(fault["loc"]) == 1
        if fault["type"] == "missing":
            parts.append(f"{location}: a required {'argument' if top else 'field'} is missing")
        elif fault["type"] == "extra_forbidden":
            parts.append(f"{location}: {'the tool has no such parameter' if top else 'no such field'}")
        else:
            parts.append(f"{location}: {fault['msg']} (got {_shown(fault['input'])})")
    if len(faults) > MAX_REPORTED:
        parts.append(f"and {len(faults) - MAX_REPORTED} more")
    return f"invalid arguments for tool {tool}: {'; '.join(parts)}"


def _shown(value: object) -> str:
    text = _SHORT.repr(value)
    return text if len(text) <= MAX_SHOWN_INPUT else text[:MAX_SHOWN_INPUT - 3] + "..."
