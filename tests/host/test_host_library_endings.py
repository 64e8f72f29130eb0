"""Every call a host takes ends, whatever its tools do: tools that execute on
their own host (at any depth and width), hosts inherited across fork, tools
that raise SystemExit or KeyboardInterrupt, tools that outlive their time
limit, and executes whose awaits were cancelled. A failure here is a hang or
a dead process, so each scenario runs in its own interpreter with a bound."""
import textwrap

import pytest

from conftest import run_isolated

BOUND = 60  # seconds per interpreter; far beyond what each needs, even under a sanitizer

PRELUDE = """
import asyncio, json, logging, os, sys, threading, time, warnings
from zarnic_lite_graphql import AsyncHost, CallCounts, Host, ToolSet

WAIT = 30  # seconds; only reached when something hangs

def data(text):
    document = json.loads(text)
    assert document["errors"] == [], document
    return document["data"]

def fields(tool, count):
    return "{ %s }" % " ".join(f"f{k}: {tool}(n: {k})" for k in range(count))

def nesting_tools(get_host):
    # `down` calls itself through the host until its depth runs out; `twice`
    # nests once. Each comes as a sync tool and as an async one.
    tools = ToolSet()
    down_query = "query($d: Int) { %s(depth: $d) }"

    @tools.tool("s")
    def down(depth: int) -> int:
        if depth == 0:
            return 0
        return data(get_host().execute(down_query % "s_down", {"d": depth - 1}))["s_down"] + 1

    @tools.tool("s")
    def twice(n: int) -> int:
        return 2 * data(get_host().execute("query($n: Int) { s_leaf(n: $n) }", {"n": n}))["s_leaf"]

    @tools.tool("s")
    def leaf(n: int) -> int:
        return n

    async def execute(query, variables):
        host = get_host()
        if isinstance(host, AsyncHost):
            return await host.execute(query, variables)
        return await asyncio.to_thread(host.execute, query, variables)  # blocking: off the loop

    @tools.tool("s")
    async def down_async(depth: int) -> int:
        if depth == 0:
            return 0
        return data(await execute(down_query % "s_down_async", {"d": depth - 1}))["s_down_async"] + 1

    @tools.tool("s")
    async def twice_async(n: int) -> int:
        return 2 * data(await execute("query($n: Int) { s_leaf(n: $n) }", {"n": n}))["s_leaf"]

    return tools
"""


def scenario(body):
    return run_isolated(PRELUDE + body, timeout=BOUND)


def test_nested_executes_on_a_thread_host():
    """Deeper chains and more calls at once than the host has workers (and
    than the default worker count); sync tools nest through `execute`, async
    tools through a thread, and executes made by many threads at once."""
    out = scenario("""
import concurrent.futures
host = None
with Host(nesting_tools(lambda: host)) as host:
    assert data(host.execute("{ s_down(depth: 40) }")) == {"s_down": 40}
    assert data(host.execute("{ s_down_async(depth: 40) }")) == {"s_down_async": 40}
    both = fields("s_twice", 40)[:-1] + fields("s_twice_async", 100)[1:].replace("f", "g")
    expected = {**{f"f{k}": 2 * k for k in range(40)}, **{f"g{k}": 2 * k for k in range(100)}}
    assert data(host.execute(both)) == expected
    with concurrent.futures.ThreadPoolExecutor(40) as threads:
        runs = [threads.submit(host.execute, "{ s_twice(n: %d) }" % k) for k in range(40)]
        assert [data(run.result(WAIT)) for run in runs] == [{"s_twice": 2 * k} for k in range(40)]
    stats = host.stats()
    assert stats.total.failed == stats.total.timed_out == stats.total.in_flight == 0, stats.total
with Host(nesting_tools(lambda: host), workers=1, max_in_flight=2) as host:
    # One worker and room for two calls: nesting still goes as deep and wide.
    assert data(host.execute("{ s_down(depth: 40) }")) == {"s_down": 40}
    assert data(host.execute(fields("s_twice", 40))) == {f"f{k}": 2 * k for k in range(40)}
print("ok")
""")
    assert out.splitlines() == ["ok"]


def test_nested_executes_on_an_async_host():
    """More nesting executes at once than `execute_threads`, async tools
    awaiting the host and sync tools waiting on it from a worker thread."""
    out = scenario("""
async def main():
    host = None
    tools = nesting_tools(lambda: host)

    @tools.tool("s")
    def twice_from_thread(n: int) -> int:
        query = "query($n: Int) { s_leaf(n: $n) }"
        return 2 * data(asyncio.run_coroutine_threadsafe(host.execute(query, {"n": n}), loop).result(WAIT))["s_leaf"]

    loop = asyncio.get_running_loop()
    async with AsyncHost(tools, execute_threads=4, workers=2) as host:
        assert data(await host.execute("{ s_down_async(depth: 40) }")) == {"s_down_async": 40}
        documents = await asyncio.gather(*(host.execute("{ s_twice_async(n: %d) }" % k) for k in range(100)))
        assert [data(d) for d in documents] == [{"s_twice_async": 2 * k} for k in range(100)]
        documents = await asyncio.gather(*(host.execute("{ s_twice_from_thread(n: %d) }" % k)
                                           for k in range(40)))
        assert [data(d) for d in documents] == [{"s_twice_from_thread": 2 * k} for k in range(40)]
        assert host.stats().total.failed == 0
    async with AsyncHost(nesting_tools(lambda: host)) as host:  # the defaults
        documents = await asyncio.gather(*(host.execute("{ s_twice_async(n: %d) }" % k) for k in range(100)))
        assert [data(d) for d in documents] == [{"s_twice_async": 2 * k} for k in range(100)]
asyncio.run(asyncio.wait_for(main(), WAIT * 2))
print("ok")
""")
    assert out.splitlines() == ["ok"]


def test_executes_that_would_block_the_serving_thread_fail_at_once():
    """A blocking execute from the thread that must serve its calls: an async
    tool on a thread host's own loop, an inline tool on the receiving thread."""
    out = scenario("""
host = None
tools = ToolSet()

@tools.tool("s")
async def on_loop() -> str:
    return host.execute("{ s_leaf }")

@tools.tool("s", inline=True)
def on_receiver() -> str:
    return host.execute("{ s_leaf }")

@tools.tool("s")
def leaf() -> int:
    return 1

with Host(tools) as host:
    got = data(host.execute("{ s_on_loop s_on_receiver }"))
    print(got["s_on_loop"]["text"])
    print(got["s_on_receiver"]["text"])
    assert data(host.execute("{ s_leaf }")) == {"s_leaf": 1}
""")
    on_loop, on_receiver = out.splitlines()
    assert on_loop.startswith("RuntimeError: Host.execute blocks, and this async tool runs on the host's "
                              "event loop, which must go on serving its calls: ")
    assert "await asyncio.to_thread(host.execute, ...)" in on_loop and "AsyncHost" in on_loop
    assert on_receiver.startswith("RuntimeError: Host.execute blocks, and this inline tool runs on the host's "
                                  "receiving thread, which must go on taking its calls: ")
    assert "without inline=True" in on_receiver


FORK_PRELUDE = """
import multiprocessing
warnings.simplefilter("ignore", DeprecationWarning)  # forking a process with threads is the point
tools = ToolSet()

@tools.tool("s")
def pid() -> int:
    return os.getpid()

@tools.tool("s")
async def pid_async() -> int:
    return os.getpid()

def in_child():
    try:
        host.execute("{ s_pid }")
    except RuntimeError as error:
        message = str(error)
    else:
        raise AssertionError("the inherited host executed")
    host.close()  # does nothing in the child, and returns at once
    with Host(tools, timeout=5) as own:  # a host of its own works
        assert data(own.execute("{ s_pid s_pid_async }")) == {"s_pid": os.getpid(), "s_pid_async": os.getpid()}
    return message

def exit_code(pid):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    raise AssertionError("the child did not exit")
"""


FORKS = {
    "os.fork": """
read, write = os.pipe()
child = os.fork()
if child == 0:
    try:
        os.write(write, in_child().encode())
    finally:
        os._exit(0)
os.close(write)
message = os.read(read, 1000).decode()
assert exit_code(child) == 0
""",
    "multiprocessing": """
context = multiprocessing.get_context("fork")
messages = context.Queue()
child = context.Process(target=lambda: messages.put(in_child()))
child.start()
message = messages.get(timeout=WAIT)
child.join(WAIT)
assert child.exitcode == 0
""",
}


@pytest.mark.parametrize("start", FORKS)
def test_a_host_inherited_across_fork(start):
    """An execute in the child fails at once; the child's own host works;
    the parent serves on."""
    out = scenario(FORK_PRELUDE + """
with Host(tools, timeout=5) as host:
    assert data(host.execute("{ s_pid s_pid_async }")) == {"s_pid": os.getpid(), "s_pid_async": os.getpid()}
""" + textwrap.indent(FORKS[start], "    ") + """
    print(message)
    assert data(host.execute("{ s_pid s_pid_async }")) == {"s_pid": os.getpid(), "s_pid_async": os.getpid()}
    print("parent ok")
""")
    message, parent = out.splitlines()
    assert message.startswith("this host serves process ") and message.endswith(
        ", which started it; a child process cannot use it: build and start a new host in the child")
    assert parent == "parent ok"


def test_an_async_host_inherited_across_fork():
    out = scenario(FORK_PRELUDE + """
async def main():
    async with AsyncHost(tools) as host:
        child = os.fork()
        if child == 0:
            try:
                await host.execute("{ s_pid }")
            except RuntimeError as error:
                print(error, flush=True)
            os._exit(0)
        assert exit_code(child) == 0
        assert data(await host.execute("{ s_pid_async }")) == {"s_pid_async": os.getpid()}
        print("parent ok")
asyncio.run(main())
""")
    message, parent = out.splitlines()
    assert message.startswith("this host serves process ") and parent == "parent ok"


@pytest.mark.parametrize("raised", ["SystemExit(2)", "KeyboardInterrupt()"])
@pytest.mark.parametrize("host", ["Host", "AsyncHost"])
def test_async_tools_that_raise_base_exceptions(host, raised):
    """The call fails like any other and the host goes on serving."""
    out = scenario(f"""
tools = ToolSet()
raised = {raised}

@tools.tool("s")
async def bail() -> None:
    await asyncio.sleep(0)
    raise raised

@tools.tool("s")
async def eager_bail() -> None:
    raise raised

@tools.tool("s")
async def fine() -> int:
    await asyncio.sleep(0)
    return 1

async def run_async(query):
    async with AsyncHost(tools) as host:
        first = data(await host.execute(query))
        return first, data(await host.execute("{{ s_fine }}")), host.stats().total

if "{host}" == "Host":
    with Host(tools) as host:
        first = data(host.execute("{{ s_bail s_eager_bail }}"))
        after, counts = data(host.execute("{{ s_fine }}")), host.stats().total
else:
    first, after, counts = asyncio.run(run_async("{{ s_bail s_eager_bail }}"))
print(json.dumps(first))
assert after == {{"s_fine": 1}}
assert counts == CallCounts(answered=1, failed=2), counts
print("served on")
""")
    first, last = out.splitlines()
    text = "SystemExit: 2" if raised.startswith("SystemExit") else "KeyboardInterrupt"
    failure = {"isError": True, "json": None, "text": text}
    assert __import__("json").loads(first) == {"s_bail": failure, "s_eager_bail": failure}
    assert last == "served on"


@pytest.mark.parametrize("host", ["Host", "AsyncHost"])
def test_a_time_limit_is_final(host):
    """A tool that swallows its cancellation and returns, and one whose
    cleanup waits: both fail at their limit, are counted and logged as timed
    out, and what they do afterwards is discarded. (The cleanup waits until
    the execute has returned, so a host that waited for it would hang.)"""
    out = scenario(f"""
logging.basicConfig(stream=sys.stdout, format="%(levelname)s %(message)s")
tools = ToolSet()
returned, finished = threading.Event(), threading.Semaphore(0)

@tools.tool("s", timeout=0.1)
async def swallows() -> str:
    try:
        await asyncio.sleep(WAIT)
    except asyncio.CancelledError:
        await asyncio.to_thread(returned.wait, WAIT)
    finished.release()
    return "late"

@tools.tool("s", timeout=0.1)
async def slow_cleanup() -> str:
    try:
        await asyncio.sleep(WAIT)
    finally:
        await asyncio.to_thread(returned.wait, WAIT)  # cleanup until the execute has returned
        finished.release()
    return "late"

def tools_finished():
    for _ in range(2):
        assert finished.acquire(timeout=WAIT)

async def run_async(query):
    async with AsyncHost(tools) as host:
        got = await host.execute(query)
        returned.set()
        await asyncio.to_thread(tools_finished)
        return got, host.stats().total

query = "{{ s_swallows s_slow_cleanup }}"
if "{host}" == "Host":
    with Host(tools) as host:
        got = host.execute(query)
        returned.set()
        tools_finished()
        counts = host.stats().total
else:
    got, counts = asyncio.run(run_async(query))
print(json.dumps(data(got)))
print(counts)
""")
    lines = out.splitlines()
    limit = "TimeoutError: tool s.{} did not finish within its time limit of 0.1 s"
    assert __import__("json").loads(lines[-2]) == {
        "s_swallows": {"isError": True, "json": None, "text": limit.format("swallows")},
        "s_slow_cleanup": {"isError": True, "json": None, "text": limit.format("slow_cleanup")}}
    assert lines[-1] == "CallCounts(answered=0, failed=0, timed_out=2, in_flight=0)"
    for tool in ("swallows", "slow_cleanup"):
        assert any(line.startswith("WARNING " + limit.format(tool)) for line in lines[:-2]), lines


def test_a_limit_holds_while_an_async_tool_blocks_the_loop():
    """An async tool that blocks its loop (a sync wait inside `async def`)
    still has its call fail at its limit; what it returns later is
    discarded, and the loop serves on once it is free."""
    out = scenario("""
tools = ToolSet()
returned = threading.Event()

@tools.tool("s", timeout=0.1)
async def blocks() -> str:
    returned.wait(WAIT)  # blocks the loop until the execute has returned
    return "late"

@tools.tool("s")
async def fine() -> int:
    return 1

with Host(tools) as host:
    print(json.dumps(data(host.execute("{ s_blocks }"))))
    returned.set()
    assert data(host.execute("{ s_fine }")) == {"s_fine": 1}
    print(host.stats().total)
""")
    got, counts = out.splitlines()
    assert __import__("json").loads(got) == {"s_blocks": {
        "isError": True, "json": None,
        "text": "TimeoutError: tool s.blocks did not finish within its time limit of 0.1 s"}}
    assert counts == "CallCounts(answered=1, failed=0, timed_out=1, in_flight=0)"


def test_cancelled_awaits_never_keep_new_executes_from_starting():
    """Twice `execute_threads` awaits cancelled while their tool runs and
    never returns: new executes still start at once, the abandoned ones with
    a time limit end at it, and the host shuts down cleanly."""
    out = scenario("""
async def main():
    release, started = asyncio.Event(), asyncio.Queue()
    tools = ToolSet()

    @tools.tool("s")
    async def stuck() -> None:
        started.put_nowait(1)
        await release.wait()

    @tools.tool("s", timeout=0.2)
    async def stuck_with_limit() -> None:
        started.put_nowait(1)
        await release.wait()

    async with AsyncHost(tools, execute_threads=8, shutdown_grace=0) as host:
        for tool in ("s_stuck", "s_stuck_with_limit"):
            for _ in range(8):
                waiting = asyncio.create_task(host.execute("{ %s }" % tool))
                await started.get()
                waiting.cancel()
        # 16 abandoned executions hold threads; a new one still starts.
        assert data(await host.execute("{ __typename }")) == {"__typename": "Query"}
        while host.stats().tools[("s", "stuck_with_limit")].timed_out < 8:
            await asyncio.sleep(0.01)
        assert data(await host.execute("{ __typename }")) == {"__typename": "Query"}
        print(host.stats().total)
    print(host.stats().total)
asyncio.run(asyncio.wait_for(main(), WAIT))
""")
    serving, closed = out.splitlines()
    assert serving == "CallCounts(answered=0, failed=0, timed_out=8, in_flight=8)"
    assert closed == "CallCounts(answered=0, failed=8, timed_out=8, in_flight=0)"
