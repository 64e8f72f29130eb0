"""The calls a host has taken and not yet answered, and the rule that answers
each exactly once: whoever takes a call out of `in_flight` answers it. That
is the tool's thread when the tool returns or raises, the timer when its
limit passes, or the shutdown when the host stops; `dict.pop` is atomic, so
exactly one of them does, and whatever the others do later is discarded.

Also here: how a tool becomes the entry its calls are dispatched by, the
path of a sync call, and `CALLER`, which tells a host's execute whether it
was made from inside one of the host's own calls."""
from __future__ import annotations

import contextvars
import logging
import threading
from collections.abc import Callable, Sequence
from typing import Any

from _graphql import SchemaEngine

from ._codec import encodable, encode_result, error_message, error_text
from ._stats import Tallies, Tally
from ._tools import Tool, ToolRequest, effective_timeout

logger = logging.getLogger("zarnic_lite_graphql")

# How a call is run: on a worker thread, on the receiving thread, as a task
# on the event loop, or not at all (no handler).
POOL, INLINE, ASYNC, UNHANDLED = range(4)


def _no_handler(*arguments: object, **keywords: object) -> None:
    raise AssertionError("a call of a tool without a handler is failed, never run")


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


def entry_for(tool: Tool, index: int, default_limit: float | None) -> Entry:
    """The one place where a tool becomes its dispatch entry."""
    if tool.handler is None:
        kind = UNHANDLED
    elif tool.is_async:
        kind = ASYNC
    else:
        kind = INLINE if tool.inline else POOL
    return Entry(index, tool.server, tool.name, tool.call or _no_handler, kind, tool.pass_request,
                 effective_timeout(tool, default_limit))


def unknown_entry(index: int) -> Entry:
    """What calls of tools the host does not know are counted under."""
    return Entry(index, "", "", _no_handler, UNHANDLED, False, None)


# Where a thread or task of a host runs that host's calls, set once for each
# (a worker thread, the receiving thread, the tasks of async tools): an
# execute made there is nested inside one of the host's own calls.
WORKER, RECEIVER, LOOP = range(3)


class Caller:
    """One worker thread, the receiving thread, or the tasks of async tools
    of a host; compared by identity."""

    __slots__ = ("calls", "where")

    def __init__(self, calls: Calls, where: int) -> None:
        self.calls = calls
        self.where = where


CALLER: contextvars.ContextVar[Caller] = contextvars.ContextVar("zarnic_lite_graphql_caller")


class Calls:
    """The calls in flight of one host, their counts, and their answers."""

    def __init__(self, engine: SchemaEngine, keys: Sequence[tuple[str, str]]) -> None:
        self.in_flight: dict[str, Entry] = {}
        self.tallies = Tallies(keys)
        # The engine's two answers, looked up on each call so that they can
        # be wrapped (the tests count answers that way).
        self.respond = engine.respond_tool_call
        self.fail_call = engine.fail_tool_call
        # Executes made from inside this host's calls and still running. The
        # call that made each waits on it, so the cap on calls in flight
        # leaves such calls out: otherwise a host full of calls that wait on
        # nested executes could take none of the calls they wait for.
        self.nested = 0
        self._nested_lock = threading.Lock()
        # Set when a call ends while the receiving thread waits for room.
        self.room = threading.Event()
        self.room_wanted = False

    def full(self, cap: int) -> bool:
        return len(self.in_flight) - self.nested >= cap

    def nested_began(self) -> None:
        with self._nested_lock:
            self.nested += 1
        if self.room_wanted:
            self.room.set()

    def nested_ended(self) -> None:
        with self._nested_lock:
            self.nested -= 1

    # ------------------------------------------------------------ sync calls

    def call_sync(self, entry: Entry, request: ToolRequest, tally: Tally) -> None:
        """Runs a sync tool on the calling thread and answers its call,
        unless it was answered meanwhile (past its limit, or the host
        stopped)."""
        request_id = request["request_id"]
        in_flight = self.in_flight
        if request_id not in in_flight:
            return  # failed before it started: past its limit, or the host stopped
        try:
            if entry.pass_request:
                result = entry.handler(request)
            else:
                result = entry.handler(**request["arguments"])
        except BaseException as error:  # even SystemExit: the call is answered, the thread lives
            if in_flight.pop(request_id, None) is not None:
                self.fail_raised(entry, request_id, error, tally)
            return
        if in_flight.pop(request_id, None) is None:
            return  # the call was failed meanwhile; this late result is discarded
        # `answer`, written out: this is the path of every sync call.
        try:
            self.respond(request_id, encode_result(result))
        except Exception as error:
            self.unwritable(entry, request_id, result, error, tally)
            return
        tally.answered[entry.index] += 1
        if self.room_wanted:
            self.room.set()

    # ------------------------------------------------------------ answers
    # Each of these answers a call its caller has just taken out of
    # `in_flight`.

    def answer(self, entry: Entry, request_id: str, result: object, tally: Tally) -> None:
        try:
            self.respond(request_id, encode_result(result))
        except Exception as error:
            self.unwritable(entry, request_id, result, error, tally)
            return
        tally.answered[entry.index] += 1
        if self.room_wanted:
            self.room.set()

    def unwritable(self, entry: Entry, request_id: str, result: object, error: Exception,
                   tally: Tally) -> None:
        """Fails a call whose result JSON cannot write, or whose text UTF-8
        cannot carry."""
        self.fail(entry, request_id,
                  f"{type(error).__name__}: the result of tool {entry.server}.{entry.name}, "
                  f"of type {type(result).__name__}, cannot be written as JSON: "
                  f"{error_message(error)}", tally, error=error)

    def fail_raised(self, entry: Entry, request_id: str, error: BaseException, tally: Tally) -> None:
        self.fail(entry, request_id, error_text(error), tally, error=error)

    def time_out(self, entry: Entry, request_id: str, tally: Tally) -> None:
        message = (f"TimeoutError: tool {entry.server}.{entry.name} did not finish within its time "
                   f"limit of {entry.limit:g} s")
        logger.warning("%s (call %s)", message, request_id)
        self._answer_failure(request_id, message)
        tally.timed_out[entry.index] += 1
        if self.room_wanted:
            self.room.set()

    def fail(self, entry: Entry, request_id: str, message: str, tally: Tally, *,
             error: BaseException | None = None, log: bool = True) -> None:
        if log:
            logger.warning("tool %s.%s failed (call %s): %s", entry.server, entry.name, request_id,
                           message, exc_info=error)
        self._answer_failure(request_id, message)
        tally.failed[entry.index] += 1
        if self.room_wanted:
            self.room.set()

    def _answer_failure(self, request_id: str, message: str) -> None:
        try:
            self.fail_call(request_id, message)
        except UnicodeEncodeError:
            self.fail_call(request_id, encodable(message))

    def abandon_all(self) -> None:
        """At shutdown, after the detach failed every call waiting in the
        engine: counts the calls still running as failed, so that whatever
        their tools do later is discarded."""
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
