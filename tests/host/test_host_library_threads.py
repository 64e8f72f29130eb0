"""The host library's threaded host against real engines: tools on worker
threads, answers and failures, time limits, counts, logging and shutdown.
Every wait is bounded."""
import asyncio
import collections
import concurrent.futures
import json
import logging
import threading
import time

import pytest

from conftest import DETACHED, data, tool_error as error
from zarnic_lite_graphql import AsyncHost, CallCounts, Host, ToolSet
from zarnic_lite_graphql._serving import default_workers

WAIT = 10  # seconds; only reached when something hangs


class Answers:
    """Records every answer the host gives, to check that each call taken is
    answered exactly once and that the engine accepted the answer."""

    def __init__(self, host):
        self.calls = collections.Counter()
        self.refused = []
        calls = host._serving.calls
        for attribute in ("respond", "fail_call"):
            setattr(calls, attribute, self._wrap(getattr(calls, attribute)))

    def _wrap(self, method):
        def answer(request_id, text):
            accepted = method(request_id, text)
            self.calls[request_id] += 1
            if not accepted:
                self.refused.append(request_id)
            return accepted
        return answer

    def check(self, count):
        assert len(self.calls) == count and set(self.calls.values()) == {1}, self.calls
        assert self.refused == []


@pytest.fixture
def pool():
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        yield pool


def wait_until(predicate, what):
    deadline = time.monotonic() + WAIT
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.002)


def settle(host):
    """Waits until no sync tool runs: a quick call passes the receiving
    thread (so an inline tool has ended) and every worker sleeps again."""
    assert data(host.execute("{ s_quick }")) == {"s_quick": 0}
    wait_until(lambda: host._serving.pool.awake <= 0, "the workers to sleep")


class Unwritable:
    pass


def make_tools():
    tools = ToolSet()

    @tools.tool("t")
    def echo(value: object = None) -> object:
        return value

    @tools.tool("t")
    def boom(message: str) -> None:
        raise ValueError(message)

    @tools.tool("t")
    def silent() -> None:
        raise KeyError

    class Broken(Exception):
        def __str__(self) -> str:
            raise RuntimeError

    @tools.tool("t")
    def broken() -> None:
        raise Broken

    @tools.tool("t")
    def give(kind: str) -> object:
        return {"set": {1}, "nan": float("nan"), "object": Unwritable(), "nested": {"a": [b"x"]},
                "surrogate": "a\udc80b"}[kind]

    @tools.tool("t")
    def unencodable() -> None:
        raise ValueError("bad \udc80 text")

    @tools.tool("t")
    def exits() -> None:
        raise SystemExit(3)

    @tools.tool("t", read_only=False, pass_request=True)
    def whole(request: dict[str, object]) -> dict[str, object]:
        return request

    return tools


def test_results_and_failures():
    with Host(make_tools(), workers=1) as host:
        answers = Answers(host)
        got = data(host.execute("""{
            plain: t_echo(value: {b: [1, 2.5, "x"], a: null})  nothing: t_echo
            boom: t_boom(message: "it \\"broke\\"\\n here")  silent: t_silent  broken: t_broken
            set: t_give(kind: "set")  nan: t_give(kind: "nan")  object: t_give(kind: "object")
            nested: t_give(kind: "nested")  surrogate: t_give(kind: "surrogate")
            unencodable: t_unencodable  exits: t_exits  after: t_echo(value: 1)
            wrong: t_echo(zzz: 1)
            whole: t_whole(x: [1]) }"""))
        answers.check(15)
        stats = host.stats()
    cannot = "cannot be written as JSON: "
    assert got == {
        "plain": {"a": None, "b": [1, 2.5, "x"]}, "nothing": None, "after": 1,
        "boom": error('ValueError: it "broke"\n here'),
        "silent": error("KeyError"),
        "broken": error("Broken: <exception str() failed>"),
        "set": error("TypeError: the result of tool t.give, of type set, " + cannot
                     + "Object of type set is not JSON serializable"),
        "nan": error("ValueError: the result of tool t.give, of type float, " + cannot
                     + "Out of range float values are not JSON compliant: nan"),
        "object": error("TypeError: the result of tool t.give, of type Unwritable, " + cannot
                        + "Object of type Unwritable is not JSON serializable"),
        "nested": error("TypeError: the result of tool t.give, of type dict, " + cannot
                        + "Object of type bytes is not JSON serializable"),
        "surrogate": error("UnicodeEncodeError: the result of tool t.give, of type str, " + cannot
                           + "'utf-8' codec can't encode character '\\udc80' in position 2: "
                           "surrogates not allowed"),
        "unencodable": error("ValueError: bad \\udc80 text"),
        "exits": error("SystemExit: 3"),  # and the one worker lives on to serve "after"
        "wrong": error("TypeError: make_tools.<locals>.echo() got an unexpected keyword argument 'zzz'"),
        "whole": {"request_id": "tool-call-15", "server": "t", "tool": "whole", "arguments": {"x": [1]},
                  "operation": "mutation"},
    }
    assert stats.total == CallCounts(answered=4, failed=11, timed_out=0, in_flight=0)
    assert stats.tools[("t", "give")] == CallCounts(failed=5)
    assert stats.tools[("t", "echo")] == CallCounts(answered=3, failed=1)


def test_variables_as_mapping_or_text_and_many_threads(pool):
    with Host(make_tools()) as host:
        query = "query($v: JSON) { a: t_echo(value: $v) b: t_echo(value: [$v]) }"
        assert data(host.execute(query, {"v": "é"})) == {"a": "é", "b": ["é"]}
        assert data(host.execute(query, '{"v": 2}')) == {"a": 2, "b": [2]}
        futures = [pool.submit(host.execute, query, {"v": n}) for n in range(40)]
        assert [data(f.result(WAIT)) for f in futures] == [{"a": n, "b": [n]} for n in range(40)]
        assert host.stats().total == CallCounts(answered=84)


@pytest.mark.parametrize("variables, raised, message", [
    ([1], TypeError, "variables must be a mapping of names to values or a JSON text, not list"),
    (b'{"v": 1}', TypeError, "variables must be a mapping of names to values or a JSON text, not bytes"),
    (7, TypeError, "variables must be a mapping of names to values or a JSON text, not int"),
    ({"v": {1, 2}}, TypeError, "the variables cannot be written as JSON: Object of type set is not JSON "
                               "serializable"),
    ({"v": float("nan")}, ValueError, "the variables cannot be written as JSON: Out of range float values "
                                      "are not JSON compliant: nan"),
])
def test_variables_that_are_not_json_are_refused(variables, raised, message):
    async def on_async_host():
        async with AsyncHost(make_tools()) as host:
            with pytest.raises(raised) as refused:
                await host.execute("query($v: JSON) { t_echo(value: $v) }", variables)
            return refused.value
    with Host(make_tools()) as host:
        with pytest.raises(raised) as refused:
            host.execute("query($v: JSON) { t_echo(value: $v) }", variables)
        assert host.stats().total.answered == 0
    assert str(refused.value) == message
    assert str(asyncio.run(on_async_host())) == message


@pytest.mark.parametrize("grace", [-1, -0.5, float("nan"), float("inf"), True, "5"])
def test_a_shutdown_grace_must_be_a_finite_number_of_seconds(grace):
    message = "shutdown_grace must be a finite number of seconds, 0 or more, not " + repr(grace)
    for kind in (Host, AsyncHost):
        with pytest.raises(ValueError) as refused:
            kind(make_tools(), shutdown_grace=grace)
        assert str(refused.value) == message
    with Host(make_tools()) as host:
        with pytest.raises(ValueError, match="grace must be a finite number of seconds"):
            host.close(grace=grace)


def blocking_tools(release, started, inline=False, returned=None):
    """Tools that block until `release` is set (`started` counts their
    starts, `returned` their returns)."""
    tools = ToolSet()
    returned = returned if returned is not None else threading.Semaphore(0)

    @tools.tool("s", timeout=0.2, inline=inline)
    def hang(n: int = 0) -> int:
        started.release()
        release.wait(WAIT)
        returned.release()
        return n

    @tools.tool("s")
    def wait(n: int = 0) -> int:
        started.release()
        release.wait(WAIT)
        returned.release()
        return n

    @tools.tool("s")
    async def nap(n: int = 0) -> int:
        started.release()
        await asyncio.sleep(WAIT)
        return n

    @tools.tool("s")
    def quick(n: int = 0) -> int:
        return n

    return tools


@pytest.mark.parametrize("inline, query, others", [
    (False, "{ s_hang(n: 1) s_quick(n: 2) }", {"s_quick": 2}),
    # Inline, the tool holds the receiving thread: the call still fails at
    # its limit, and nothing else is taken meanwhile.
    (True, "{ s_hang(n: 1) }", {}),
])
def test_a_sync_tool_past_its_limit_fails_and_its_late_result_is_discarded(inline, query, others, caplog):
    release, started, returned = threading.Event(), threading.Semaphore(0), threading.Semaphore(0)
    caplog.set_level(logging.WARNING, "zarnic_lite_graphql")
    with Host(blocking_tools(release, started, inline, returned), workers=2) as host:
        answers = Answers(host)
        got = data(host.execute(query))
        assert got == {"s_hang": error("TimeoutError: tool s.hang did not finish within its time limit "
                                       "of 0.2 s"), **others}
        assert not returned.acquire(blocking=False)  # failed while the tool still runs
        release.set()  # the tool returns late: nothing more is sent
        assert returned.acquire(timeout=WAIT)
        settle(host)
        answers.check(2 + len(others))
        assert host.stats().tools[("s", "hang")] == CallCounts(timed_out=1)
    assert "tool s.hang did not finish within its time limit of 0.2 s" in caplog.text


def test_default_limit_applies_and_a_tool_can_lift_it():
    release, started = threading.Event(), threading.Semaphore(0)
    tools = blocking_tools(release, started)
    tools.add_tool(lambda: (release.wait(0.3), "slow")[1], "s", "lifted", timeout=float("inf"))
    with Host(tools, timeout=0.1) as host:
        got = data(host.execute("{ s_wait s_nap s_lifted }"))
        assert got["s_wait"]["text"].endswith("tool s.wait did not finish within its time limit of 0.1 s")
        assert got["s_nap"]["text"].endswith("tool s.nap did not finish within its time limit of 0.1 s")
        assert got["s_lifted"] == "slow"
        release.set()


def test_counts_while_calls_are_in_flight(pool):
    release, started = threading.Event(), threading.Semaphore(0)
    with Host(blocking_tools(release, started), workers=4) as host:
        done = pool.submit(host.execute, "{ a: s_wait b: s_wait c: s_quick }")
        for _ in range(2):
            assert started.acquire(timeout=WAIT)
        wait_until(lambda: host.stats().total.answered == 1, "the quick call")
        stats = host.stats()
        assert stats.tools[("s", "wait")] == CallCounts(in_flight=2)
        assert stats.total == CallCounts(answered=1, in_flight=2)
        release.set()
        assert data(done.result(WAIT)) == {"a": 0, "b": 0, "c": 0}
        assert host.stats().total == CallCounts(answered=3)


def test_blocking_tools_get_more_workers(pool):
    """Workers are woken as the work needs them: tools that block each get
    a worker of their own, and quick calls are not held up behind them."""
    release, started = threading.Event(), threading.Semaphore(0)
    with Host(blocking_tools(release, started), workers=6) as host:
        done = pool.submit(host.execute, "{ %s %s }" % (
            " ".join(f"w{k}: s_wait(n: {k})" for k in range(5)),
            " ".join(f"q{k}: s_quick(n: {k})" for k in range(50))))
        for _ in range(5):  # all five blocking calls run at once
            assert started.acquire(timeout=WAIT)
        wait_until(lambda: host.stats().tools[("s", "quick")].answered == 50, "the quick calls")
        assert host.stats().tools[("s", "wait")].in_flight == 5
        release.set()
        got = data(done.result(WAIT))
        assert got == {**{f"w{k}": k for k in range(5)}, **{f"q{k}": k for k in range(50)}}


def test_the_default_worker_count_is_what_runs_at_once(pool):
    """Without `workers`, exactly `default_workers()` sync tools run at once:
    one call more than that waits for a worker."""
    release, started = threading.Event(), threading.Semaphore(0)
    size = default_workers()
    with Host(blocking_tools(release, started)) as host:
        done = pool.submit(host.execute, "{ %s }" % " ".join(f"w{k}: s_wait(n: {k})" for k in range(size + 1)))
        for _ in range(size):
            assert started.acquire(timeout=WAIT)
        workers = host._serving.pool
        wait_until(lambda: len(workers.pending) == 1, "the last call to be queued")
        assert workers.awake == size and not workers.can_wake()
        assert not started.acquire(blocking=False)
        release.set()
        assert data(done.result(WAIT)) == {f"w{k}": k for k in range(size + 1)}


def test_limits_hold_across_many_calls(pool):
    """Calls with limits that were answered leave the heap of deadlines
    (it stays near the calls in flight), and calls in flight meanwhile
    keep theirs: both hanging calls below time out."""
    release, started = threading.Event(), threading.Semaphore(0)
    tools = blocking_tools(release, started)
    # Its limit outlasts the quick calls below (they take well under 0.1 s
    # unless the machine is very slow), so it is in flight at each pruning.
    tools.add_tool(lambda: (release.wait(WAIT), 0)[1], "s", "stall", timeout=1.0)
    with Host(tools, timeout=WAIT, workers=4) as host:
        stalled = pool.submit(host.execute, "{ s_stall }")
        wait_until(lambda: host.stats().tools[("s", "stall")].in_flight == 1, "the stalling call")
        quick = "{ %s }" % " ".join(f"q{k}: s_quick(n: {k})" for k in range(10))
        for _ in range(300):
            assert data(host.execute(quick)) == {f"q{k}": k for k in range(10)}
        # At most 11 calls in flight at once: the heap is pruned to them
        # whenever it passes 2 x 11 + 1024 (it would hold 3,001 otherwise).
        assert len(host._serving.deadlines) <= 2 * 11 + 1025
        limit = "TimeoutError: tool s.{} did not finish within its time limit of {} s"
        assert data(stalled.result(WAIT)) == {"s_stall": error(limit.format("stall", 1))}
        assert data(host.execute("{ s_hang }")) == {"s_hang": error(limit.format("hang", 0.2))}
        release.set()
        assert host.stats().total.timed_out == 2


def test_in_flight_calls_are_capped(pool):
    release, started = threading.Event(), threading.Semaphore(0)
    with Host(blocking_tools(release, started), workers=1, max_in_flight=2) as host:
        done = pool.submit(host.execute, "{ a: s_wait b: s_wait c: s_wait d: s_wait }")
        assert started.acquire(timeout=WAIT)
        wait_until(lambda: host._serving.calls.room_wanted, "the receiving thread to wait for room")
        assert host.stats().total.in_flight == 2  # the rest wait in the engine's queue
        release.set()
        assert data(done.result(WAIT)) == {"a": 0, "b": 0, "c": 0, "d": 0}


def test_shutdown_while_executes_wait(pool):
    """One execute waits on a tool that does not return, another on calls
    not taken yet; leaving the block fails both without waiting for the
    tool, which finishes later to no effect."""
    release, started, returned = threading.Event(), threading.Semaphore(0), threading.Semaphore(0)
    host = Host(blocking_tools(release, started, returned=returned), workers=1, shutdown_grace=0.1)
    with host:
        answers = Answers(host)
        first = pool.submit(host.execute, "{ s_wait(n: 1) }")
        assert started.acquire(timeout=WAIT)
        second = pool.submit(host.execute, "{ a: s_wait b: s_quick }")  # queued behind the first
        foreign = pool.submit(host.engine.execute, "{ s_quick s_wait }")  # not through the host
        wait_until(lambda: host.stats().total.in_flight == 5, "every call to be taken")
    assert not returned.acquire(blocking=False)  # the exit did not wait for the tool
    assert data(first.result(WAIT)) == {"s_wait": DETACHED}
    assert data(second.result(WAIT)) == {"a": DETACHED, "b": DETACHED}
    assert data(foreign.result(WAIT)) == {"s_quick": DETACHED, "s_wait": DETACHED}
    release.set()
    [worker] = [t for t in host._serving._threads if t.name.startswith("zarnic-host-worker")]
    worker.join(WAIT)  # it ends once its tool returns, skipping the calls queued behind it
    assert not worker.is_alive()
    # The detach answered every call; the host answered none, late or not.
    assert answers.calls == collections.Counter()
    stats = host.stats()
    assert stats.tools[("s", "wait")] == CallCounts(failed=3)
    assert stats.tools[("s", "quick")] == CallCounts(failed=2)
    with pytest.raises(RuntimeError, match="the host is closed, not serving"):
        host.execute("{ s_quick }")


def test_a_graceful_exit_lets_executes_finish(pool):
    release, started = threading.Event(), threading.Semaphore(0)
    with Host(blocking_tools(release, started)) as host:
        done = pool.submit(host.execute, "{ s_wait(n: 5) }")
        assert started.acquire(timeout=WAIT)
        threading.Timer(0.1, release.set).start()
    assert data(done.result(WAIT)) == {"s_wait": 5}
    assert host.stats().total == CallCounts(answered=1)


def test_an_exit_by_exception_detaches_at_once(pool):
    release, started = threading.Event(), threading.Semaphore(0)
    with pytest.raises(LookupError):
        with Host(blocking_tools(release, started), shutdown_grace=WAIT) as host:
            done = pool.submit(host.execute, "{ s_wait }")
            assert started.acquire(timeout=WAIT)
            raise LookupError
    # With the grace, the tool would have returned 0 (when its wait ran out).
    assert data(done.result(WAIT)) == {"s_wait": DETACHED}
    release.set()


def test_executes_racing_the_shutdown_all_end(pool):
    """Executes started by other threads while the host shuts down (the
    detach may land while their calls are being registered) all return."""
    tools = ToolSet()
    tools.add_tool(lambda n=0: n, "s", "quick")
    query = "{ %s }" % " ".join(f"f{k}: s_quick(n: {k})" for k in range(300))
    for _ in range(10):
        host = Host(tools, shutdown_grace=0)
        host.start()
        stop = threading.Event()

        def keep_executing():
            while not stop.is_set():
                document = json.loads(host.engine.execute(query))
                assert document["errors"] == []
        runners = [pool.submit(keep_executing) for _ in range(2)]
        time.sleep(0.01)
        host.close()
        stop.set()
        for runner in runners:
            runner.result(WAIT)
        assert host.stats().total.in_flight == 0


def test_async_tools_on_the_hosts_own_loop():
    release, started = threading.Event(), threading.Semaphore(0)
    tools = blocking_tools(release, started)
    cancelled = threading.Event()

    @tools.tool("s", timeout=0.1)
    async def stuck() -> None:
        try:
            await asyncio.sleep(WAIT)
        except asyncio.CancelledError:
            cancelled.set()
            raise

    @tools.tool("s")
    async def twice(n: int) -> int:
        await asyncio.sleep(0.01)
        return 2 * n

    with Host(tools) as host:
        answers = Answers(host)
        query = "{ %s s_stuck }" % " ".join(f"f{k}: s_twice(n: {k})" for k in range(50))
        got = data(host.execute(query))
        assert cancelled.wait(WAIT)
        assert got.pop("s_stuck")["text"].endswith("did not finish within its time limit of 0.1 s")
        assert got == {f"f{k}": 2 * k for k in range(50)}
        answers.check(51)


def test_unhandled_tools_fail_their_calls(caplog):
    tools = ToolSet.from_catalogue(json.dumps([{"server": "s", "tools": [{"name": "a"}, {"name": "b"}]}]))
    tools.add_tool(lambda: "A", "s", "a")
    caplog.set_level(logging.WARNING, "zarnic_lite_graphql")
    with Host(tools, allow_unhandled=True) as host:
        assert data(host.execute("{ s_a s_b }")) == {
            "s_a": "A", "s_b": error("no handler serves tool s.b on this host")}
        assert host.stats().tools[("s", "b")] == CallCounts(failed=1)
    assert "no handler serves tool s.b on this host" in caplog.text


def test_failures_are_logged_with_their_traceback(caplog):
    caplog.set_level(logging.WARNING, "zarnic_lite_graphql")
    with Host(make_tools()) as host:
        host.execute('{ t_boom(message: "kaput") }')
    [record] = [r for r in caplog.records if r.name == "zarnic_lite_graphql"]
    assert record.levelno == logging.WARNING
    assert record.getMessage() == "tool t.boom failed (call tool-call-1): ValueError: kaput"
    assert record.exc_info[0] is ValueError


def test_a_host_serves_once():
    host = Host(make_tools())
    with pytest.raises(RuntimeError, match="the host is new, not serving"):
        host.execute("{ t_echo }")
    with host:
        with pytest.raises(RuntimeError, match="a host serves once"):
            host.start()
    with pytest.raises(RuntimeError, match="a host serves once"):
        host.start()
    host.close()  # closing again does nothing
    Host(make_tools()).close()  # nor does closing a host that never served
