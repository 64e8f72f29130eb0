"""Helpers for the tests against MCP servers (fixtures are in conftest)."""
import asyncio
import json
import os
import pathlib
import sys
import uuid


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

# The variable that marks the servers the tests start (and what those
# start), so that a check for what is left finds them wherever they went
# (see processes.py). SESSION_MARK is the mark of every entry that names
# no other.
MARK = "ZARNIC_TEST_MARK"
SESSION_MARK = uuid.uuid4().hex


def marked(entry, mark=SESSION_MARK):
    """A server's config entry with the mark added to its "env"."""
    return {**entry, "env": {**entry.get("env", {}), MARK: mark}}


def scripted(*flags, **entry):
    """The config entry of the scripted test server with these flags (see
    scripted_server.py), marked; keyword arguments are further keys of the
    entry."""
    return marked({"command": sys.executable, "args": [str(SCRIPTED_SERVER), *flags], **entry},
                  entry.get("env", {}).get(MARK, SESSION_MARK))


def run(coroutine, bound=60):
    """Runs a test's coroutine on a new event loop, failing it after `bound`
    seconds instead of hanging."""
    async def bounded():
        async with asyncio.timeout(bound):
            return await coroutine
    return asyncio.run(bounded())


async def until_in_flight(link, method="tools/call"):
    """Waits until the server link's session has sent a `method` request
    that still waits for its answer (the caller's bound limits the wait)."""
    while not (link.session is not None
               and any(name == method for name, _ in link.session._pending.values())):
        await asyncio.sleep(0.01)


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
