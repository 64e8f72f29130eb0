"""`Host`: serves a tool set on threads, for programs without an event loop."""
from __future__ import annotations

from types import TracebackType
from typing import Self

from _graphql import SchemaEngine

from ._executes import Executes
from ._host_inputs import Variables, check_grace, variables_text
from ._serving import Serving
from ._stats import HostStats
from ._tools import ToolSet

class Host:
    """Serves the tools of a `ToolSet` from threads while executes wait::

        with Host(tools) as host:
            print(host.execute("{ math_add(numbers: [1, 2.5]) }"))

    Building the host builds its engine (`UnhandledToolsError` when a
    catalogue tool has no handler and `allow_unhandled` is not set).
    Entering it attaches the bridge and starts a receiving thread, worker
    threads for sync tools as the work needs them (at most `workers` at
    work) and, when there are async tools, a thread that runs their event
    loop. Every call taken is answered exactly once:

    - a sync tool's arguments arrive as keyword arguments (or the whole
      request, see `ToolSet.add_tool`) and its return value goes back as
      JSON; a result that JSON cannot write fails the call with a message
      that names its type;
    - an exception, even SystemExit or KeyboardInterrupt, fails the call
      with "ExceptionType: message", and the host serves on;
    - `timeout` is the default time limit of a call in seconds (None: no
      limit; tools may override it). It counts from when the host takes the
      call. A call past it fails at its limit with a message that names the
      tool and the limit, and whatever the tool does afterwards is
      discarded. An async tool is cancelled; a sync tool cannot be stopped:
      it runs on in the background and keeps its worker thread until it
      returns.

    A tool may execute on its own host, at any depth: a worker waiting in
    such an execute lets another serve in its place. An async tool on the
    host's loop must not block it: `Host.execute` raises there (use
    `await asyncio.to_thread(host.execute, ...)`), as it does in an inline
    tool and in a child process that inherited the host.

    Leaving the block (or `close`) shuts down: new executes are refused; on
    a normal exit the host first serves on for up to `shutdown_grace`
    seconds while executes started through it finish; then it detaches the
    bridge, which fails every call still waiting ("CallBridge is detached"),
    refuses what still arrives, lets its executes return and stops its
    threads. Tools still running then are left to finish in the background
    and their results discarded. No step waits without a bound. A host
    serves once.

    Tool failures are logged to the "zarnic_lite_graphql" logger; `stats`
    counts calls per tool.
    """

    def __init__(self, tools: ToolSet, *, timeout: float | None = None, workers: int | None = None,
                 allow_unhandled: bool = False, max_in_flight: int = 4096,
                 shutdown_grace: float = 5.0) -> None:
        self._shutdown_grace = check_grace("shutdown_grace", shutdown_grace)
        self._serving = Serving(tools, allow_unhandled=allow_unhandled, timeout=timeout,
                                workers=workers, max_in_flight=max_in_flight)
        self._executes = Executes()

    @property
    def engine(self) -> SchemaEngine:
        """The host's engine, for what the host does not offer itself."""
        return self._serving.engine

    def stats(self) -> HostStats:
        """Counts of calls, in total and per tool."""
        return self._serving.stats()

    def start(self) -> None:
        """Attaches the bridge and starts serving (what `with` does)."""
        self._executes.open()
        self._serving.start(None)

    def execute(self, query: str, variables: Variables = None) -> str:
        """Runs a query (variables as a mapping or JSON text) and returns the
        response document as JSON text. Any number of threads may execute at
        once, tools of this host among them."""
        text = variables_text(variables)
        serving, executes = self._serving, self._executes
        serving.check_usable(executes)
        caller = serving.caller("Host.execute")
        serving.check_not_on_own_loop()
        executes.begin()
        try:
            return serving.execute(query, text, caller)
        finally:
            executes.end()

    def close(self, *, grace: float | None = None) -> None:
        """Shuts down as described above; `grace` overrides `shutdown_grace`
        (0 detaches at once, as an exit by exception does)."""
        grace = self._shutdown_grace if grace is None else check_grace("grace", grace)
        executes = self._executes
        if executes.close():
            try:
                self._serving.shutdown(executes, grace)
            finally:
                executes.closed()

    def __enter__(self) -> Self:
        self.start()
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close(grace=None if kind is None else 0)
