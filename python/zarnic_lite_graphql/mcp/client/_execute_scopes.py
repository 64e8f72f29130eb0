"""Which tool calls an execute is waiting for, so that cancelling the
execute cancels them.

The engine does not say which execute a tool call comes from, and a run
cannot be stopped from outside: it ends when each of its calls is
answered. So the host tells the calls apart by what it can see:

- a call can only come from an execute whose run was going on when the
  call arrived: those runs are the call's candidates;
- a run that has returned had every one of its calls answered, so it is
  no longer a candidate for any call still in flight.

Cancelling an execute cancels each call in flight whose remaining
candidates are all cancelled, at once or as soon as the other candidates
return. A call that arrives when all its candidates are cancelled is
cancelled as it starts. The cancelled calls fail (and the session withdraws
their requests from the servers), the run ends, and only then does the
cancelled execute raise `CancelledError`.

    scopes = ExecuteScopes()
    handler = scopes.wrap(handler)                  # every tool handler
    text = await scopes.execute(lambda: host.execute(query))

Everything here runs on one event loop.
"""
from __future__ import annotations

import asyncio
import itertools
import logging
from collections.abc import Awaitable, Callable
from typing import Any, TypeVar

T = TypeVar("T")

logger = logging.getLogger("zarnic_lite_graphql.mcp")

# How long a cancelled execute waits for its run to end once its calls are
# cancelled: they fail as soon as their tasks see the cancellation, so this
# bounds only a tool that ignores it.
RUN_END_S = 5.0


class ExecuteScopes:
    """The executes of one host and the tool calls in flight."""

    def __init__(self) -> None:
        self._numbers = itertools.count()
        self._running: set[int] = set()    # executes whose runs have not returned
        self._cancelled: set[int] = set()  # ... of which these were cancelled
        self._calls: dict[asyncio.Task[Any], set[int]] = {}  # call -> its candidates

    async def execute(self, run: Callable[[], Awaitable[T]]) -> T:
        """Awaits `run()` (one execute). When the caller is cancelled,
        cancels the calls that can only be this execute's, waits (bounded)
        for the run to end and raises `CancelledError`."""
        number = next(self._numbers)
        self._running.add(number)
        task = asyncio.ensure_future(run())
        try:
            return await asyncio.shield(task)
        except asyncio.CancelledError:
            if not task.done():
                self._cancelled.add(number)
                self._cancel_orphans()
                await asyncio.wait([task], timeout=RUN_END_S)
                if not task.done():
                    logger.warning("a cancelled execute still waits for its tool calls")
            raise
        finally:
            # The run's own result or failure is nobody's once its caller
            # has gone.
            def finish(done: asyncio.Future[T]) -> None:
                _consume(done)
                self._ended(number)

            if task.done():
                finish(task)
            else:
                task.add_done_callback(finish)

    def wrap(self, handler: Callable[[Any], Awaitable[T]]) -> Callable[[Any], Awaitable[T]]:
        """The handler, run as a call that cancelling its execute reaches."""
        async def call(request: Any) -> T:
            return await self.call(handler(request))
        return call

    async def call(self, work: Awaitable[T]) -> T:
        """Runs one tool call's work in the current task."""
        task = asyncio.current_task()
        if task is None:
            return await work
        candidates = set(self._running)
        if candidates and candidates <= self._cancelled:
            if asyncio.iscoroutine(work):
                work.close()
            raise asyncio.CancelledError("its execute was cancelled")
        self._calls[task] = candidates
        try:
            return await work
        finally:
            del self._calls[task]

    def _ended(self, number: int) -> None:
        self._running.discard(number)
        self._cancelled.discard(number)
        for candidates in self._calls.values():
            candidates.discard(number)
        if self._cancelled:
            self._cancel_orphans()

    def _cancel_orphans(self) -> None:
        cancelled = self._cancelled
        for task, candidates in self._calls.items():
            if candidates and candidates <= cancelled and not task.done():
                task.cancel("its execute was cancelled")


def _consume(task: asyncio.Future[Any]) -> None:
    if not task.cancelled():
        task.exception()
