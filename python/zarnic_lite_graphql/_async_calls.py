"""Calls of async tools: handed from the receiving thread to an event loop in
batches and run there as eager tasks. A call past its limit is answered at
its limit by the deadline thread (even while a tool blocks the loop), and
its task then cancelled on the loop; whatever the tool does after that
(returning a value after all, cleaning up at length) is discarded. A tool
that raises, even SystemExit or KeyboardInterrupt, fails its call, and the
loop serves on.

Also here: the event loop of a thread host's own, on a thread."""
from __future__ import annotations

import asyncio
import concurrent.futures
import functools
import threading
from collections.abc import Callable
from typing import Any, TypeVar

from ._calls import CALLER, LOOP, Caller, Calls, Entry
from ._executes import ExecuteThreads
from ._stats import Tally
from ._tools import ToolRequest

Batch = list[tuple[Entry, ToolRequest]]
T = TypeVar("T")


class AsyncCalls:
    def __init__(self, calls: Calls) -> None:
        self._calls = calls
        self.loop: asyncio.AbstractEventLoop | None = None
        self._tasks: set[asyncio.Task[None]] = set()
        self._limited: dict[str, asyncio.Task[None]] = {}  # running calls with a limit
        self._caller = Caller(calls, LOOP)

    def hand(self, batch: Batch, tally: Tally) -> None:
        """From the receiving thread: starts the batch's calls on the loop."""
        loop = self.loop
        try:
            if loop is None:
                raise RuntimeError("no event loop runs this host's async tools")
            loop.call_soon_threadsafe(self._start, batch)
        except RuntimeError as error:  # the loop was closed under the host
            in_flight = self._calls.in_flight
            for entry, request in batch:
                if in_flight.pop(request["request_id"], None) is not None:
                    self._calls.fail(entry, request["request_id"],
                                     f"tool {entry.server}.{entry.name} was not run: {error}", tally)

    def _start(self, batch: Batch) -> None:
        """On the loop: starts each call as an eager task, so a tool that
        finishes without waiting is answered here and now."""
        loop = self.loop
        tasks = self._tasks
        in_flight = self._calls.in_flight
        run = self._run
        tally = self._calls.tallies.mine()
        # This runs in a context of its own (a copy made for the callback),
        # and each task in a copy of it: `CALLER` tells an execute made by a
        # tool that it is nested in one of our calls.
        CALLER.set(self._caller)
        for entry, request in batch:
            request_id = request["request_id"]
            if request_id not in in_flight:
                continue  # past its limit already
            task = asyncio.Task(run(entry, request, tally), loop=loop, eager_start=True)
            if not task.done():
                tasks.add(task)
                task.add_done_callback(tasks.discard)
                if entry.limit is not None:
                    self._limited[request_id] = task

    def cancel_soon(self, request_id: str) -> None:
        """From the deadline thread, once it has answered the call: cancels
        the call's task on the loop."""
        loop = self.loop
        try:
            if loop is not None:
                loop.call_soon_threadsafe(self._cancel, request_id)
        except RuntimeError:  # the loop was closed: nothing runs there any more
            pass

    def _cancel(self, request_id: str) -> None:
        task = self._limited.pop(request_id, None)
        if task is not None:
            task.cancel()

    async def _run(self, entry: Entry, request: ToolRequest, tally: Tally) -> None:
        request_id = request["request_id"]
        in_flight = self._calls.in_flight
        handler = entry.handler
        try:
            call = handler(request) if entry.pass_request else handler(**request["arguments"])
            if entry.limit is None:
                result = await call
            else:
                try:
                    result = await call
                finally:
                    self._limited.pop(request_id, None)
        except asyncio.CancelledError as error:
            # Cancelled at its limit or by the host's shutdown (which have
            # answered the call already), or by the tool itself.
            if in_flight.pop(request_id, None) is not None:
                self._calls.fail_raised(entry, request_id, error, tally)
            raise
        except BaseException as error:
            # Even SystemExit and KeyboardInterrupt: raised by one tool, they
            # must not end the loop that serves every other call.
            if in_flight.pop(request_id, None) is not None:
                self._calls.fail_raised(entry, request_id, error, tally)
            return
        if in_flight.pop(request_id, None) is not None:
            self._calls.answer(entry, request_id, result, tally)

    def wind_down(self, bound: float) -> None:
        """Cancels the tools still running and, from a thread other than the
        loop's, waits (at most `bound` seconds) for them to unwind."""
        loop = self.loop
        if loop is None or loop.is_closed():
            return
        if _running_loop() is loop:  # a tool of this loop closes the host: nothing can wait here
            for task in list(self._tasks):
                task.cancel()
            return

        async def cancel_and_wait() -> None:
            tasks = list(self._tasks)
            for task in tasks:
                task.cancel()
            if tasks:
                await asyncio.wait(tasks, timeout=bound)

        try:
            done = asyncio.run_coroutine_threadsafe(cancel_and_wait(), loop)
        except RuntimeError:  # closed meanwhile
            return
        try:
            done.result(bound + 0.5)
        except concurrent.futures.TimeoutError:
            # A tool blocks the loop itself: leave it, and the loop, behind.
            done.cancel()
        except concurrent.futures.CancelledError:
            pass


def _running_loop() -> asyncio.AbstractEventLoop | None:
    try:
        return asyncio.get_running_loop()
    except RuntimeError:
        return None


class LoopThread:
    """The event loop that runs a thread host's async tools."""

    def __init__(self) -> None:
        self.loop = asyncio.new_event_loop()
        self.loop.set_default_executor(_UncappedExecutor())
        self._thread = threading.Thread(target=self._run, name="zarnic-host-loop", daemon=True)
        self._thread.start()

    @property
    def ident(self) -> int | None:
        return self._thread.ident

    def _run(self) -> None:
        asyncio.set_event_loop(self.loop)
        self.loop.run_forever()

    def stop(self, bound: float) -> None:
        """Stops the loop and waits (at most `bound` seconds) for its thread;
        closes the loop once the thread has ended."""
        try:
            self.loop.call_soon_threadsafe(self.loop.stop)
        except RuntimeError:  # closed already
            return
        if threading.current_thread() is self._thread:
            return  # a tool of the loop closes the host: the loop stops once it returns
        self._thread.join(bound)
        if not self._thread.is_alive():
            self.loop.close()


class _UncappedExecutor(concurrent.futures.ThreadPoolExecutor):
    """The default executor of a thread host's own loop: a thread for each
    piece of work waiting at once (reused, and ended after a while idle).
    Tools of that loop that wait on the host through `asyncio.to_thread`
    then nest at any depth, where a capped pool would run out of threads."""

    def __init__(self) -> None:
        super().__init__(max_workers=1)  # its own threads are never started
        self._uncapped = ExecuteThreads(1, "zarnic-host-loop-executor")

    def submit(self, fn: Callable[..., T], /, *args: Any, **kwargs: Any) -> concurrent.futures.Future[T]:
        future: concurrent.futures.Future[T] = self._uncapped.submit(
            functools.partial(fn, *args, **kwargs), counted=False).future
        return future

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        self._uncapped.close()
        super().shutdown(wait, cancel_futures=cancel_futures)
