"""How the commands stop on a signal: SIGINT (a terminal's Ctrl-C), SIGTERM
(what `timeout`, CI runners and supervisors send) and SIGHUP (the terminal
went away) cancel the step that runs, once; its shutdown of the servers then
runs to its end, whatever arrives meanwhile (the shutdown is bounded).
"""
from __future__ import annotations

import asyncio
import logging
import signal
from collections.abc import Coroutine
from typing import Any, TypeVar

T = TypeVar("T")

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

logger = logging.getLogger("zarnic_lite_graphql.mcp")


class Stopper:
    """Installs the loop's handlers of the stop signals (call it on the
    loop); `step` runs work as the task the first signal cancels."""

    def __init__(self) -> None:
        self.received: signal.Signals | None = None
        self.stopped = False
        self._current: asyncio.Task[Any] | None = None
        loop = asyncio.get_running_loop()
        for signum in STOP_SIGNALS:
            loop.add_signal_handler(signum, self.stop, signum)

    def stop(self, signum: int | None = None) -> None:
        """Cancels the running step: on a signal, or (None) when the
        command's input ended."""
        if self.stopped:
            if signum is not None:
                logger.info("%s: the shutdown is under way", signal.Signals(signum).name)
            return
        self.stopped = True
        self.received = None if signum is None else signal.Signals(signum)
        if self._current is not None:
            self._current.cancel()

    async def step(self, work: Coroutine[Any, Any, T]) -> T:
        """Runs `work` as the task that a stop cancels; raises CancelledError
        when it was stopped (also when the stop came first)."""
        task = asyncio.ensure_future(work)
        if self.stopped:
            task.cancel()
        self._current = task
        try:
            return await task
        finally:
            self._current = None

    @property
    def exit_status(self) -> int:
        """The shell's status for a stop by signal: 128 + its number."""
        return 0 if self.received is None else 128 + int(self.received)
