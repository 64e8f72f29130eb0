"""The top-level fields a GraphQL document selects, each as (response key,
field name), read without a full parse: what the audit log records of a
`graphql` call, and how its answer's values are matched to their fields.

The engine takes one operation whose selection set holds plain fields
(with aliases, arguments, directives and sub-selections), and no
fragments; this reads exactly that much, skipping strings, block strings
and comments, and returns what it found before anything it cannot read.
"""
from __future__ import annotations

_NAME_START = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_")
_NAME = _NAME_START | frozenset("0123456789")
_IGNORED = frozenset(" \t\r\n,\ufeff")


def _skip_ignored(text: str, i: int) -> int:
    n = len(text)
    while i < n:
        ch = text[i]
        if ch in _IGNORED:
            i += 1
        elif ch == "#":
            end = text.find("\n", i)
            i = n if end < 0 else end + 1
        else:
            break
    return i


def _skip_string(text: str, i: int) -> int:
    """From an opening quote to just past its string."""
    if text.startswith('"""', i):
        i += 3
        while True:
            end = text.find('"""', i)
            if end < 0:
                return len(text)
            if text[end - 1] != "\\":
                return end + 3
            i = end + 3
    i += 1
    n = len(text)
    while i < n:
        ch = text[i]
        if ch == "\\":
            i += 2
        elif ch == '"':
            return i + 1
        elif ch == "\n":
            return i
        else:
            i += 1
    return n


def _skip_group(text: str, i: int, opening: str, closing: str) -> int:
    """From `opening` to just past its matching `closing`."""
    depth = 0
    n = len(text)
    while i < n:
        ch = text[i]
        if ch == '"':
            i = _skip_string(text, i)
            continue
        if ch == "#":
            i = _skip_ignored(text, i)
            continue
        if ch == opening:
            depth += 1
        elif ch == closing:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return n


def _name(text: str, i: int) -> tuple[str, int]:
    start = i
    n = len(text)
    if i < n and text[i] in _NAME_START:
        i += 1
        while i < n and text[i] in _NAME:
            i += 1
    return text[start:i], i


def top_level_fields(document: str) -> list[tuple[str, str]]:
    """(response key, field name) of each top-level field, in order."""
    i = _skip_ignored(document, 0)
    n = len(document)
    # The operation's head: "query Name($v: T = {...}) @d", or nothing.
    while i < n and document[i] != "{":
        if document[i] == "(":
            i = _skip_group(document, i, "(", ")")
        elif document[i] == '"':
            i = _skip_string(document, i)
        else:
            i += 1
        i = _skip_ignored(document, i)
    if i >= n:
        return []
    i += 1
    fields: list[tuple[str, str]] = []
    while True:
        i = _skip_ignored(document, i)
        if i >= n or document[i] == "}":
            return fields
        name, i = _name(document, i)
        if not name:
            return fields  # a fragment spread, or text the engine refuses
        i = _skip_ignored(document, i)
        key = name
        if i < n and document[i] == ":":
            i = _skip_ignored(document, i + 1)
            name, i = _name(document, i)
            if not name:
                return fields
            i = _skip_ignored(document, i)
        fields.append((key, name))
        while i < n and document[i] in "(@{":
            if document[i] == "(":
                i = _skip_group(document, i, "(", ")")
            elif document[i] == "{":
                i = _skip_group(document, i, "{", "}")
            else:
                _, i = _name(document, i + 1)
            i = _skip_ignored(document, i)
