"""Cancelling an execute reaches the tool calls that can only be its own.
A fake run stands in for the engine: it starts its calls as tasks of
their own, as the host does, and returns once every one has ended."""
import asyncio

from zarnic_lite_graphql.mcp.client._execute_scopes import ExecuteScopes

WAIT = 10


def run(test):
    asyncio.run(asyncio.wait_for(test(), WAIT))


class Calls:
    """Tool calls that wait until released, remembering how each ended."""

    def __init__(self, scopes):
        self.handler = scopes.wrap(self._tool)
        self.release = asyncio.Event()
        self.started = []
        self.ended = {}

    async def _tool(self, name):
        self.started.append(name)
        try:
            await self.release.wait()
        except asyncio.CancelledError:
            self.ended[name] = "cancelled"
            raise
        self.ended[name] = "answered"

    async def run(self, names, go=None):
        """A run: waits for `go`, then calls each tool and awaits them all."""
        if go is not None:
            await go.wait()
        tasks = [asyncio.ensure_future(self.handler(name)) for name in names]
        await asyncio.gather(*tasks, return_exceptions=True)
        return "document"


async def settle():
    for _ in range(10):
        await asyncio.sleep(0)


def test_a_call_that_starts_after_its_execute_was_cancelled_never_runs():
    async def test():
        scopes = ExecuteScopes()
        calls = Calls(scopes)
        go = asyncio.Event()
        execute = asyncio.ensure_future(scopes.execute(lambda: calls.run(["late"], go)))
        await settle()
        execute.cancel()
        await settle()
        go.set()  # the run now makes its call
        await asyncio.gather(execute, return_exceptions=True)
        assert execute.cancelled()
        assert calls.started == [] and calls.ended == {}
    run(test)


def test_calls_of_two_cancelled_executes_are_cancelled_and_a_third_runs_on():
    async def test():
        scopes = ExecuteScopes()
        calls = Calls(scopes)
        first = asyncio.ensure_future(scopes.execute(lambda: calls.run(["a"])))
        second = asyncio.ensure_future(scopes.execute(lambda: calls.run(["b"])))
        await settle()
        third = asyncio.ensure_future(scopes.execute(lambda: calls.run(["c"])))
        await settle()
        first.cancel()
        second.cancel()
        await asyncio.gather(first, second, return_exceptions=True)
        # "a" and "b" could only be the first two's; "c" might be any of the
        # three's until they return, and they have.
        assert calls.ended == {"a": "cancelled", "b": "cancelled"}
        calls.release.set()
        assert await third == "document"
        assert calls.ended["c"] == "answered"
    run(test)
