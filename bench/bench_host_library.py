"""End-to-end tool calls through the host library, beside the hand-written
host loop and graphql-core serving the same tools, measured in one run.

Every row serves the same 1,000-tool catalogue with trivial tools that echo
their argument (`def tool(i): return i`, or the same as `async def`), and
runs the same query: N fields, each a different tool with its own argument.

- raw loop: the host loop of the README (receive with a time-out,
  json.loads, look the tool up, call it, json.dumps, respond) on one thread.
- Host: `zarnic_lite_graphql.Host`, sync tools on its worker threads, and
  again with the tools marked inline (run on the receiving thread), and
  with a type hint (`def tool(i: int)`), whose arguments pydantic checks.
- AsyncHost: `zarnic_lite_graphql.AsyncHost` on an asyncio loop, async
  tools; `await host.execute(...)`.
- nested: an execute of one field whose tool runs one execute nested in
  its call, beside an execute of the nested field alone.
- graphql-core: the same tools as resolvers of a schema with one field per
  tool (`(i: Int): Int`), given the query text each time (parse, validate,
  execute) with sync resolvers (`graphql_sync`) and with async resolvers
  (`graphql` on an asyncio loop); and its best case, the query parsed and
  validated once ("pre-parsed").

Each row gives the median time per tool call (per field) with the 10th and
90th percentiles of its samples; "x" is how many times the row's time is
the library's (sync rows against Host with worker threads, async rows
against AsyncHost). The rows of a workload are sampled in turn, one sample
of each per round, so that drift of the machine's speed falls on all alike.
"cpu" is the processor time of the whole process per call (all its
threads): above the median when threads run in parallel.

A second workload has tools that wait: 100 fields of a tool that sleeps
1 ms, as tools waiting on I/O do: `AsyncHost` with `async def` tools
(`asyncio.sleep`), and `Host` with sync tools (`time.sleep`) on its default
worker threads and on given numbers of them.

With `--baseline DIR`, the library rows run again with the copy of the
package in DIR (a directory holding an earlier version of it, under any
name), sampled in turn with the current one: its rows are marked
"(baseline)" and their "x" is against the current row. Of the waiting
workload, the baseline runs `AsyncHost` and `Host` with its default workers.

    python3 bench/bench_host_library.py [--quick] [--only SUBSTRING] [--json FILE] [--baseline DIR]
                                        [--wait-ms MS]
"""
import argparse
import asyncio
import contextlib
import functools
import gc
import importlib
import inspect
import json
import pathlib
import statistics
import sys
import threading
import time

import _graphql
from bench_engine import BOUND_S, HOST_POLL_MS, Stats, catalogue_text, field_name, fmt, machine

import zarnic_lite_graphql
from zarnic_lite_graphql._codec import encode_result, make_request_reader
from zarnic_lite_graphql._serving import Serving

try:
    import graphql as gql
except ImportError:  # the library's own rows still run
    gql = None

TOOLS = 1_000


def echo(i):
    return i


async def echo_async(i):
    return i


def tool_keys(catalogue):
    return [(group["server"], tool["name"]) for group in json.loads(catalogue) for tool in group["tools"]]


def echo_typed(i: int) -> int:
    return i


def sleeper(i):
    time.sleep(WAIT_MS / 1000)
    return i


async def sleeper_async(i):
    await asyncio.sleep(WAIT_MS / 1000)
    return i


WAIT_MS = 1  # how long a waiting tool waits (--wait-ms)
WAITING_FIELDS = 100


def bound_tools(catalogue, handler, inline=False, library=zarnic_lite_graphql):
    tools = library.ToolSet.from_catalogue(catalogue)
    for server, name in tool_keys(catalogue):
        tools.add_tool(handler, server, name, inline=inline)
    return tools


class RawLoop:
    """The README's host loop on its own thread."""

    def __init__(self, engine, tools):
        self.engine = engine
        self.tools = tools
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)

    def serve(self):
        engine, tools, stop = self.engine, self.tools, self.stop
        while not stop.is_set():
            text = engine.receive_tool_call(timeout_ms=HOST_POLL_MS)
            if text is None:
                continue
            request = json.loads(text)
            tool = tools[(request["server"], request["tool"])]
            try:
                result = tool(**request["arguments"])
            except Exception as error:
                engine.fail_tool_call(request["request_id"], str(error))
            else:
                engine.respond_tool_call(request["request_id"], json.dumps(result))

    def __enter__(self):
        self.engine.attach_call_bridge()
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(BOUND_S)
        assert not self.thread.is_alive(), "host thread did not stop"
        self.engine.detach_call_bridge()


def core_schema(catalogue, handler):
    """graphql-core's schema: one field per tool, its resolver the tool."""
    if inspect.iscoroutinefunction(handler):
        async def resolve(root, info, **arguments):
            return await handler(**arguments)
    else:
        def resolve(root, info, **arguments):
            return handler(**arguments)
    fields = {field_name(i): gql.GraphQLField(gql.GraphQLInt, args={"i": gql.GraphQLArgument(gql.GraphQLInt)},
                                              resolve=resolve)
              for i in range(len(tool_keys(catalogue)))}
    return gql.GraphQLSchema(query=gql.GraphQLObjectType("Query", fields))


def document_text(result):
    return json.dumps({"data": result.data, "errors": [e.formatted for e in result.errors or []]})


class Rows:
    """Rows of one run. The implementations of a workload are sampled in
    turn, round after round, so that the machine's drift (other processes,
    frequency changes) falls on every row alike."""

    def __init__(self, quick, only, libraries):
        self.libraries = libraries  # (package, mark of its rows)
        self.quick = quick
        self.rounds = 5 if quick else 15
        self.sample_s = 0.01 if quick else 0.04
        self.only = only
        self.rows = []  # (workload, implementation, Stats)

    def wanted(self, workload, impl):
        return self.only is None or self.only in f"{workload} {impl}"

    def measure(self, workload, candidates):
        """`candidates`: (implementation, fn, calls per fn(), versus)."""
        candidates = [c for c in candidates if self.wanted(workload, c[0])]
        if not candidates:
            return
        inner = []
        for _, fn, _, _ in candidates:
            fn()
            t0 = time.perf_counter_ns()
            fn()
            inner.append(max(1, int(self.sample_s * 1e9 / max(time.perf_counter_ns() - t0, 1))))
        samples = [[] for _ in candidates]
        cpu = [[] for _ in candidates]
        gc.collect()
        gc.disable()
        try:
            for _ in range(self.rounds):
                for k, (_, fn, per_call, _) in enumerate(candidates):
                    c0 = time.process_time_ns()
                    t0 = time.perf_counter_ns()
                    for _ in range(inner[k]):
                        fn()
                    samples[k].append((time.perf_counter_ns() - t0) / inner[k] / per_call)
                    cpu[k].append((time.process_time_ns() - c0) / inner[k] / per_call)
        finally:
            gc.enable()
        for (impl, _, _, versus), per_op, cpu_per_op in zip(candidates, samples, cpu):
            stats = Stats(per_op)
            stats.cpu = statistics.median(cpu_per_op)
            self.rows.append((workload, impl, stats))
            base = self.median(workload, versus) if versus else None
            ratio = f"{stats.median / base:8.1f}x" if base else ""
            print(f"{workload:<26} {impl:<55} {fmt(stats.median):>10} {fmt(stats.p10):>10} "
                  f"{fmt(stats.p90):>10} {ratio:>9} {fmt(stats.cpu):>10}", flush=True)

    def median(self, workload, impl):
        return next((s.median for w, i, s in self.rows if w == workload and i == impl), None)


SYNC_BASE = "Host, sync tools on worker threads"
ASYNC_BASE = "AsyncHost, async tools"
RAW = "raw loop of the README, sync tools"


def run_workload(rows, catalogue, count):
    workload = f"{count:,} fields per execute"
    query = "{ %s }" % " ".join(f"{field_name(k)}(i: {k})" for k in range(count))
    expected = {field_name(k): k for k in range(count)}

    def check(text):
        document = json.loads(text)
        assert document == {"data": expected, "errors": []}, text[:300]
        return text

    candidates = []
    with contextlib.ExitStack() as stack:
        loop = asyncio.new_event_loop()
        stack.callback(loop.close)
        for library, mark in rows.libraries:
            for impl, handler, inline in ((SYNC_BASE, echo, False), ("Host, sync tools inline", echo, True),
                                          ("Host, sync tools with a hint (i: int)", echo_typed, False),
                                          ("Host, async tools (its own loop thread)", echo_async, False)):
                if rows.wanted(workload, impl + mark):
                    host = stack.enter_context(library.Host(bound_tools(catalogue, handler, inline, library)))
                    check(host.execute(query))
                    versus = impl if mark else None if impl == SYNC_BASE else SYNC_BASE
                    candidates.append((impl + mark, functools.partial(host.execute, query), count, versus))
            if rows.wanted(workload, ASYNC_BASE + mark):
                async_host = library.AsyncHost(bound_tools(catalogue, echo_async, library=library))
                loop.run_until_complete(async_host.start())
                stack.callback(functools.partial(lambda h: loop.run_until_complete(h.aclose()), async_host))
                check(loop.run_until_complete(async_host.execute(query)))
                candidates.append((ASYNC_BASE + mark, functools.partial(
                    lambda h: loop.run_until_complete(h.execute(query)), async_host), count,
                    ASYNC_BASE if mark else None))
        if rows.wanted(workload, RAW):
            engine = _graphql.SchemaEngine(catalogue)
            stack.enter_context(RawLoop(engine, {key: echo for key in tool_keys(catalogue)}))
            check(engine.execute(query))
            candidates.append((RAW, functools.partial(engine.execute, query), count, SYNC_BASE))
        if gql is not None:
            sync_schema, async_schema = core_schema(catalogue, echo), core_schema(catalogue, echo_async)
            document = gql.parse(query)
            assert not gql.validate(sync_schema, document)
            check(document_text(gql.graphql_sync(sync_schema, query)))
            check(document_text(loop.run_until_complete(gql.graphql(async_schema, query))))
            candidates += [
                ("graphql-core, sync resolvers", lambda: document_text(gql.graphql_sync(sync_schema, query)),
                 count, SYNC_BASE),
                ("graphql-core pre-parsed, sync resolvers",
                 lambda: document_text(gql.execute_sync(sync_schema, document)), count, SYNC_BASE),
                ("graphql-core, async resolvers",
                 lambda: document_text(loop.run_until_complete(gql.graphql(async_schema, query))), count,
                 ASYNC_BASE),
                ("graphql-core pre-parsed, async resolvers",
                 lambda: document_text(loop.run_until_complete(gql.execute(async_schema, document))), count,
                 ASYNC_BASE),
            ]
        rows.measure(workload, candidates)


def run_waiting(rows, catalogue, count=WAITING_FIELDS):
    """Tools that wait 1 ms: how many calls a host lets wait at once."""
    workload = f"{count:,} fields, tools wait {WAIT_MS:g} ms"
    query = "{ %s }" % " ".join(f"{field_name(k)}(i: {k})" for k in range(count))
    expected = {"data": {field_name(k): k for k in range(count)}, "errors": []}

    def check(text):
        assert json.loads(text) == expected, text[:300]

    candidates = []
    with contextlib.ExitStack() as stack:
        loop = asyncio.new_event_loop()
        stack.callback(loop.close)
        for library, mark in rows.libraries:
            if rows.wanted(workload, ASYNC_BASE + mark):
                async_host = library.AsyncHost(bound_tools(catalogue, sleeper_async, library=library))
                loop.run_until_complete(async_host.start())
                stack.callback(functools.partial(lambda h: loop.run_until_complete(h.aclose()), async_host))
                check(loop.run_until_complete(async_host.execute(query)))
                candidates.append((ASYNC_BASE + mark, functools.partial(
                    lambda h: loop.run_until_complete(h.execute(query)), async_host), count,
                    ASYNC_BASE if mark else None))
            # The baseline runs its default only: the ceilings are the current package's question.
            for workers in (None,) if mark else (None, 32, 64, 128, 256):
                impl = f"Host, sync tools, {workers or 'default'} workers"
                if rows.wanted(workload, impl + mark):
                    host = stack.enter_context(library.Host(bound_tools(catalogue, sleeper, library=library),
                                                            workers=workers))
                    check(host.execute(query))
                    candidates.append((impl + mark, functools.partial(host.execute, query), count,
                                       impl if mark else ASYNC_BASE))
        rows.measure(workload, candidates)


def nesting_tools(library, host):
    """`s_leaf(i)` echoes; `s_outer(i)` (sync) and `s_outer_async(i)` run
    `{ s_leaf(i) }` as an execute nested in their own call, on `host[0]`."""
    tools = library.ToolSet()
    query = "query($i: Int) { s_leaf(i: $i) }"
    tools.add_tool(echo, "s", "leaf")

    def outer(i):
        return json.loads(host[0].execute(query, {"i": i}))["data"]["s_leaf"]

    async def outer_async(i):
        return json.loads(await host[0].execute(query, {"i": i}))["data"]["s_leaf"]

    tools.add_tool(outer, "s", "outer")
    tools.add_tool(outer_async, "s", "outer_async")
    return tools


def run_nested(rows):
    """An execute of one field whose tool runs one execute nested in its
    call (as agents do), beside an execute of the nested field alone: what
    nesting costs, per outer execute."""
    workload = "1 field, nested once"
    candidates = []
    with contextlib.ExitStack() as stack:
        loop = asyncio.new_event_loop()
        stack.callback(loop.close)
        for library, mark in rows.libraries:
            host = [None]
            host[0] = stack.enter_context(library.Host(nesting_tools(library, host)))
            for impl, query in ((f"Host, {{ s_leaf }}", "{ s_leaf(i: 1) }"),
                                (f"Host, a sync tool nesting {{ s_leaf }}", "{ s_outer(i: 1) }")):
                if rows.wanted(workload, impl + mark):
                    assert json.loads(host[0].execute(query))["errors"] == []
                    candidates.append((impl + mark, functools.partial(host[0].execute, query), 1,
                                       impl if mark else None))
            async_host = [None]
            async_host[0] = library.AsyncHost(nesting_tools(library, async_host))
            loop.run_until_complete(async_host[0].start())
            stack.callback(functools.partial(lambda h: loop.run_until_complete(h.aclose()), async_host[0]))
            for impl, query in ((f"AsyncHost, {{ s_leaf }}", "{ s_leaf(i: 1) }"),
                                (f"AsyncHost, an async tool nesting {{ s_leaf }}", "{ s_outer_async(i: 1) }")):
                if rows.wanted(workload, impl + mark):
                    run = functools.partial(lambda h, q: loop.run_until_complete(h.execute(q)), async_host[0], query)
                    assert json.loads(run())["errors"] == []
                    candidates.append((impl + mark, run, 1, impl if mark else None))
        rows.measure(workload, candidates)


def run_host_work(rows, catalogue):
    """The Python work of serving one call, on one thread and without the
    engine (its two calls answered by a dict lookup): what bounds the rows
    above on the host's side."""
    workload = "host Python work per call"
    keys = tool_keys(catalogue)
    texts = [json.dumps({"request_id": f"tool-call-{n}", "server": s, "tool": t, "arguments": {"i": n},
                         "operation": "query"}, separators=(",", ":")) for n, (s, t) in enumerate(keys)]
    answered = {}

    def raw():
        tools = {key: echo for key in keys}
        for text in texts:
            request = json.loads(text)
            tool = tools[(request["server"], request["tool"])]
            answered.get(request["request_id"], json.dumps(tool(**request["arguments"])))

    serving = Serving(bound_tools(catalogue, echo), allow_unhandled=False, timeout=None, workers=1,
                      max_in_flight=4096)
    serving.calls.respond = serving.calls.fail_call = answered.get
    work = serving._worker()
    pending = serving.pool.pending
    read = make_request_reader()

    def library():
        # The receiving thread's part for every call, then the worker's.
        in_flight, entries = serving.calls.in_flight, serving.entries
        for text in texts:
            request = read(text)
            entry = entries[(request["server"], request["tool"])]
            in_flight[request["request_id"]] = entry
            pending.append((entry, request))
        while pending:
            work(pending.popleft())

    request = json.loads(texts[0])
    rows.measure(workload, [
        ("raw loop (json.loads, call, json.dumps)", raw, len(texts), None),
        ("library (read, dispatch, queue, call, write)", library, len(texts), None),
        ("json.loads of a request", lambda: json.loads(texts[0]), 1, None),
        ("the library's request reader", lambda: read(texts[0]), 1, None),
        ("json.dumps of a result", lambda: json.dumps(request["arguments"]), 1, None),
        ("the library's result writer", lambda: encode_result(request["arguments"]), 1, None),
    ])


def check_goals(rows):
    workload = f"{TOOLS:,} fields per execute"
    m = lambda impl: rows.median(workload, impl)  # noqa: E731
    goals = []
    raw, sync, asyn = m(RAW), m(SYNC_BASE), m(ASYNC_BASE)
    if raw and sync:
        goals.append(("Host adds at most 1 us per call over the raw loop", f"{(sync - raw) / 1e3:+.2f} us",
                      sync - raw <= 1000))
    if (inline := m("Host, sync tools inline")) and raw:
        goals.append(("  (inline sync tools, the same)", f"{(inline - raw) / 1e3:+.2f} us", inline - raw <= 1000))
    if sync and (core := m("graphql-core, sync resolvers")):
        goals.append(("Host, sync tools: 10x graphql-core or more", f"{core / sync:.1f}x", core / sync >= 10))
    if asyn and (core := m("graphql-core, async resolvers")):
        goals.append(("AsyncHost, async tools: 3x graphql-core or more", f"{core / asyn:.1f}x", core / asyn >= 3))
    waiting = f"{WAITING_FIELDS:,} fields, tools wait {WAIT_MS:g} ms"
    if (slept := rows.median(waiting, "Host, sync tools, default workers")) and \
            (awaited := rows.median(waiting, ASYNC_BASE)):
        goals.append(("Host, tools that wait: within 3x of AsyncHost", f"{slept / awaited:.1f}x",
                      slept <= 3 * awaited))
    if goals:
        print("\n# goals")
        for text, value, ok in goals:
            print(f"{'met    ' if ok else 'NOT MET'}  {text:<56} {value}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="short samples, for a check in seconds")
    parser.add_argument("--only", help="run only rows whose workload or implementation contains this text")
    parser.add_argument("--json", help="also write the rows to this file")
    parser.add_argument("--fields", default="1000,10", help="fields per execute, comma-separated")
    parser.add_argument("--baseline", help="a directory holding an earlier copy of the package, to run "
                        "its library rows beside the current ones")
    parser.add_argument("--wait-ms", type=float, default=1.0, help="how long the waiting tools wait")
    args = parser.parse_args()
    global WAIT_MS
    WAIT_MS = args.wait_ms
    libraries = [(zarnic_lite_graphql, "")]
    if args.baseline:
        baseline = pathlib.Path(args.baseline).resolve()
        sys.path.insert(0, str(baseline.parent))
        libraries.append((importlib.import_module(baseline.name), " (baseline)"))
    sys.setswitchinterval(0.005)
    print(f"# {time.strftime('%Y-%m-%d')}  {machine()}")
    print(f"# tool calls through the host library, {TOOLS:,}-tool catalogue, echo tools; time per call")
    print(f"{'workload':<26} {'implementation':<55} {'median':>10} {'p10':>10} {'p90':>10} {'x':>9} "
          f"{'cpu':>10}")
    rows = Rows(args.quick, args.only, libraries)
    catalogue = catalogue_text(TOOLS)
    for count in (int(c) for c in args.fields.split(",")):
        run_workload(rows, catalogue, count)
    run_waiting(rows, catalogue)
    run_nested(rows)
    run_host_work(rows, catalogue)
    check_goals(rows)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(
            [{"workload": w, "implementation": i, "median_ns": s.median, "p10_ns": s.p10, "p90_ns": s.p90,
              "cpu_ns": s.cpu, "samples": s.samples} for w, i, s in rows.rows], indent=1))


if __name__ == "__main__":
    main()
