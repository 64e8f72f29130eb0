"""A host's serving core: the parts that serve one engine's tool calls (calls
in flight, the receiving thread, the worker pool, the time limits of sync
tools, async tools on an event loop), how executes made from inside the
host's own calls are run, and the one shutdown sequence of both hosts.

The shutdown, step by step; each step is woken by an event and has a bound:

1. grace: the host serves on until no execute made through it is awaited
   (the executes' ends), for at most `grace` seconds;
2. detach: the engine fails every call waiting on the bridge, and every
   call that registers later at once, so from here no execute waits on the
   host; the receiving thread refuses whatever it takes;
3. the host's executes return (their ends), within DRAIN_S;
4. the receiving thread takes what is still queued and ends (its end),
   within JOIN_S;
5. the calls still running are counted failed (their tools' results will be
   discarded), async tools still running are cancelled and may unwind
   (their ends, within JOIN_S), and the other threads are told to stop and
   end (their ends, within THREADS_S), except workers still inside tools
   that do not return: those are daemon threads, left to finish.
"""
from __future__ import annotations

import asyncio
import os
import threading
import time
from collections.abc import Callable

from ._async_calls import AsyncCalls, LoopThread
from ._calls import (ASYNC, CALLER, POOL, RECEIVER, WORKER, Caller, Calls, Entry, entry_for,
                     unknown_entry)
from ._deadlines import Deadlines
from ._executes import Executes
from ._receiver import Receiver
from ._stats import HostStats
from ._tools import ToolRequest, ToolSet
from ._workers import WorkerPool

DRAIN_S = 5.0    # shutdown: the longest wait for the host's executes to end after the detach
JOIN_S = 1.0     # shutdown: the longest wait for the receiving thread, and for async tools to unwind
THREADS_S = 0.25  # shutdown: the longest wait for the worker, timer and loop threads to end


def default_workers() -> int:
    """The worker threads of a host that is not given a number: enough for
    the calls of tools that wait on I/O to wait at once. Workers wake only
    while the awake ones are stuck in tools, so tools that compute never use
    more than a few. Measured with 100 fields of a tool that waits (bench):
    against async tools, 32 workers took 1.3 to 2.2 times as long at 1 ms
    and 3.2 times at 10 ms; 64 took 1.6 to 3.4 times at 1 ms and 2.3 times
    at 10 ms; 128 and 256 gained little more at 10 ms and lost at 1 ms, as
    more woken threads contend for the interpreter."""
    return max(64, (os.process_cpu_count() or 1) + 4)


class Serving:
    """The engine of one host and the machinery that serves it."""

    def __init__(self, tools: ToolSet, *, allow_unhandled: bool, timeout: float | None,
                 workers: int | None, max_in_flight: int) -> None:
        if timeout is not None and not (isinstance(timeout, (int, float)) and timeout > 0):
            raise ValueError(f"timeout must be a positive number of seconds or None, not {timeout!r}")
        if workers is not None and workers < 1:
            raise ValueError(f"workers must be at least 1, not {workers!r}")
        if max_in_flight < 1:
            raise ValueError(f"max_in_flight must be at least 1, not {max_in_flight!r}")
        self.engine = tools.build_engine(allow_unhandled=allow_unhandled)
        tool_list = tools.tools
        self.entries = {(tool.server, tool.name): entry_for(tool, index, timeout)
                        for index, tool in enumerate(tool_list)}
        kinds = {entry.kind for entry in self.entries.values()}
        self.calls = Calls(self.engine, list(self.entries))
        self.has_async = ASYNC in kinds
        self.workers = workers or default_workers()
        self.pool: WorkerPool[tuple[Entry, ToolRequest]] = WorkerPool(
            self.workers if POOL in kinds else 0, self._worker)
        self.async_calls = AsyncCalls(self.calls)
        needs_timer = any(e.limit is not None for e in self.entries.values())
        self.deadlines = Deadlines(self.calls, self.async_calls.cancel_soon) if needs_timer else None
        self.receiver = Receiver(self.engine, self.calls, self.entries, unknown_entry(len(tool_list)),
                                 self.pool, self.deadlines, self.async_calls, max_in_flight)
        self.own_loop: LoopThread | None = None
        self._threads: list[threading.Thread] = []

    def start(self, loop: asyncio.AbstractEventLoop | None) -> None:
        """Attaches the bridge and starts the threads. `loop` runs the async
        tools; None: a loop of the host's own, on a thread, when it has any."""
        if loop is None and self.has_async:
            self.own_loop = LoopThread()
            loop = self.own_loop.loop
        self.async_calls.loop = loop
        self.engine.attach_call_bridge()
        self.pool.start(self._start_thread)
        if self.deadlines is not None:
            self._start_thread(self.deadlines.run, "zarnic-host-timer")
        self._start_thread(self.receiver.run, "zarnic-host-receiver")

    def _start_thread(self, target: Callable[[], None], name: str) -> threading.Thread:
        # Daemon threads: a sync tool that never returns must not keep the
        # process from exiting.
        thread = threading.Thread(target=target, name=name, daemon=True)
        thread.start()
        self._threads.append(thread)
        return thread

    def _worker(self) -> Callable[[tuple[Entry, ToolRequest]], None]:
        """What a worker thread runs for each call, counting in its own tally.
        Its context marks the thread as a worker of this host."""
        CALLER.set(Caller(self.calls, WORKER))
        call_sync = self.calls.call_sync
        tally = self.calls.tallies.new()
        return lambda item: call_sync(item[0], item[1], tally)

    def stats(self) -> HostStats:
        return self.calls.tallies.snapshot()

    def check_usable(self, executes: Executes) -> None:
        executes.check_process()
        if self.receiver.broken is not None:
            raise RuntimeError("the host's receiving thread failed") from self.receiver.broken

    # ------------------------------------------------------------ executes

    def caller(self, blocking: str) -> Caller | None:
        """The call of this host that an execute is made from, if any.
        Raises when the execute would block the thread that takes the calls
        it waits for; `blocking` names what blocks."""
        caller = CALLER.get(None)
        if caller is None or caller.calls is not self.calls:
            return None
        if caller.where == RECEIVER:
            raise RuntimeError(
                f"{blocking} blocks, and this inline tool runs on the host's receiving thread, which "
                "must go on taking its calls: register the tool without inline=True")
        return caller

    def check_not_on_own_loop(self) -> None:
        """A blocking execute on the loop of the host's own would keep that
        loop from serving the calls the execute waits for."""
        if self.own_loop is not None and threading.get_ident() == self.own_loop.ident:
            raise RuntimeError(
                "Host.execute blocks, and this async tool runs on the host's event loop, which must "
                "go on serving its calls: await asyncio.to_thread(host.execute, ...) instead, or serve "
                "the tools with an AsyncHost and await its execute")

    def execute(self, query: str, variables: str | None, caller: Caller | None) -> str:
        """Runs an execute on the calling thread. One made from inside a call
        of this host is nested: the call waits on it, so it leaves the cap
        on calls in flight, and a worker waiting on it is parked while
        another serves in its place."""
        if caller is None:
            return self.engine.execute(query, variables)
        calls = self.calls
        calls.nested_began()
        worker = caller.where == WORKER
        if worker:
            self.pool.park(caller)
        try:
            return self.engine.execute(query, variables)
        finally:
            if worker:
                self.pool.unpark(caller)
            calls.nested_ended()

    # ------------------------------------------------------------ shutdown

    def shutdown(self, executes: Executes, grace: float,
                 after_detach: Callable[[], None] | None = None) -> None:
        """The shutdown sequence of the module's opening comment; blocks for
        at most grace + DRAIN_S + 2 * JOIN_S + a few THREADS_S. For an
        `AsyncHost`, run it on a thread: its loop must go on serving."""
        try:
            executes.wait_none_awaited(grace)
        finally:
            receiver = self.receiver
            receiver.closing = True
            self.engine.detach_call_bridge()
            receiver.wake()
            try:
                if after_detach is not None:
                    after_detach()
                executes.wait_none_running(DRAIN_S)
                receiver.stopping = True
                receiver.ended.wait(JOIN_S)
            finally:
                self.calls.abandon_all()
                if self.deadlines is not None:
                    self.deadlines.stop()
                self.pool.stop()
                self.async_calls.wind_down(JOIN_S)
                if self.own_loop is not None:
                    self.own_loop.stop(THREADS_S)
                deadline = time.monotonic() + THREADS_S
                current = threading.current_thread()  # a tool of this host may be closing it
                for thread in self._threads:
                    if thread is not current:
                        thread.join(max(0.0, deadline - time.monotonic()))

