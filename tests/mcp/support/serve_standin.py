"""A stand-in for the MCP host in the server's tests: the host's interface
(execute, fields, servers, on_tools_changed) over an `AsyncHost` of Python
tools, so the protocol is tested without spawning servers."""
import asyncio
import json
from dataclasses import dataclass

from zarnic_lite_graphql import AsyncHost, ToolSet
from zarnic_lite_graphql.mcp.client._execute_scopes import ExecuteScopes

WAIT = 10  # seconds; only reached when something hangs


@dataclass(frozen=True)
class Field:
    field_name: str
    server: str
    tool: str
    description: str
    read_only: bool
    input_schema: dict | None


@dataclass(frozen=True)
class Server:
    name: str
    tool_count: int


class Slow:
    """A tool that waits until released (all calls, or those of one tag),
    counting the calls inside it and those cancelled."""

    def __init__(self):
        self.inside = 0
        self.entered = asyncio.Event()
        self.release = asyncio.Event()
        self.tags = {}
        self.cancelled = 0

    def release_tag(self, tag):
        self.tags.setdefault(tag, asyncio.Event()).set()

    async def __call__(self, arguments):
        self.inside += 1
        self.entered.set()
        mine = self.tags.setdefault(arguments.get("tag"), asyncio.Event())
        try:
            waits = [asyncio.ensure_future(self.release.wait()), asyncio.ensure_future(mine.wait())]
            try:
                await asyncio.wait(waits, timeout=WAIT, return_when=asyncio.FIRST_COMPLETED)
            finally:
                for wait in waits:
                    wait.cancel()
        except asyncio.CancelledError:
            self.cancelled += 1
            raise
        finally:
            self.inside -= 1
        return arguments.get("tag", "done")


class Gate:
    """A tool that returns only once `count` calls are in it at once: a
    query that finishes proves they ran side by side."""

    def __init__(self, count):
        self.count = count
        self.inside = 0
        self.all_in = asyncio.Event()

    async def __call__(self, arguments):
        self.inside += 1
        if self.inside >= self.count:
            self.all_in.set()
        await asyncio.wait_for(self.all_in.wait(), WAIT)
        return arguments["i"]


async def _echo(arguments):
    return {"echo": arguments.get("text")}


async def _add(arguments):
    return arguments["a"] + arguments["b"]


async def _boom(arguments):
    raise ValueError("boom")


SCHEMA = {"type": "object", "properties": {"text": {"type": "string"}}}


class StandInHost:
    def __init__(self, gate_count=20):
        self.slow = Slow()
        self.gate = Gate(gate_count)
        self.scopes = ExecuteScopes()
        self._callbacks = []
        self._tools = [
            ("alpha", "echo", "Echoes the text", True, SCHEMA, _echo),
            ("alpha", "slow", "Waits until released", True, None, self.slow),
            ("alpha", "boom", "Always fails", True, None, _boom),
            ("beta", "add", "Adds a and b", True, None, _add),
            ("beta", "gate", "Waits for company", True, None, self.gate),
            ("beta", "write-note", "Writes a note", False, SCHEMA, _echo),
        ]
        tools = ToolSet()
        for server, name, description, read_only, _, handler in self._tools:
            tools.add_tool(self.scopes.wrap(_arguments_of(handler)), server, name,
                           description=description, read_only=read_only, pass_request=True)
        self._host = AsyncHost(tools)

    async def __aenter__(self):
        await self._host.start()
        return self

    async def __aexit__(self, *exc):
        self.slow.release.set()
        await self._host.aclose(grace=0)

    async def execute(self, query, variables=None):
        return await self.scopes.execute(lambda: self._host.execute(query, variables))

    def fields(self):
        return [Field(f"{s}_{n.replace('-', '_')}", s, n, d, r, i)
                for s, n, d, r, i, _ in self._tools]

    def servers(self):
        names = sorted({t[0] for t in self._tools})
        return [Server(n, sum(t[0] == n for t in self._tools)) for n in names]

    def on_tools_changed(self, callback):
        self._callbacks.append(callback)

    def tools_changed(self):
        for callback in self._callbacks:
            callback()


def _arguments_of(handler):
    async def call(request):
        return await handler(request["arguments"])
    return call


class Wire:
    """A client's end of an in-process server: send messages, read what the
    server writes, every read bounded."""

    def __init__(self):
        self.inbox = asyncio.Queue()

    def write(self, line, request_id):
        assert line.endswith(b"\n") and line.count(b"\n") == 1
        message = json.loads(line)
        assert request_id == message.get("id")
        self.inbox.put_nowait(message)

    async def next(self, timeout=WAIT):
        return await asyncio.wait_for(self.inbox.get(), timeout)

    async def nothing(self):
        """Asserts nothing was written, once the loop has settled."""
        for _ in range(20):
            await asyncio.sleep(0)
        assert self.inbox.empty(), self.inbox.get_nowait()
