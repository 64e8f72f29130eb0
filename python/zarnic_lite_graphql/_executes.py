"""The executes made through a host: its state and how many of its executes
are awaited and running (the events its shutdown waits for), the threads
that run an `AsyncHost`'s executes, and the check that a host is used by the
process that started it."""
from __future__ import annotations

import collections
import concurrent.futures
import enum
import os
import queue
import threading
from collections.abc import Callable
from typing import Any

IDLE_S = 10.0  # an execute thread with nothing to run for this long ends

_forks = 0


def _forked() -> None:
    global _forks
    _forks += 1


os.register_at_fork(after_in_child=_forked)


def fork_generation() -> int:
    """How many forks lie between the first process and this one."""
    return _forks


class HostState(enum.StrEnum):
    """Where a host is in its life; each state only ever moves down this list.
    Its text is what errors show ("the host is closed, not serving")."""

    NEW = "new"
    STARTING = "starting"  # an McpHost starting its servers; a tool host starts at once
    SERVING = "serving"
    CLOSING = "closing"
    CLOSED = "closed"


class Executes:
    """A host's state (`HostState`) and counts of
    its executes: `awaited`, those whose callers wait for them, and
    `running`, those in the engine. (They differ only for executes whose
    await was cancelled.) A condition wakes the shutdown when either falls
    to zero."""

    def __init__(self) -> None:
        self.state = HostState.NEW
        self.awaited = 0
        self.running = 0
        self.generation = fork_generation()
        self.pid = os.getpid()
        self._changed = threading.Condition(threading.Lock())
        self._watched = False  # the shutdown waits on `_changed`

    def open(self) -> None:
        with self._changed:
            if self.state is not HostState.NEW:
                raise RuntimeError("a host serves once; build a new one")
            self.state = HostState.SERVING
            self.generation = fork_generation()
            self.pid = os.getpid()

    def check_process(self) -> None:
        """Raises in a child process that inherited the host: the host's
        threads do not exist there, so an execute would wait for ever.
        Called before any lock is taken, since a lock may have been held by
        one of those threads at the fork."""
        if self.generation != fork_generation():
            raise RuntimeError(
                f"this host serves process {self.pid}, which started it; a child process cannot use "
                "it: build and start a new host in the child")

    def begin(self, *, awaited: bool = True, running: bool = True) -> None:
        """An execute begins: raises unless the host serves."""
        with self._changed:
            if self.state is not HostState.SERVING:
                raise RuntimeError(f"the host is {self.state}, not serving")
            self.awaited += awaited
            self.running += running

    def begin_running(self) -> None:
        with self._changed:
            self.running += 1

    def end(self, *, awaited: bool = True, running: bool = True) -> None:
        with self._changed:
            self.awaited -= awaited
            self.running -= running
            if self._watched and not (self.awaited and self.running):
                self._changed.notify_all()

    def close(self) -> bool:
        """Whether the caller is the one to shut the host down: true once,
        for a host that serves in this process. In a child process that
        inherited the host nothing of it runs, so there is nothing to shut
        down (and its lock may have been held at the fork)."""
        if self.generation != fork_generation():
            self.state = HostState.CLOSED
            return False
        with self._changed:
            if self.state in (HostState.CLOSING, HostState.CLOSED):
                return False
            if self.state is HostState.NEW:
                self.state = HostState.CLOSED
                return False
            self.state = HostState.CLOSING
            return True

    def closed(self) -> None:
        with self._changed:
            self.state = HostState.CLOSED

    def wait_none_awaited(self, bound: float) -> bool:
        with self._changed:
            self._watched = True
            return self._changed.wait_for(lambda: not self.awaited, timeout=max(0.0, bound))

    def wait_none_running(self, bound: float) -> bool:
        with self._changed:
            self._watched = True
            return self._changed.wait_for(lambda: not self.running, timeout=max(0.0, bound))


class Job:
    __slots__ = ("future", "run", "counted")

    def __init__(self, run: Callable[[], Any], counted: bool) -> None:
        self.future: concurrent.futures.Future[Any] = concurrent.futures.Future()
        self.run = run
        self.counted = counted


class ExecuteThreads:
    """Threads for blocking work: an `AsyncHost`'s executes (the engine's
    execute blocks), and what the tools of a thread host's own loop hand to
    its executor. At most `limit` counted jobs run at once; more wait for
    one of them to end. An `AsyncHost` counts the executes awaited from
    outside its tools. Two kinds of execute never count, since either could
    keep every other one from starting: those made from inside the host's
    own calls (their callers wait on them), and those whose await was
    cancelled (they run on until their calls end). Threads start as needed
    and end after IDLE_S without work."""

    def __init__(self, limit: int, name: str) -> None:
        self._limit = limit
        self._name = name
        self._lock = threading.Lock()
        self._counted = 0
        self._waiting: collections.deque[Job] = collections.deque()  # counted, over the limit
        # Jobs for the next free thread, and threads that wait for one
        # unclaimed (a job put for a thread claims one, or starts one). A
        # queue of C hands a job over faster than a condition of Python.
        self._jobs: queue.SimpleQueue[Job | None] = queue.SimpleQueue()
        self._idle = 0
        self._started = 0
        self._closed = False

    def submit(self, run: Callable[[], Any], *, counted: bool) -> Job:
        job = Job(run, counted)
        with self._lock:
            if counted and self._counted >= self._limit:
                self._waiting.append(job)
                return job
            start = self._dispatch(job)
        if start:
            self._start_thread()
        return job

    def release(self, job: Job) -> None:
        """The await of `job` was cancelled: a job still waiting never
        starts, and a running one no longer counts."""
        job.future.cancel()
        with self._lock:
            if not job.counted:
                return
            job.counted = False
            try:
                self._waiting.remove(job)
                return  # never dispatched, so never counted in
            except ValueError:
                pass
            self._counted -= 1
            starts = self._admit()
        for _ in range(starts):
            self._start_thread()

    def close(self) -> None:
        """At shutdown, after the detach: every job waiting for a thread
        starts now, whatever the limit (the detached engine ends it at
        once, so its caller gets its document); threads end once idle."""
        with self._lock:
            self._closed = True
            self._limit = len(self._waiting) + self._counted
            starts = self._admit()
            for _ in range(self._idle):
                self._jobs.put(None)  # one for each idle thread: end
            self._idle = 0
        for _ in range(starts):
            self._start_thread()

    def _dispatch(self, job: Job) -> bool:
        """Under the lock: hands `job` to a thread; true when a new one must
        be started for it."""
        if job.counted:
            self._counted += 1
        self._jobs.put(job)
        if self._idle > 0:
            self._idle -= 1
            return False
        return True

    def _admit(self) -> int:
        """Under the lock: dispatches waiting jobs while there is room;
        returns how many threads to start."""
        starts = 0
        while self._waiting and self._counted < self._limit:
            job = self._waiting.popleft()
            if job.future.cancelled():
                job.counted = False
                continue
            starts += self._dispatch(job)
        return starts

    def _start_thread(self) -> None:
        with self._lock:
            self._started += 1
            name = f"{self._name}-{self._started}"
        try:
            threading.Thread(target=self._serve, name=name, daemon=True).start()
        except RuntimeError:  # no more threads: the job goes to the next thread that is free
            with self._lock:
                self._idle -= 1  # (the claim it stood for is taken back)

    def _serve(self) -> None:
        jobs, lock = self._jobs, self._lock
        while True:
            try:
                job = jobs.get(timeout=IDLE_S)
            except queue.Empty:
                with lock:
                    if self._idle > 0:  # an idle thread is unclaimed: this one may go
                        self._idle -= 1
                        return
                    if self._closed:
                        return
                continue  # every idle thread is claimed: a job is on its way
            if job is None:
                return
            future = job.future
            if not future.set_running_or_notify_cancel():
                outcome: tuple[bool, Any] | None = None  # its await was cancelled before it started
            else:
                try:
                    outcome = (True, job.run())
                except BaseException as error:
                    outcome = (False, error)
            starts = 0
            with lock:
                if job.counted:
                    job.counted = False
                    self._counted -= 1
                    starts = self._admit()
                closed = self._closed
                if not closed:
                    # Idle before the caller hears of the result, so that its
                    # next job finds this thread rather than starting one.
                    self._idle += 1
            for _ in range(starts):
                self._start_thread()
            if outcome is not None:
                if outcome[0]:
                    future.set_result(outcome[1])
                else:
                    future.set_exception(outcome[1])
            if closed:
                return
