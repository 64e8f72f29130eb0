"""`AsyncHost`: serves a tool set on a running asyncio event loop."""
from __future__ import annotations

import asyncio
import concurrent.futures
import threading
import time
from types import TracebackType
from typing import Self

from _graphql import SchemaEngine

from ._host import Variables, variables_text
from ._serving import DRAIN_S, JOIN_S, Serving
from ._stats import HostStats
from ._tools import ToolSet


class AsyncHost:
    """Serves the tools of a `ToolSet` on the running event loop::

        async with AsyncHost(tools) as host:
            print(await host.execute("{ math_add(numbers: [1, 2.5]) }"))

    `async def` tools run as tasks on the loop that entered the host; sync
    tools run on the host's worker threads. The loop never blocks: a
    receiving thread takes the calls and hands them to the loop in batches.
    Arguments, results, failures, time limits (async tools are cancelled
    when they run past theirs), shutdown and `stats` are those of `Host`.

    `execute` runs the engine's blocking execute on one of up to
    `execute_threads` threads, so any number of awaits may be in progress
    at once. Cancelling a task that awaits `execute` returns at once and
    cannot stop the execution itself: it runs on in its thread, its tool
    calls keep being served while the host serves, and its response is
    discarded. At shutdown, the detach fails whatever calls it still waits
    on, so its thread ends then. (An execution still queued for a thread
    when its awaiting task is cancelled never starts.)

    Call `execute` from the loop's thread. Leaving the block (or `aclose`)
    awaits the shutdown; it never blocks the loop.
    """

    def __init__(self, tools: ToolSet, *, timeout: float | None = None, workers: int | None = None,
                 allow_unhandled: bool = False, max_in_flight: int = 4096,
                 shutdown_grace: float = 5.0, execute_threads: int = 64) -> None:
        if execute_threads < 1:
            raise ValueError(f"execute_threads must be at least 1, not {execute_threads!r}")
        self._serving = Serving(tools, allow_unhandled=allow_unhandled, timeout=timeout,
                                workers=workers, max_in_flight=max_in_flight)
        self._shutdown_grace = shutdown_grace
        self._execute_threads = execute_threads
        self._executor: concurrent.futures.ThreadPoolExecutor | None = None
        self._state = "new"  # then "serving", "closing", "closed"
        self._awaited = 0  # executes whose callers still await them (loop thread only)
        self._running = 0  # executes running on a thread, awaited or not
        self._running_lock = threading.Lock()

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
        if self._state != "new":
            raise RuntimeError("a host serves once; build a new one")
        self._state = "serving"
        self._executor = concurrent.futures.ThreadPoolExecutor(
            self._execute_threads, thread_name_prefix="zarnic-host-execute")
        self._serving.start(asyncio.get_running_loop())

    async def execute(self, query: str, variables: Variables = None) -> str:
        """Runs a query (variables as a mapping or JSON text) off the loop and
        returns the response document as JSON text."""
        text = variables_text(variables)
        if self._state != "serving" or self._executor is None:
            raise RuntimeError(f"the host is {self._state}, not serving")
        if self._serving.broken is not None:
            raise RuntimeError("the host's receiving thread failed") from self._serving.broken
        future = self._executor.submit(self._run_execute, query, text)
        self._awaited += 1
        try:
            return await asyncio.wrap_future(future)
        finally:
            self._awaited -= 1

    def _run_execute(self, query: str, variables: str | None) -> str:
        with self._running_lock:
            self._running += 1
        try:
            return self._serving.engine.execute(query, variables)
        finally:
            with self._running_lock:
                self._running -= 1

    async def aclose(self, *, grace: float | None = None) -> None:
        """Shuts down as `Host.close` does, without blocking the loop."""
        if self._state in ("closing", "closed"):
            return
        if self._state == "new":
            self._state = "closed"
            return
        self._state = "closing"
        serving = self._serving
        tasks: list[asyncio.Task[None]] = []
        try:
            deadline = time.monotonic() + (self._shutdown_grace if grace is None else grace)
            while self._awaited and time.monotonic() < deadline:
                await asyncio.sleep(0.005)
        finally:
            serving.begin_closing()
            try:
                deadline = time.monotonic() + DRAIN_S
                while (self._running or not serving.drained()) and time.monotonic() < deadline:
                    await asyncio.sleep(0.005)
                serving.stop_receiving()
                deadline = time.monotonic() + JOIN_S
                while serving.receiver_alive() and time.monotonic() < deadline:
                    await asyncio.sleep(0.002)
            finally:
                serving.finish()
                tasks = serving.cancel_tasks()
                if self._executor is not None:
                    self._executor.shutdown(wait=False, cancel_futures=True)
                self._state = "closed"
        if tasks:
            await asyncio.wait(tasks, timeout=JOIN_S)

    async def __aenter__(self) -> Self:
        await self.start()
        return self

    async def __aexit__(self, kind: type[BaseException] | None, error: BaseException | None,
                        traceback: TracebackType | None) -> None:
        await self.aclose(grace=None if kind is None else 0)
