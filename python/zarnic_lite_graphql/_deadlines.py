"""The time limits of calls: a heap of (deadline, request id, tool) and a
thread that fails each call still in flight when its deadline passes. A
call's limit counts from when the host takes it, so calls that wait for a
busy worker or a busy loop are bounded too. The thread answers the call
itself, so its limit holds whatever the tool does; an async tool's task is
then cancelled on its loop."""
from __future__ import annotations

import heapq
import threading
import time
from collections.abc import Callable

from ._calls import ASYNC, Calls, Entry


class Deadlines:
    def __init__(self, calls: Calls, cancel_async: Callable[[str], None]) -> None:
        self._calls = calls
        self._cancel_async = cancel_async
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
            if len(heap) > 2 * len(self._calls.in_flight) + 1024:
                in_flight = self._calls.in_flight
                self._heap = [e for e in heap if e[1] in in_flight]
                heapq.heapify(self._heap)

    def __len__(self) -> int:
        return len(self._heap)

    def stop(self) -> None:
        with self._wake:
            self._stopped = True
            self._wake.notify()

    def run(self) -> None:
        calls = self._calls
        in_flight = calls.in_flight
        tally = calls.tallies.new()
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
                    calls.time_out(entry, request_id, tally)
                    if entry.kind == ASYNC:
                        self._cancel_async(request_id)
