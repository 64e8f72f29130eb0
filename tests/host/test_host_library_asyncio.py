"""The host library's asyncio host on a real event loop: async tools as
tasks, executes off the loop, cancellation, time limits and shutdown.
Every wait is bounded."""
import asyncio
import json
import threading

import pytest

from conftest import DETACHED, data
from zarnic_lite_graphql import AsyncHost, CallCounts, ToolSet

WAIT = 10  # seconds; only reached when something hangs


def run(coroutine):
    """Runs a test's coroutine on a new loop, bounded."""
    async def bounded():
        return await asyncio.wait_for(coroutine, WAIT * 2)
    return asyncio.run(bounded())


class Gate:
    """An async tool that waits until `count` calls are in it at once (or
    until released), recording how many ran together."""

    def __init__(self, count):
        self.count = count
        self.inside = 0
        self.most = 0
        self.all_in = asyncio.Event()
        self.release = asyncio.Event()
        self.cancelled = 0

    async def __call__(self, i: int) -> int:
        self.inside += 1
        self.most = max(self.most, self.inside)
        if self.inside >= self.count:
            self.all_in.set()
        try:
            await asyncio.wait_for(self.release.wait() if self.count == 0 else self.all_in.wait(), WAIT)
        except asyncio.CancelledError:
            self.cancelled += 1
            raise
        finally:
            self.inside -= 1
        return i


def test_a_thousand_concurrent_fields_served_by_async_tools():
    async def main():
        gate = Gate(1000)
        tools = ToolSet()
        tools.add_tool(gate, "s", "gate")
        async with AsyncHost(tools) as host:
            query = "{ %s }" % " ".join(f"f{k}: s_gate(i: {k})" for k in range(1000))
            got = data(await host.execute(query))
            assert got == {f"f{k}": k for k in range(1000)}
            assert gate.most == 1000  # every call was in the tool at once
            assert host.stats().total == CallCounts(answered=1000)
    run(main())


def test_the_loop_keeps_running_and_many_executes_wait_at_once():
    """Twenty executes wait at once; each has a sync tool that returns only
    when all twenty run together (so they run on worker threads, not on the
    loop) and an async tool that returns only after the loop has ticked on
    meanwhile."""
    async def main():
        tools = ToolSet()
        together = threading.Barrier(20, timeout=WAIT)
        ticked = asyncio.Event()

        @tools.tool("s")
        async def slow(n: int) -> int:
            await ticked.wait()
            return n

        @tools.tool("s")
        def blocking(n: int) -> int:
            together.wait()
            return n

        async def ticker():
            for _ in range(5):
                await asyncio.sleep(0.01)
            ticked.set()

        async with AsyncHost(tools, workers=20) as host:
            ticking = asyncio.create_task(ticker())
            documents = await asyncio.gather(*(
                host.execute("query($n: Int) { s_slow(n: $n) s_blocking(n: $n) }", {"n": n})
                for n in range(20)))
            await ticking
        assert [data(d) for d in documents] == [{"s_slow": n, "s_blocking": n} for n in range(20)]
    run(main())


def test_failures_results_and_limits():
    async def main():
        tools = ToolSet()
        cancelled = asyncio.Event()

        @tools.tool("s")
        async def boom() -> None:
            await asyncio.sleep(0)
            raise RuntimeError("bad \udc80 news")

        @tools.tool("s")
        async def unwritable() -> object:
            return {1, 2}

        @tools.tool("s", timeout=0.1)
        async def stuck() -> None:
            try:
                await asyncio.sleep(WAIT)
            except asyncio.CancelledError:
                cancelled.set()
                raise

        @tools.tool("s", timeout=WAIT)  # its own TimeoutError, well within its limit
        async def own_timeout() -> None:
            await asyncio.sleep(0)
            raise TimeoutError("the service timed out")

        @tools.tool("s", pass_request=True, read_only=False)
        async def whole(request: dict[str, object]) -> object:
            return [request["operation"], request["arguments"]]

        async with AsyncHost(tools) as host:
            got = data(await host.execute("{ s_boom s_unwritable s_stuck s_own_timeout s_whole(a: 1) }"))
            await asyncio.wait_for(cancelled.wait(), WAIT)
            counts = host.stats().total
        assert got == {
            "s_boom": {"isError": True, "json": None, "text": "RuntimeError: bad \\udc80 news"},
            "s_unwritable": {"isError": True, "json": None, "text": (
                "TypeError: the result of tool s.unwritable, of type set, cannot be written as JSON: "
                "Object of type set is not JSON serializable")},
            "s_stuck": {"isError": True, "json": None, "text": (
                "TimeoutError: tool s.stuck did not finish within its time limit of 0.1 s")},
            "s_own_timeout": {"isError": True, "json": None, "text": "TimeoutError: the service timed out"},
            "s_whole": ["mutation", {"a": 1}],
        }
        assert counts == CallCounts(answered=1, failed=3, timed_out=1)
    run(main())


def test_cancelling_an_awaiting_task():
    """The task ends at once; the execution runs on in its thread and its
    call is still served; the loop and the host carry on."""
    async def main():
        gate = Gate(0)
        tools = ToolSet()
        tools.add_tool(gate, "s", "gate")
        tools.add_tool(lambda: "ok", "s", "quick")
        async with AsyncHost(tools) as host:
            task = asyncio.create_task(host.execute("{ s_gate(i: 7) }"))
            while gate.inside < 1:
                await asyncio.sleep(0.002)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            assert gate.inside == 1  # the execution runs on
            assert data(await host.execute("{ s_quick }")) == {"s_quick": "ok"}
            assert host.stats().tools[("s", "gate")].in_flight == 1
            gate.release.set()
            while host.stats().tools[("s", "gate")].answered < 1:
                await asyncio.sleep(0.002)
            while host._executes.running:  # the execution's thread returns
                await asyncio.sleep(0.002)
        assert host.stats().total == CallCounts(answered=2)
    run(main())


def test_execute_threads_bound_the_awaited_executes():
    """With two execute threads, two of four executes run; of the two that
    wait, one whose await is cancelled never starts, and the other starts
    as soon as a running one's await is cancelled (that execution runs on,
    no longer counted)."""
    async def main():
        gate = Gate(0)
        tools = ToolSet()
        tools.add_tool(gate, "s", "gate")
        async with AsyncHost(tools, execute_threads=2) as host:
            tasks = [asyncio.create_task(host.execute("{ s_gate(i: %d) }" % k)) for k in range(4)]
            while gate.inside < 2:
                await asyncio.sleep(0.002)
            assert len(host._threads._waiting) == 2
            tasks[3].cancel()
            tasks[0].cancel()
            while gate.inside < 3:
                await asyncio.sleep(0.002)
            gate.release.set()
            assert [data(await task) for task in tasks[1:3]] == [{"s_gate": 1}, {"s_gate": 2}]
            for task in (tasks[0], tasks[3]):
                with pytest.raises(asyncio.CancelledError):
                    await task
            while host._executes.running:  # the abandoned execution ends too
                await asyncio.sleep(0.002)
            assert host.stats().total == CallCounts(answered=3)
    run(main())


def test_shutdown_while_executes_wait():
    """Leaving the block fails the calls of a cancelled execution and of one
    still awaited (after the grace), cancels the tools and returns."""
    async def main():
        gate = Gate(0)
        tools = ToolSet()
        tools.add_tool(gate, "s", "gate")
        host = AsyncHost(tools, shutdown_grace=0.1)
        async with host:
            abandoned = asyncio.create_task(host.execute("{ s_gate(i: 1) }"))
            awaited = asyncio.create_task(host.execute("{ a: s_gate(i: 2) b: s_gate(i: 3) }"))
            while gate.inside < 3:
                await asyncio.sleep(0.002)
            abandoned.cancel()
        assert data(await asyncio.wait_for(awaited, WAIT)) == {"a": DETACHED, "b": DETACHED}
        assert abandoned.cancelled()
        assert gate.cancelled == 3
        assert host._executes.running == 0
        stats = host.stats()
        assert stats.total == CallCounts(failed=3)
        with pytest.raises(RuntimeError, match="the host is closed, not serving"):
            await host.execute("{ s_gate(i: 1) }")
    run(main())


def test_a_foreign_thread_execute_is_not_left_waiting():
    async def main():
        gate = Gate(0)
        tools = ToolSet()
        tools.add_tool(gate, "s", "gate")
        async with AsyncHost(tools, shutdown_grace=0) as host:
            result = []
            thread = threading.Thread(target=lambda: result.append(host.engine.execute("{ s_gate(i: 1) }")))
            thread.start()
            while gate.inside < 1:
                await asyncio.sleep(0.002)
        thread.join(WAIT)
        assert data(result[0]) == {"s_gate": DETACHED}
    run(main())


def test_an_async_host_serves_once():
    async def main():
        host = AsyncHost(ToolSet())
        async with host:
            with pytest.raises(RuntimeError, match="a host serves once"):
                await host.start()
        with pytest.raises(RuntimeError, match="the host is closed, not serving"):
            await host.execute("{ __typename }")
        await host.aclose()
    run(main())
