"""The receiving thread: takes every queued request from the engine, records
the call in flight and hands it on by its tool's kind: to the worker pool, to
the event loop (in batches), or runs it here (inline tools). Once the host
closes, it refuses every request it takes; once told to stop, it takes what
is still queued and ends."""
from __future__ import annotations

import logging
import threading

from _graphql import SchemaEngine

from ._async_calls import AsyncCalls, Batch
from ._calls import ASYNC, CALLER, INLINE, POOL, RECEIVER, Caller, Calls, Entry
from ._codec import error_text, make_request_reader
from ._deadlines import Deadlines
from ._stats import Tally
from ._tools import ToolRequest
from ._workers import IDLE_CHECK_MS, WorkerPool

logger = logging.getLogger("zarnic_lite_graphql")

POLL_MS = 50            # a receive's wait while there is nothing to check
ASYNC_BATCH = 512       # async calls handed to the loop at once, at most


class Receiver:
    def __init__(self, engine: SchemaEngine, calls: Calls, entries: dict[tuple[str, str], Entry],
                 unknown: Entry, pool: WorkerPool[tuple[Entry, ToolRequest]],
                 deadlines: Deadlines | None, async_calls: AsyncCalls, max_in_flight: int) -> None:
        self._engine = engine
        self._calls = calls
        self._entries = entries
        self._unknown = unknown
        self._pool = pool
        self._deadlines = deadlines
        self._async_calls = async_calls
        self._cap = max_in_flight
        self.closing = False    # set at the detach: every request taken is refused
        self.stopping = False   # then: take what is queued, and end
        self.broken: BaseException | None = None
        self.ended = threading.Event()

    def run(self) -> None:
        CALLER.set(Caller(self._calls, RECEIVER))
        try:
            self._receive()
        except BaseException as error:
            # Without a receiver every execute would wait forever: fail them.
            self.broken = error
            logger.critical("the host's receiving thread failed; detaching the bridge", exc_info=error)
            self.closing = True
            self._engine.detach_call_bridge()
        finally:
            self.ended.set()

    def wake(self) -> None:
        """Ends a wait for room in flight (the host is closing)."""
        self._calls.room.set()

    def _receive(self) -> None:
        receive = self._engine.receive_tool_call
        loads = make_request_reader()
        entries = self._entries
        unknown = self._unknown
        calls = self._calls
        in_flight = calls.in_flight
        pool = self._pool
        pending = pool.pending
        add_work = pool.add
        watch = self._deadlines.add if self._deadlines is not None else None
        call_sync = calls.call_sync
        hand = self._async_calls.hand
        tally = calls.tallies.new()
        taken = tally.taken
        cap = self._cap
        batch: Batch = []
        received = 0
        while True:
            if len(in_flight) >= cap and calls.full(cap) and not self.closing:
                if batch:
                    hand(batch, tally)
                    batch = []
                self._wait_for_room()
            if pending and pool.can_wake():
                # Calls wait for a worker: watch that the workers progress.
                received += 1
                if not received & 63:
                    pool.check(idle=False)
                timeout = IDLE_CHECK_MS
            else:
                timeout = 0 if self.stopping else POLL_MS
            try:
                # With async calls gathered, only look: they go to the loop
                # as soon as the queue is empty.
                text = receive(0 if batch else timeout)
            except ValueError as error:
                logger.error("a tool call could not be received: %s", error)
                continue
            if text is None:
                if batch:
                    hand(batch, tally)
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
                    calls.fail(entry, request_id, f"tool {entry.server}.{entry.name} was not run: the "
                               "host is shutting down", tally, log=False)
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
                    if watch is not None and entry.limit is not None:
                        watch(request_id, entry)
                    batch.append((entry, request))
                    handed = True
                    if len(batch) >= ASYNC_BATCH:
                        hand(batch, tally)
                        batch = []
                elif kind == INLINE:
                    in_flight[request_id] = entry
                    if watch is not None and entry.limit is not None:
                        watch(request_id, entry)
                    handed = True
                    call_sync(entry, request, tally)
                else:
                    handed = True
                    message = f"no handler serves tool {request['server']}.{request['tool']} on this host"
                    logger.warning("%s (call %s)", message, request_id)
                    calls.fail(entry, request_id, message, tally, log=False)
            except Exception as error:  # our own fault; the call must still be answered
                logger.error("a tool call could not be dispatched", exc_info=error)
                if request_id is not None and not handed:
                    in_flight.pop(request_id, None)
                    calls.fail(unknown, request_id, error_text(error), tally, log=False)

    def _wait_for_room(self) -> None:
        calls = self._calls
        room = calls.room
        cap = self._cap
        while calls.full(cap) and not self.closing:
            room.clear()
            calls.room_wanted = True
            if calls.full(cap) and not self.closing:
                room.wait(POLL_MS / 1000)  # a bound only: any call's end sets `room`
            calls.room_wanted = False
