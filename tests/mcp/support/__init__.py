"""Helpers for the tests against MCP servers (fixtures are in conftest)."""
import asyncio
import json
import os
import pathlib
import sys


def child_processes(pid=None):
    """The processes whose parent is `pid` (this process by default), zombies
    included, as {pid: (state, command)} read from /proc."""
    parent = os.getpid() if pid is None else pid
    children = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue  # gone meanwhile
        # The command sits in parentheses and may hold spaces or ')'.
        command = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == parent:
            children[int(entry.name)] = (fields[0], command)
    return children


def descendants(pid=None):
    """Every process below `pid` (this process by default), at any depth."""
    found = {}
    todo = [os.getpid() if pid is None else pid]
    while todo:
        for child, info in child_processes(todo.pop()).items():
            if child not in found:
                found[child] = info
                todo.append(child)
    return found


SCRIPTED_SERVER = pathlib.Path(__file__).with_name("scripted_server.py")


def scripted(*flags, **entry):
    """The config entry of the scripted test server with these flags (see
    scripted_server.py); keyword arguments are further keys of the entry."""
    return {"command": sys.executable, "args": [str(SCRIPTED_SERVER), *flags], **entry}


def run(coroutine, bound=60):
    """Runs a test's coroutine on a new event loop, failing it after `bound`
    seconds instead of hanging."""
    async def bounded():
        async with asyncio.timeout(bound):
            return await coroutine
    return asyncio.run(bounded())


def field_values(document):
    """The "data" of a response document as a dict; its errors must be empty."""
    parsed = json.loads(document)
    assert parsed["errors"] == [], parsed
    return parsed["data"]


def tool_error_text(value):
    """The text of a field's tool error value (failing when it is none)."""
    assert isinstance(value, dict) and value.get("isError") is True, value
    return value["text"]


def recorded(path):
    """The messages the scripted server recorded with --record."""
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()]
