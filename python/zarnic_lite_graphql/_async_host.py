"""`AsyncHost`: serves a tool set on a running asyncio event loop."""
from __future__ import annotations

import asyncio
import threading
from collections.abc import Callable
from types import TracebackType
from typing import Self

from _graphql import SchemaEngine

from ._calls import Caller
from ._executes import Executes, ExecuteThreads
from ._host_inputs import Variables, check_grace, variables_text
from ._serving import Serving
from ._stats import HostStats
from ._tools import ToolSet


class AsyncHost:
    """Serves the tools of a `ToolSet` on the running event loop::

        async with AsyncHost(tools) as host:
            print(await host.execute("{ math_add(numbers: [1, 2.5]) }"))

    `async def` tools run as tasks on the loop that entered the host; sync
    tools run on the host's worker threads. The loop never blocks: a
    receiving thread takes the calls and hands them to the loop in batches.
    Arguments, results, failures, time limits (an async tool is cancelled
    when it runs past its limit, and its call fails at the limit), shutdown
    and `stats` are those of `Host`.

    `execute` runs the engine's blocking execute on a thread of the host's.
    At most `execute_threads` executes awaited from outside the host's tools
    run at once; more wait for a thread. Executes made from inside the
    host's own tools (an async tool awaiting `host.execute`, at any depth)
    do not count against that limit, since their callers wait on them.

    Cancelling a task that awaits `execute` returns at once and cannot stop
    the execution itself: it runs on in its thread, its tool calls keep
    being served while the host serves, and its response is discarded. It no
    longer counts against `execute_threads`, so abandoned executions never
    keep new ones from starting; each keeps its thread until its calls end,
    which their time limits bound, and the shutdown at the latest (its
    detach fails whatever they still wait on). An execution still waiting
    for a thread when its awaiting task is cancelled never starts.

    Call `execute` from the loop's thread. Leaving the block (or `aclose`)
    awaits the shutdown, which runs on a thread; it never blocks the loop.
    """

    def __init__(self, tools: ToolSet, *, timeout: float | None = None, workers: int | None = None,
                 allow_unhandled: bool = False, max_in_flight: int = 4096,
                 shutdown_grace: float = 5.0, execute_threads: int = 64) -> None:
        if execute_threads < 1:
            raise ValueError(f"execute_threads must be at least 1, not {execute_threads!r}")
        self._shutdown_grace = check_grace("shutdown_grace", shutdown_grace)
        self._serving = Serving(tools, allow_unhandled=allow_unhandled, timeout=timeout,
                                workers=workers, max_in_flight=max_in_flight)
        self._executes = Executes()
        self._threads = ExecuteThreads(execute_threads, "zarnic-host-execute")

    @property
    def engine(self) -> SchemaEngine:
        """The host's engine, for what the host does not offer itself."""
        return self._serving.engine

    def stats(self) -> HostStats:
        """Counts of calls, in total and per tool."""
        return self._serving.stats()

    async def start(self) -> None:
        """Attaches the bridge and starts serving on the running loop (what
        `async with` does)."""
        loop = asyncio.get_running_loop()
        self._executes.open()
        self._serving.start(loop)

    async def execute(self, query: str, variables: Variables = None) -> str:
        """Runs a query (variables as a mapping or JSON text) off the loop and
        returns the response document as JSON text."""
        text = variables_text(variables)
        serving, executes = self._serving, self._executes
        serving.check_usable(executes)
        caller = serving.caller("waiting on AsyncHost.execute")
        executes.begin(running=False)
        try:
            job = self._threads.submit(lambda: self._run(query, text, caller), counted=caller is None)
            try:
                return await asyncio.wrap_future(job.future)
            except asyncio.CancelledError:
                self._threads.release(job)
                raise
        finally:
            executes.end(running=False)

    def _run(self, query: str, variables: str | None, caller: Caller | None) -> str:
        executes = self._executes
        executes.begin_running()
        try:
            return self._serving.execute(query, variables, caller)
        finally:
            executes.end(awaited=False)

    async def aclose(self, *, grace: float | None = None) -> None:
        """Shuts down as `Host.close` does, without blocking the loop."""
        grace = self._shutdown_grace if grace is None else check_grace("grace", grace)
        executes = self._executes
        if not executes.close():
            return
        try:
            await _on_thread(lambda: self._serving.shutdown(executes, grace, self._threads.close),
                             "zarnic-host-shutdown")
        finally:
            executes.closed()

    async def __aenter__(self) -> Self:
        await self.start()
        return self

    async def __aexit__(self, kind: type[BaseException] | None, error: BaseException | None,
                        traceback: TracebackType | None) -> None:
        await self.aclose(grace=None if kind is None else 0)


async def _on_thread(work: Callable[[], None], name: str) -> None:
    """Runs `work` on a thread of its own (not the loop's executor, which the
    program may have shut down or filled) and waits for it without blocking
    the loop."""
    loop = asyncio.get_running_loop()
    done: asyncio.Future[None] = loop.create_future()

    def finish(error: BaseException | None) -> None:
        if done.done():
            return
        if error is None:
            done.set_result(None)
        else:
            done.set_exception(error)

    def run() -> None:
        error: BaseException | None = None
        try:
            work()
        except BaseException as raised:
            error = raised
        try:
            loop.call_soon_threadsafe(finish, error)
        except RuntimeError:  # the loop closed meanwhile
            pass

    threading.Thread(target=run, name=name, daemon=True).start()
    await done
