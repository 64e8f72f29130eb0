"""`Host`: serves a tool set on threads, for programs without an event loop."""
from __future__ import annotations

import asyncio
import json
import threading
import time
from collections.abc import Mapping
from types import TracebackType
from typing import Any, Self

from _graphql import SchemaEngine

from ._serving import DRAIN_S, JOIN_S, Serving
from ._stats import HostStats
from ._tools import ToolSet

Variables = Mapping[str, Any] | str | None


def variables_text(variables: Variables) -> str | None:
    """Variables as the engine takes them: JSON text, or None."""
    if variables is None or isinstance(variables, str):
        return variables
    return json.dumps(dict(variables), ensure_ascii=False)


class Host:
    """Serves the tools of a `ToolSet` from threads while executes wait::

        with Host(tools) as host:
            print(host.execute("{ math_add(numbers: [1, 2.5]) }"))

    Building the host builds its engine (`UnhandledToolsError` when a
    catalogue tool has no handler and `allow_unhandled` is not set).
    Entering it attaches the bridge and starts a receiving thread, `workers`
    worker threads for sync tools and, when there are async tools, a thread
    that runs their event loop. Every call taken is answered exactly once:

    - a sync tool's arguments arrive as keyword arguments (or the whole
      request, see `ToolSet.add_tool`) and its return value goes back as
      JSON; a result that JSON cannot write fails the call with a message
      that names its type;
    - an exception fails the call with "ExceptionType: message";
    - `timeout` is the default time limit of a call in seconds (None: no
      limit; tools may override it). It counts from when the host takes the
      call. A call past it fails with a message that names the tool and the
      limit, and the tool's late result is discarded. An async tool is
      cancelled; a sync tool cannot be stopped: it runs on in the background
      and keeps its worker thread until it returns.

    Leaving the block (or `close`) shuts down: new executes are refused; on
    a normal exit the host first serves on for up to `shutdown_grace`
    seconds while executes started through it finish; then it detaches the
    bridge, which fails every call still waiting ("CallBridge is detached"),
    keeps receiving and failing what still arrives until nothing does and
    its executes have returned, and stops its threads. Tools still running
    then are left to finish in the background and their results discarded.
    No step waits without a bound. A host serves once.

    Tool failures are logged to the "zarnic_lite_graphql" logger; `stats`
    counts calls per tool.
    """

    def __init__(self, tools: ToolSet, *, timeout: float | None = None, workers: int | None = None,
                 allow_unhandled: bool = False, max_in_flight: int = 4096,
                 shutdown_grace: float = 5.0) -> None:
        self._serving = Serving(tools, allow_unhandled=allow_unhandled, timeout=timeout,
                                workers=workers, max_in_flight=max_in_flight)
        self._shutdown_grace = shutdown_grace
        self._state = "new"  # then "serving", "closing", "closed"
        self._changed = threading.Condition()
        self._active = 0  # executes in progress through this host
        self._loop: _LoopThread | None = None

    @property
    def engine(self) -> SchemaEngine:
        """The host's engine, for what the host does not offer itself."""
        return self._serving.engine

    def stats(self) -> HostStats:
        """Counts of calls, in total and per tool."""
        return self._serving.stats()

    def start(self) -> None:
        """Attaches the bridge and starts serving (what `with` does)."""
        with self._changed:
            if self._state != "new":
                raise RuntimeError("a host serves once; build a new one")
            self._state = "serving"
        loop = None
        if self._serving.has_async:
            self._loop = _LoopThread()
            loop = self._loop.loop
        self._serving.start(loop)

    def execute(self, query: str, variables: Variables = None) -> str:
        """Runs a query (variables as a mapping or JSON text) and returns the
        response document as JSON text. Any number of threads may execute at
        once."""
        text = variables_text(variables)
        with self._changed:
            if self._state != "serving":
                raise RuntimeError(f"the host is {self._state}, not serving")
            if self._serving.broken is not None:
                raise RuntimeError("the host's receiving thread failed") from self._serving.broken
            self._active += 1
        try:
            return self._serving.engine.execute(query, text)
        finally:
            with self._changed:
                self._active -= 1
                if not self._active:
                    self._changed.notify_all()

    def close(self, *, grace: float | None = None) -> None:
        """Shuts down as described above; `grace` overrides `shutdown_grace`
        (0 detaches at once, as an exit by exception does)."""
        with self._changed:
            if self._state in ("closing", "closed"):
                return
            if self._state == "new":
                self._state = "closed"
                return
            self._state = "closing"
        serving = self._serving
        try:
            grace = self._shutdown_grace if grace is None else grace
            with self._changed:
                self._changed.wait_for(lambda: not self._active, timeout=grace)
        finally:
            serving.begin_closing()
            try:
                # The detach failed every waiting call; requests queued
                # before it still arrive and are refused as they come.
                deadline = time.monotonic() + DRAIN_S
                with self._changed:
                    while time.monotonic() < deadline and (self._active or not serving.drained()):
                        self._changed.wait(0.005)
                serving.stop_receiving()
                deadline = time.monotonic() + JOIN_S
                while serving.receiver_alive() and time.monotonic() < deadline:
                    time.sleep(0.002)
            finally:
                serving.finish()
                if self._loop is not None:
                    self._loop.stop(serving)
                serving.join_threads(0.25)
                with self._changed:
                    self._state = "closed"

    def __enter__(self) -> Self:
        self.start()
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close(grace=None if kind is None else 0)


class _LoopThread:
    """The event loop that runs a threaded host's async tools."""

    def __init__(self) -> None:
        self.loop = asyncio.new_event_loop()
        self._wind_down: asyncio.Task[None] | None = None
        self._thread = threading.Thread(target=self._run, name="zarnic-host-loop", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        asyncio.set_event_loop(self.loop)
        self.loop.run_forever()

    def stop(self, serving: Serving) -> None:
        """Cancels the tools still running, lets them unwind briefly, stops
        the loop; waits for all that at most about twice JOIN_S."""
        loop = self.loop

        async def wind_down() -> None:
            tasks = serving.cancel_tasks()
            if tasks:
                await asyncio.wait(tasks, timeout=JOIN_S)
            loop.stop()

        def begin() -> None:
            self._wind_down = loop.create_task(wind_down())

        try:
            loop.call_soon_threadsafe(begin)
        except RuntimeError:  # closed already
            return
        self._thread.join(2 * JOIN_S)
        if not self._thread.is_alive():
            loop.close()
