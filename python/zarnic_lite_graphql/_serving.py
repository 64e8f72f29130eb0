"""What both hosts share: the receiving thread, the worker threads for sync
tools, async tools on an event loop, time limits, answers and shutdown.

The life of one call: the receiving thread takes its request, decodes it,
finds the tool and records the call in `in_flight` (request id -> tool).
Sync tools go to a worker thread (or run on the receiving thread when
marked inline), async tools to the event loop in batches. Whoever finishes
the call first removes it from `in_flight` and answers it: the tool when it
returns or raises, the timer when its limit passes, the shutdown when the
host stops. `dict.pop` is atomic, so exactly one of them answers.
"""
from __future__ import annotations

import asyncio
import heapq
import json
import json.scanner
import logging
import os
import threading
import time
from collections.abc import Callable
from typing import Any

from ._stats import HostStats, Tallies, Tally
from ._tools import ToolRequest, ToolSet, effective_timeout
from ._workers import IDLE_CHECK_MS, WorkerPool

logger = logging.getLogger("zarnic_lite_graphql")

POOL, INLINE, ASYNC, UNHANDLED = range(4)
POLL_MS = 50            # a receive's wait while the host serves
CLOSING_POLL_MS = 5     # ... and while it shuts down
ASYNC_BATCH = 512       # async calls handed to the loop at once, at most
QUIET_S = 0.02          # shutdown: no request for this long means drained
DRAIN_S = 5.0           # shutdown: the longest wait for executes to end after the detach
JOIN_S = 1.0            # shutdown: the longest wait for a thread of ours to end


def _make_encoder() -> Callable[[object], str]:
    """A JSON writer for results: compact, UTF-8 text as it is, no NaN.
    Made once: `json.dumps` builds its C writer anew on every call, which
    costs more than writing a small result. Without the check for circular
    references (a cycle ends in RecursionError instead), it keeps no state,
    so every thread may share it."""
    encoder = json.JSONEncoder(ensure_ascii=False, allow_nan=False, separators=(",", ":"))
    make = getattr(json.encoder, "c_make_encoder", None)
    if make is None:  # no C accelerator: the plain writer
        return encoder.encode
    write = make(None, encoder.default, json.encoder.encode_basestring, None, ":", ",", False, False,
                 False)
    join = "".join
    return lambda value: join(write(value, 0))


encode_result = _make_encoder()


def make_request_reader() -> Callable[[str], ToolRequest]:
    """A reader of request texts for one thread. The engine writes each
    request as one compact JSON object, so the C scanner reads it directly,
    without `json.loads`'s checks for surrounding white space (which cost
    more than the reading)."""
    make = getattr(json.scanner, "c_make_scanner", None)
    if make is None:
        return json.loads
    scan = make(json.JSONDecoder())
    return lambda text: scan(text, 0)[0]


def _no_handler(*arguments: object, **keywords: object) -> None:
    raise AssertionError("a call of a tool without a handler is failed, never run")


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


class Entry:
    """A tool as the receiving thread dispatches it."""

    __slots__ = ("index", "server", "name", "handler", "kind", "pass_request", "limit")

    def __init__(self, index: int, server: str, name: str, handler: Callable[..., Any],
                 kind: int, pass_request: bool, limit: float | None) -> None:
        self.index = index
        self.server = server
        self.name = name
        self.handler = handler
        self.kind = kind
        self.pass_request = pass_request
        self.limit = limit


def error_message(error: BaseException) -> str:
    try:
        return str(error)
    except Exception:
        return "<exception str() failed>"


def error_text(error: BaseException) -> str:
    """"ExceptionType: message", as a traceback's last line shows it."""
    message = error_message(error)
    name = type(error).__name__
    return f"{name}: {message}" if message else name


def encodable(message: str) -> str:
    """The message with every character that UTF-8 cannot carry (a lone
    surrogate) written as its escape."""
    return message.encode("utf-8", "backslashreplace").decode("utf-8")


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
        self.entries: dict[tuple[str, str], Entry] = {}
        for index, tool in enumerate(tool_list):
            if tool.handler is None:
                kind = UNHANDLED
            elif tool.is_async:
                kind = ASYNC
            else:
                kind = INLINE if tool.inline else POOL
            self.entries[(tool.server, tool.name)] = Entry(
                index, tool.server, tool.name, tool.call or _no_handler, kind, tool.pass_request,
                effective_timeout(tool, timeout))
        self.unknown = Entry(len(tool_list), "", "", _no_handler, UNHANDLED, False, None)
        self.tallies = Tallies([(tool.server, tool.name) for tool in tool_list])
        self.in_flight: dict[str, Entry] = {}
        self.max_in_flight = max_in_flight
        self.has_async = any(e.kind == ASYNC for e in self.entries.values())
        self.workers = workers or default_workers()
        needs_timer = any(e.limit is not None and e.kind in (POOL, INLINE)
                          for e in self.entries.values())
        self.deadlines = Deadlines(self) if needs_timer else None
        self.loop: asyncio.AbstractEventLoop | None = None
        self.closing = False    # set first at shutdown: every request taken is refused
        self.stopping = False   # then: the receiving thread ends once nothing arrives
        self.broken: BaseException | None = None
        self.last_refused = 0.0
        has_pool = any(e.kind == POOL for e in self.entries.values())
        self.pool: WorkerPool[tuple[Entry, ToolRequest]] = WorkerPool(
            self.workers if has_pool else 0, self._worker)
        self._room = threading.Event()
        self._room_wanted = False
        self._tasks: set[asyncio.Task[None]] = set()
        self._threads: list[threading.Thread] = []
        self._receiver: threading.Thread | None = None
        self._respond = self.engine.respond_tool_call
        self._fail_call = self.engine.fail_tool_call

    # ------------------------------------------------------------ lifecycle

    def start(self, loop: asyncio.AbstractEventLoop | None) -> None:
        """Attaches the bridge and starts the threads. `loop` runs the async
        tools (None when there are none)."""
        self.loop = loop
        self.engine.attach_call_bridge()
        self.pool.start(self._start_thread)
        if self.deadlines is not None:
            self._start_thread(self.deadlines.run, "zarnic-host-timer")
        self._receiver = self._start_thread(self._receive, "zarnic-host-receiver")

    def _start_thread(self, target: Callable[[], None], name: str) -> threading.Thread:
        # Daemon threads: a sync tool that never returns must not keep the
        # process from exiting.
        thread = threading.Thread(target=target, name=name, daemon=True)
        thread.start()
        self._threads.append(thread)
        return thread

    def begin_closing(self) -> None:
        """Fails every waiting call and refuses every request taken from now
        on, so that no execute is left waiting."""
        self.closing = True
        self.last_refused = time.monotonic()
        self._room.set()
        self.engine.detach_call_bridge()

    def drained(self) -> bool:
        """Whether the receiving thread has refused nothing for a while."""
        return time.monotonic() - self.last_refused >= QUIET_S

    def stop_receiving(self) -> None:
        self.stopping = True

    def receiver_alive(self) -> bool:
        return self._receiver is not None and self._receiver.is_alive()

    def finish(self) -> None:
        """The last step of a shutdown, once the receiving thread has ended
        (or was given up on): gives up the calls still running and stops the
        worker and timer threads without waiting for tools that do not
        return. Nothing waits on the bridge any more: the detach of
        `begin_closing` failed every registered call, and the engine ends at
        once any call that registers after it."""
        self.stopping = True
        self.closing = True
        tally = self.tallies.mine()
        abandoned = 0
        for request_id in list(self.in_flight):
            entry = self.in_flight.pop(request_id, None)
            if entry is not None:
                tally.failed[entry.index] += 1
                abandoned += 1
        if abandoned:
            logger.warning("the host stopped with %d tool call%s unfinished; they were failed and "
                           "their results will be discarded", abandoned, "s" if abandoned != 1 else "")
        if self.deadlines is not None:
            self.deadlines.stop()
        self.pool.stop()

    def join_threads(self, bound: float) -> None:
        """Waits (at most `bound` seconds in all) for the threads to end."""
        deadline = time.monotonic() + bound
        for thread in self._threads:
            thread.join(max(0.0, deadline - time.monotonic()))

    def stats(self) -> HostStats:
        return self.tallies.snapshot()

    # ------------------------------------------------------------ receiving

    def _receive(self) -> None:
        try:
            self._receive_loop()
        except BaseException as error:
            # Without a receiver every execute would wait forever: fail them.
            self.broken = error
            logger.critical("the host's receiving thread failed; detaching the bridge", exc_info=error)
            self.closing = True
            self.engine.detach_call_bridge()

    def _receive_loop(self) -> None:
        receive = self.engine.receive_tool_call
        loads = make_request_reader()
        entries = self.entries
        unknown = self.unknown
        in_flight = self.in_flight
        pool = self.pool
        pending = pool.pending
        add_work = pool.add
        watch = self.deadlines.add if self.deadlines is not None else None
        call_sync = self._call_sync
        tally = self.tallies.new()
        taken = tally.taken
        cap = self.max_in_flight
        batch: list[tuple[Entry, ToolRequest]] = []
        received = 0
        while True:
            if len(in_flight) >= cap and not self.closing:
                if batch:
                    self._hand_to_loop(batch, tally)
                    batch = []
                self._wait_for_room()
            if pending and pool.can_wake():
                # Calls wait for a worker: watch that the workers progress.
                received += 1
                if not received & 63:
                    pool.check(idle=False)
                timeout = IDLE_CHECK_MS
            else:
                timeout = CLOSING_POLL_MS if self.closing else POLL_MS
            try:
                # With async calls gathered, only look: they go to the loop
                # as soon as the queue is empty.
                text = receive(0 if batch else timeout)
            except ValueError as error:
                logger.error("a tool call could not be received: %s", error)
                continue
            if text is None:
                if batch:
                    self._hand_to_loop(batch, tally)
                    batch = []
                elif self.stopping:
                    return
                elif pending and pool.can_wake():
                    pool.check(idle=True)
                continue
            request_id = None
            handed = False  # once handed on, whoever holds the call answers it
            try:
                request: ToolRequest = loads(text)
                request_id = request["request_id"]
                entry = entries.get((request["server"], request["tool"]), unknown)
                taken[entry.index] += 1
                if self.closing:
                    handed = True
                    self._refuse(entry, request_id, tally)
                    continue
                kind = entry.kind
                if kind == POOL:
                    in_flight[request_id] = entry
                    if watch is not None and entry.limit is not None:
                        watch(request_id, entry)
                    handed = True
                    add_work((entry, request))
                elif kind == ASYNC:
                    in_flight[request_id] = entry
                    batch.append((entry, request))
                    handed = True
                    if len(batch) >= ASYNC_BATCH:
                        self._hand_to_loop(batch, tally)
                        batch = []
                elif kind == INLINE:
                    in_flight[request_id] = entry
                    if watch is not None and entry.limit is not None:
                        watch(request_id, entry)
                    handed = True
                    call_sync(entry, request, tally)
                else:
                    handed = True
                    self._unhandled(entry, request, tally)
            except Exception as error:  # our own fault; the call must still be answered
                logger.error("a tool call could not be dispatched", exc_info=error)
                if request_id is not None and not handed:
                    in_flight.pop(request_id, None)
                    self._fail(unknown, request_id, error_text(error), tally, log=False)

    def _wait_for_room(self) -> None:
        room = self._room
        while len(self.in_flight) >= self.max_in_flight and not self.closing:
            room.clear()
            self._room_wanted = True
            if len(self.in_flight) >= self.max_in_flight and not self.closing:
                room.wait(POLL_MS / 1000)
            self._room_wanted = False

    def _refuse(self, entry: Entry, request_id: str, tally: Tally) -> None:
        self.last_refused = time.monotonic()
        self._fail(entry, request_id, f"tool {entry.server}.{entry.name} was not run: the host is "
                   "shutting down", tally, log=False)

    def _unhandled(self, entry: Entry, request: ToolRequest, tally: Tally) -> None:
        message = f"no handler serves tool {request['server']}.{request['tool']} on this host"
        logger.warning("%s (call %s)", message, request["request_id"])
        self._fail(entry, request["request_id"], message, tally, log=False)

    # ------------------------------------------------------------ sync tools

    def _worker(self) -> Callable[[tuple[Entry, ToolRequest]], None]:
        """What a worker thread runs for each call, counting in its own tally."""
        call_sync = self._call_sync
        tally = self.tallies.new()
        return lambda item: call_sync(item[0], item[1], tally)

    def _call_sync(self, entry: Entry, request: ToolRequest, tally: Tally) -> None:
        request_id = request["request_id"]
        in_flight = self.in_flight
        if request_id not in in_flight:
            return  # failed before it started: past its limit, or the host stopped
        try:
            if entry.pass_request:
                result = entry.handler(request)
            else:
                result = entry.handler(**request["arguments"])
        except BaseException as error:  # even SystemExit: the call is answered, the worker lives
            if in_flight.pop(request_id, None) is not None:
                self._fail_raised(entry, request_id, error, tally)
            return
        if in_flight.pop(request_id, None) is None:
            return  # the call was failed meanwhile; this late result is discarded
        # The answer, written out here rather than through `_answer`: this
        # is the path of every sync call.
        try:
            self._respond(request_id, encode_result(result))
        except Exception as error:
            self._unwritable(entry, request_id, result, error, tally)
            return
        tally.answered[entry.index] += 1
        if self._room_wanted:
            self._room.set()

    # ------------------------------------------------------------ async tools

    def _hand_to_loop(self, batch: list[tuple[Entry, ToolRequest]], tally: Tally) -> None:
        loop = self.loop
        try:
            if loop is None:
                raise RuntimeError("no event loop runs this host's async tools")
            loop.call_soon_threadsafe(self._start_tasks, batch)
        except RuntimeError as error:  # the loop was closed under the host
            for entry, request in batch:
                if self.in_flight.pop(request["request_id"], None) is not None:
                    self._fail(entry, request["request_id"],
                               f"tool {entry.server}.{entry.name} was not run: {error}", tally)

    def _start_tasks(self, batch: list[tuple[Entry, ToolRequest]]) -> None:
        """Runs on the loop: starts each call as an eager task, so a tool that
        finishes without waiting is answered here and now."""
        loop = self.loop
        tasks = self._tasks
        in_flight = self.in_flight
        run = self._run_async
        tally = self.tallies.mine()
        for entry, request in batch:
            if request["request_id"] not in in_flight:
                continue
            task = asyncio.Task(run(entry, request, tally), loop=loop, eager_start=True)
            if not task.done():
                tasks.add(task)
                task.add_done_callback(tasks.discard)

    async def _run_async(self, entry: Entry, request: ToolRequest, tally: Tally) -> None:
        request_id = request["request_id"]
        in_flight = self.in_flight
        handler = entry.handler
        limit = entry.limit
        scope: asyncio.Timeout | None = None
        try:
            call = handler(request) if entry.pass_request else handler(**request["arguments"])
            if limit is None:
                result = await call
            else:
                async with asyncio.timeout(limit) as scope:
                    result = await call
        except TimeoutError as error:
            if in_flight.pop(request_id, None) is not None:
                if scope is not None and scope.expired():
                    self._time_out(entry, request_id, tally)
                else:
                    self._fail_raised(entry, request_id, error, tally)
            return
        except asyncio.CancelledError as error:
            # Cancelled by the host's shutdown (which has answered the call
            # already) or by the tool itself.
            if in_flight.pop(request_id, None) is not None:
                self._fail_raised(entry, request_id, error, tally)
            raise
        except BaseException as error:
            if in_flight.pop(request_id, None) is not None:
                self._fail_raised(entry, request_id, error, tally)
            if not isinstance(error, Exception):
                raise  # KeyboardInterrupt, SystemExit: the loop's to handle
            return
        if in_flight.pop(request_id, None) is not None:
            self._answer(entry, request_id, result, tally)

    def cancel_tasks(self) -> list[asyncio.Task[None]]:
        """On the loop: cancels the async tools still running."""
        tasks = list(self._tasks)
        for task in tasks:
            task.cancel()
        return tasks

    # ------------------------------------------------------------ answers

    def _answer(self, entry: Entry, request_id: str, result: object, tally: Tally) -> None:
        try:
            self._respond(request_id, encode_result(result))
        except Exception as error:
            self._unwritable(entry, request_id, result, error, tally)
            return
        tally.answered[entry.index] += 1
        if self._room_wanted:
            self._room.set()

    def _unwritable(self, entry: Entry, request_id: str, result: object, error: Exception,
                    tally: Tally) -> None:
        """Fails a call whose result JSON cannot write, or whose text UTF-8
        cannot carry."""
        self._fail(entry, request_id,
                   f"{type(error).__name__}: the result of tool {entry.server}.{entry.name}, "
                   f"of type {type(result).__name__}, cannot be written as JSON: "
                   f"{error_message(error)}", tally, error=error)

    def _fail_raised(self, entry: Entry, request_id: str, error: BaseException, tally: Tally) -> None:
        self._fail(entry, request_id, error_text(error), tally, error=error)

    def _time_out(self, entry: Entry, request_id: str, tally: Tally) -> None:
        message = (f"TimeoutError: tool {entry.server}.{entry.name} did not finish within its time "
                   f"limit of {entry.limit:g} s")
        logger.warning("%s (call %s)", message, request_id)
        self._answer_failure(request_id, message)
        tally.timed_out[entry.index] += 1
        if self._room_wanted:
            self._room.set()

    def _fail(self, entry: Entry, request_id: str, message: str, tally: Tally, *,
              error: BaseException | None = None, log: bool = True) -> None:
        if log:
            logger.warning("tool %s.%s failed (call %s): %s", entry.server, entry.name, request_id,
                           message, exc_info=error)
        self._answer_failure(request_id, message)
        tally.failed[entry.index] += 1
        if self._room_wanted:
            self._room.set()

    def _answer_failure(self, request_id: str, message: str) -> None:
        try:
            self._fail_call(request_id, message)
        except UnicodeEncodeError:
            self._fail_call(request_id, encodable(message))


class Deadlines:
    """The time limits of sync tools: a heap of (deadline, request id, tool)
    and a thread that fails each call still in flight when its deadline
    passes. A call's limit counts from when the host takes it, so calls that
    wait for a busy worker are bounded too."""

    def __init__(self, serving: Serving) -> None:
        self._serving = serving
        self._heap: list[tuple[float, str, Entry]] = []
        self._wake = threading.Condition(threading.Lock())
        self._stopped = False

    def add(self, request_id: str, entry: Entry) -> None:
        assert entry.limit is not None
        item = (time.monotonic() + entry.limit, request_id, entry)
        with self._wake:
            heap = self._heap
            heapq.heappush(heap, item)
            if heap[0] is item:
                self._wake.notify()
            # Answered calls stay in the heap until their deadline; drop them
            # before they outnumber the calls in flight.
            if len(heap) > 2 * len(self._serving.in_flight) + 1024:
                in_flight = self._serving.in_flight
                self._heap = [e for e in heap if e[1] in in_flight]
                heapq.heapify(self._heap)

    def stop(self) -> None:
        with self._wake:
            self._stopped = True
            self._wake.notify()

    def run(self) -> None:
        serving = self._serving
        in_flight = serving.in_flight
        tally = serving.tallies.new()
        while True:
            expired = []
            with self._wake:
                while not self._stopped:
                    heap = self._heap
                    if not heap:
                        self._wake.wait()
                        continue
                    wait = heap[0][0] - time.monotonic()
                    if wait <= 0:
                        break
                    self._wake.wait(wait)
                if self._stopped:
                    return
                now = time.monotonic()
                heap = self._heap
                while heap and heap[0][0] <= now:
                    expired.append(heapq.heappop(heap))
            for _, request_id, entry in expired:
                if in_flight.pop(request_id, None) is not None:
                    serving._time_out(entry, request_id, tally)
