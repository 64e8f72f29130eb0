"""The worker threads that run a host's sync tools.

Waking a thread per call is what makes a thread pool slow on Python: every
woken thread then queues for the interpreter lock, and trivial tools spend
more time in those hand-offs than in the tool. So calls wait in one queue,
one worker is woken when calls arrive and none is awake, and the awake
workers take call after call. More workers are woken only when the work
stalls: calls wait and the awake workers take them more slowly than they
come, which means that they are stuck in tools that block (I/O, sleeps,
locks). The receiving thread checks for that after each millisecond in
which it waited for requests, and every `BUSY_CHECK_S` while requests keep
coming (longer than the interpreter's switch interval, so that a worker
kept from the lock by the receiving thread does not count as stuck). A
stall wakes one more worker, then two, four and so on while it lasts.
"""
from __future__ import annotations

import collections
import sys
import threading
import time
from collections.abc import Callable
from typing import Generic, TypeVar

Item = TypeVar("Item")

IDLE_CHECK_MS = 1  # the receiving thread's wait while calls wait for a worker
BUSY_CHECK_S = max(0.01, 2 * sys.getswitchinterval())


class WorkerPool(Generic[Item]):
    """`size` threads, each running the function that `work()` made for it
    on the items added."""

    def __init__(self, size: int, work: Callable[[], Callable[[Item], None]]) -> None:
        self.pending: collections.deque[Item] = collections.deque()
        self.awake = 0  # workers not waiting for a wake-up; changed under _wake
        self.taken = 0  # items taken by workers, ever: a hint of progress only
        self._size = size
        self._make_work = work
        self._wake_lock = threading.Condition(threading.Lock())
        self._stopping = False
        self._last_taken = 0
        self._last_check = 0.0
        self._ramp = 1

    def start(self, start_thread: Callable[[Callable[[], None], str], object]) -> None:
        for n in range(self._size):
            start_thread(self._run, f"zarnic-host-worker-{n}")

    def add(self, item: Item) -> None:
        """Queues an item (from the receiving thread)."""
        self.pending.append(item)
        if not self.awake:
            self._wake(1)

    def can_wake(self) -> bool:
        """Whether a worker sleeps that could be woken."""
        return self.awake < self._size

    def check(self, idle: bool) -> None:
        """From the receiving thread while items wait: wakes more workers when
        the awake ones took fewer items since the last check than are
        waiting, one more at the first such check, then twice as many at each
        check after. `idle`: the receiving thread has just waited for
        requests (so the workers had the interpreter); otherwise the check is
        made at most every BUSY_CHECK_S."""
        now = time.monotonic()
        if not idle and now < self._last_check + BUSY_CHECK_S:
            return
        taken = self.taken
        if now - self._last_check > 4 * BUSY_CHECK_S:
            # A new stall, or none: take the count to compare the next check
            # with. (A worker the system did not schedule in time looks
            # stuck too; starting small keeps such a false alarm cheap.)
            self._ramp = 1
        elif taken - self._last_taken < len(self.pending):
            self._wake(self._ramp)
            self._ramp *= 2
        self._last_taken = taken
        self._last_check = now

    def _wake(self, count: int) -> None:
        with self._wake_lock:
            count = min(count, self._size - self.awake)
            if count > 0:
                self.awake += count
                self._wake_lock.notify(count)

    def stop(self) -> None:
        """Lets every worker end once nothing is queued (a worker inside a
        tool ends when the tool returns)."""
        with self._wake_lock:
            self._stopping = True
            self.awake = self._size
            self._wake_lock.notify_all()

    def _run(self) -> None:
        work = self._make_work()
        pending = self.pending
        wake_lock = self._wake_lock
        with wake_lock:
            self.awake += 1  # counted awake until it first waits
        while True:
            try:
                item = pending.popleft()
            except IndexError:
                with wake_lock:
                    # Counted asleep before it looks again: an item added
                    # meanwhile is either seen here or its adder sees no
                    # worker awake and wakes one.
                    self.awake -= 1
                    if pending:
                        self.awake += 1
                        continue
                    if self._stopping:
                        return
                    wake_lock.wait()  # whoever wakes it counts it awake again
                continue
            self.taken += 1
            work(item)
