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
stall wakes one more worker, then two, four and so on while it lasts (up
to `size`); each check that sees progress halves that step again.

Progress is counted from the moment calls began to wait, so the first check
of a burst can already act on it: a burst of calls to a tool that waits
1 ms gets its next workers after that millisecond. Calls that come in
bursts (the fields of one execute) tend to stall alike, so a burst that
begins within `RAMP_MEMORY_S` of a stall wakes as many workers as that
stall's step at once. A burst later than that starts from one worker, so a
false alarm (a worker the system did not schedule in time looks stuck too,
as does one whose tool computes for a while) stays cheap, and tools that
never stall never wake more than the one.

A worker whose tool waits in an execute on its own host is parked: it no
longer counts against `size`, so another worker serves the calls that
execute waits for, however deep or wide the nesting goes. Threads start
when they are first woken, so there are never more than `size` plus the
parked ones, and a thread beyond that count ends when it runs out of work.
"""
from __future__ import annotations

import collections
import sys
import threading
import time
from collections.abc import Callable, Hashable
from typing import Generic, TypeVar

Item = TypeVar("Item")

IDLE_CHECK_MS = 1  # the receiving thread's wait while calls wait for a worker
BUSY_CHECK_S = max(0.01, 2 * sys.getswitchinterval())
RAMP_MEMORY_S = 4 * BUSY_CHECK_S  # how long a stall's step outlasts it


class WorkerPool(Generic[Item]):
    """Up to `size` threads at work (plus parked ones), each running the
    function that `work()` made for it on the items added."""

    def __init__(self, size: int, work: Callable[[], Callable[[Item], None]]) -> None:
        self.pending: collections.deque[Item] = collections.deque()
        self.awake = 0  # workers neither asleep nor parked; changed under _wake_lock
        self.taken = 0  # items taken by workers, ever: a hint of progress only
        self._size = size
        self._make_work = work
        self._wake_lock = threading.Condition(threading.Lock())
        self._threads = 0  # started and not ended
        self._sleeping = 0  # waiting for a wake-up
        self._parked: dict[Hashable, int] = {}  # parker -> how many of its waits are on
        self._start_thread: Callable[[Callable[[], None], str], object] | None = None
        self._started = 0
        self._stopping = False
        self._last_taken = 0  # `taken` when progress was last measured from
        self._last_check = 0.0  # and when
        self._ramp = 1  # workers the next stall wakes
        self._last_stall = -RAMP_MEMORY_S  # when a check last saw a stall

    def start(self, start_thread: Callable[[Callable[[], None], str], object]) -> None:
        """Makes the pool ready; `start_thread(target, name)` starts a thread
        when one is first needed."""
        self._start_thread = start_thread

    def add(self, item: Item) -> None:
        """Queues an item (from the receiving thread)."""
        pending = self.pending
        if not pending:
            # Items begin to wait: the workers' progress counts from here.
            # (A worker taking the last item as this looks can hide the
            # start; progress then counts from the last check, and a
            # wake-up comes one check later at most.)
            self._last_taken = self.taken
            self._last_check = now = time.monotonic()
            if now <= self._last_stall + RAMP_MEMORY_S:
                # Soon after a stall: this burst is likely to stall alike.
                pending.append(item)
                self._wake(self._ramp)
                return
            self._ramp = 1
        pending.append(item)
        if self.awake <= 0:
            self._wake(1)

    def can_wake(self) -> bool:
        """Whether a worker could be woken."""
        return self.awake < self._size

    def check(self, idle: bool) -> None:
        """From the receiving thread while items wait: wakes more workers when
        the awake ones took fewer items since the last check (or since items
        began to wait) than are waiting: the step, one at a burst's first
        stall unless another stalled just before, then twice as many at each
        check after, up to the size. A check that sees progress halves the
        step. `idle`: the receiving thread has just waited for requests (so
        the workers had the interpreter); otherwise the check is made at
        most every BUSY_CHECK_S."""
        now = time.monotonic()
        if not idle and now < self._last_check + BUSY_CHECK_S:
            return
        taken = self.taken
        if taken - self._last_taken < len(self.pending):
            self._wake(self._ramp)
            self._ramp = min(2 * self._ramp, self._size)
            self._last_stall = now
        else:
            self._ramp = max(1, self._ramp // 2)
        self._last_taken = taken
        self._last_check = now

    def park(self, parker: Hashable) -> None:
        """A worker (`parker` stands for it) begins to wait in a nested
        execute: another may be woken in its place. A parker's waits nest;
        it counts once."""
        with self._wake_lock:
            waits = self._parked.get(parker, 0)
            self._parked[parker] = waits + 1
            if waits:
                return
            self.awake -= 1
        if self.pending:
            self._wake(1)

    def unpark(self, parker: Hashable) -> None:
        with self._wake_lock:
            waits = self._parked.pop(parker)
            if waits > 1:
                self._parked[parker] = waits - 1
                return
            self.awake += 1  # back in its tool; over `size` until it or another sleeps

    def _wake(self, count: int) -> None:
        with self._wake_lock:
            count = min(count, self._size - self.awake)
            if count <= 0 or self._stopping or self._start_thread is None:
                return
            self.awake += count
            woken = min(count, self._sleeping)
            if woken:
                self._sleeping -= woken
                self._wake_lock.notify(woken)
            new = count - woken
            self._threads += new
            first = self._started
            self._started += new
        for n in range(first, first + new):
            try:
                self._start_thread(self._run, f"zarnic-host-worker-{n}")
            except RuntimeError:  # no more threads: the workers there are serve on
                with self._wake_lock:
                    self._threads -= 1
                    self.awake -= 1

    def stop(self) -> None:
        """Lets every worker end once nothing is queued (a worker inside a
        tool ends when the tool returns)."""
        with self._wake_lock:
            self._stopping = True
            self.awake += self._sleeping
            self._sleeping = 0
            self._wake_lock.notify_all()

    def _run(self) -> None:
        work = self._make_work()
        pending = self.pending
        wake_lock = self._wake_lock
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
                    if self._stopping or self._threads > self._size + len(self._parked):
                        self._threads -= 1
                        return
                    self._sleeping += 1
                    wake_lock.wait()  # whoever wakes it counts it awake again
                continue
            self.taken += 1
            work(item)
