"""Benchmarks of the _graphql engine beside its peers, measured in one run.

Every workload runs on three implementations where it applies:

- _graphql: the extension module (import path set by bench/run).
- graphql-core: an equivalent schema, one field per tool with a generic JSON
  argument, run with graphql_sync / graphql (asyncio for bridged calls), and
  again with the document parsed and validated once beforehand ("pre-parsed",
  its best case).
- plain Python: a bounded queue.Queue of request texts, one
  concurrent.futures.Future per call, JSON texts both ways (bridge workloads
  and construction only).

Each row gives the median time per operation with the 10th and 90th
percentiles of the samples; a sample times a batch of calls sized so that
the timer's own cost vanishes. The last column is how many times the peer's
median is the engine's. Garbage collection is off while samples are taken.

    python3 bench/bench_engine.py [--quick] [--only SUBSTRING] [--json FILE]
    python3 bench/bench_engine.py --write-data DIR   # texts for the C++ benchmarks
    python3 bench/bench_engine.py --cpp-summary FILE # table of a C++ run's JSON output
"""
import argparse
import asyncio
import concurrent.futures
import gc
import itertools
import json
import mmap
import os
import pathlib
import platform
import queue
import resource
import statistics
import sys
import threading
import time

import _graphql

try:
    import graphql as gql
    from graphql.utilities import value_from_ast_untyped
except ImportError:  # the engine's own rows still run
    gql = None

perf_counter_ns = time.perf_counter_ns
STUB = "SchemaEngine stub resolved {}.{} but CallBridge is not wired yet"
ANSWER = '{"content":[{"type":"text","text":"ok"}],"isError":false}'
HOST_POLL_MS = 50
BOUND_S = 60  # every wait on another thread gives up after this


# ---------------------------------------------------------------- workloads

TOOLS_PER_SERVER = 100


def catalogue_doc(tools):
    """A catalogue shaped like real tool metadata: servers with descriptions,
    tools with a description, annotations and an input schema (which the
    engine reads over). About 230 bytes per tool written compactly."""
    servers = []
    for s in range((tools + TOOLS_PER_SERVER - 1) // TOOLS_PER_SERVER):
        count = min(TOOLS_PER_SERVER, tools - s * TOOLS_PER_SERVER)
        servers.append({
            "server": f"srv_{s:03d}",
            "serverDescription": f"Server number {s}, serving records",
            "tools": [{
                "name": f"tool_{t:03d}",
                "description": f"Reads record {t} of server {s} and returns it as text.",
                "annotations": {"readOnlyHint": t % 3 != 0},
                "inputSchema": {"type": "object",
                                "properties": {"id": {"type": "string"},
                                               "limit": {"type": "integer"}}},
            } for t in range(count)],
        })
    return servers


def catalogue_text(tools, indent=None):
    return json.dumps(catalogue_doc(tools), indent=indent, separators=None if indent else (",", ":"))


def field_name(index):
    return f"srv_{index // TOOLS_PER_SERVER:03d}_tool_{index % TOOLS_PER_SERVER:03d}"


def last_fields(tools, count):
    return [field_name(i) for i in range(tools - count, tools)]


def answer_100k():
    """A tool answer of about 100 KB: records with text, numbers and lists."""
    records = []
    i = 0
    while len(json.dumps(records, separators=(",", ":"))) < 100_000:
        records.append({"id": i, "title": f"Record number {i} of the result set",
                        "score": i * 0.37 + 0.5, "active": i % 2 == 0,
                        "tags": ["alpha", "beta", f"t{i % 17}"],
                        "owner": {"name": f"user{i % 13}", "id": -i}})
        i += 1
    return json.dumps({"content": [{"type": "text", "text": "records"}], "records": records},
                      separators=(",", ":"))


def big_literal():
    """An argument object literal of about 3.5 KB, in GraphQL syntax."""
    sections = []
    i = 0
    while True:
        sections.append({"heading": f"Section {i}", "body": "Lorem ipsum dolor sit amet, " * 2,
                         "weight": 1.5 + i, "tags": ["a", "b", "c"], "draft": i % 2 == 0})
        literal = graphql_literal({"title": "A long document", "sections": sections})
        if len(literal) >= 3500:
            return literal
        i += 1


def graphql_literal(value):
    if isinstance(value, dict):
        return "{" + ", ".join(f"{k}: {graphql_literal(v)}" for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ", ".join(graphql_literal(v) for v in value) + "]"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return json.dumps(value)
    return repr(value)


NESTED_QUERY = """query Find($name: String, $limit: Int, $tags: [String]) {
  %s(filter: {name: $name, tags: $tags, range: {min: 1, max: 10.5}, exact: true}, limit: $limit, order: DESC)
}"""
NESTED_ARGS = "filter: {name: $name, tags: $tags, range: {min: 1, max: 10.5}, exact: true}, limit: $limit, order: DESC"
NESTED_VARIABLES = {"name": "widget", "limit": 25, "tags": ["a", "b", "c"]}


def write_data(directory):
    """The texts the C++ benchmarks read, so both sides measure the same bytes."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "catalogue_10000.json").write_text(catalogue_text(10_000))
    (directory / "catalogue_10000_indented.json").write_text(catalogue_text(10_000, indent=2))
    (directory / "answer_100k.json").write_text(answer_100k())
    five = " ".join(last_fields(1000, 5))
    queries = {
        "typename": "{ __typename }",
        "five_fields": "{ %s }" % five,
        "nested_variables": NESTED_QUERY % field_name(1),
        "literal_3_5k": "{ %s(document: %s) }" % (field_name(2), big_literal()),
    }
    for name, text in queries.items():
        (directory / f"query_{name}.graphql").write_text(text)
    (directory / "variables.json").write_text(json.dumps(NESTED_VARIABLES))


# ---------------------------------------------------------------- timing

def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


class Stats:
    def __init__(self, per_op_ns, faults_per_op=0.0):
        self.faults = faults_per_op
        per_op_ns = sorted(per_op_ns)
        self.samples = len(per_op_ns)
        self.median = statistics.median(per_op_ns)
        if len(per_op_ns) >= 2:
            deciles = statistics.quantiles(per_op_ns, n=10, method="inclusive")
            self.p10, self.p90 = deciles[0], deciles[-1]
        else:
            self.p10 = self.p90 = self.median


class Timer:
    def __init__(self, quick):
        self.budget = 0.08 if quick else 0.6  # seconds per row
        self.min_samples = 3 if quick else 9
        self.max_samples = 30 if quick else 60

    def measure(self, fn, per_call=1, after_sample=None, max_batch=None):
        """Times fn() in batches; each sample is ns per operation, where one
        call of fn performs `per_call` operations. `after_sample` runs after
        each batch, untimed (to drop what the batch built)."""
        gc.collect()
        gc.disable()
        try:
            fn()
            t0 = perf_counter_ns()
            fn()
            once = max(perf_counter_ns() - t0, 1)
            target = self.budget * 1e9 / self.max_samples
            inner = max(1, int(target / once))
            if max_batch is not None:
                inner = min(inner, max_batch)
            if after_sample is not None:
                after_sample()
            samples = []
            faults = minor_faults()
            deadline = perf_counter_ns() + self.budget * 1e9
            while len(samples) < self.max_samples and (
                    len(samples) < self.min_samples or perf_counter_ns() < deadline):
                t0 = perf_counter_ns()
                for _ in itertools.repeat(None, inner):
                    fn()
                samples.append((perf_counter_ns() - t0) / inner / per_call)
                if after_sample is not None:
                    after_sample()
            faults = (minor_faults() - faults) / (len(samples) * inner * per_call)
            return Stats(samples, faults)
        finally:
            gc.enable()


# ---------------------------------------------------------------- peers

def walk_catalogue(doc):
    """The peers' catalogue reader: groups with a server and their tools."""
    fields = {}
    for group in doc:
        server = group["server"]
        for tool in group["tools"]:
            name = f"{server}_{tool['name']}"
            fields.setdefault(name, (server, tool["name"], tool.get("description", ""),
                                     tool.get("annotations", {}).get("readOnlyHint", True)))
    return fields


def stub(server, tool):
    return {"isError": True, "json": None, "text": STUB.format(server, tool)}


class PlainCatalogue:
    """The plain-Python peer's engine: the catalogue as a dict."""

    def __init__(self, text):
        self.fields = walk_catalogue(json.loads(text))


if gql is not None:
    def _parse_json_literal(node, variables=None):
        return value_from_ast_untyped(node, variables)

    JSON_SCALAR = gql.GraphQLScalarType(
        "JSON", serialize=lambda v: v, parse_value=lambda v: v, parse_literal=_parse_json_literal)


class CoreSchema:
    """graphql-core's equivalent of an engine: one field per tool, each with
    one generic JSON argument "arguments", plus search, servers and
    __typename. Resolvers give the stub result, or (bridged) queue a request
    and await its answer through asyncio."""

    def __init__(self, text, bridge=None):
        self.fields = walk_catalogue(json.loads(text))
        self.bridge = bridge
        fields = {
            "search": gql.GraphQLField(gql.GraphQLList(JSON_SCALAR), resolve=self._search),
            "servers": gql.GraphQLField(gql.GraphQLList(JSON_SCALAR), resolve=self._servers),
        }
        for name, (server, tool, _, read_only) in self.fields.items():
            fields[name] = gql.GraphQLField(
                JSON_SCALAR, args={"arguments": gql.GraphQLArgument(JSON_SCALAR)},
                resolve=self._resolver(server, tool, read_only))
        self.schema = gql.GraphQLSchema(query=gql.GraphQLObjectType("Query", fields))

    def _resolver(self, server, tool, read_only):
        if self.bridge is None:
            return lambda root, info, arguments=None: stub(server, tool)
        bridge = self.bridge
        operation = "query" if read_only else "mutation"

        async def resolve(root, info, arguments=None):
            text = await bridge.call(server, tool, arguments or {}, operation)
            return json.loads(text)
        return resolve

    def _search(self, root, info, **_):
        return [{"description": d, "field": name, "readOnly": r, "server": s, "tool": t}
                for name, (s, t, d, r) in self.fields.items()]

    def _servers(self, root, info, **_):
        servers = {}
        for s, _, _, r in self.fields.values():
            entry = servers.setdefault(s, [0, 0])
            entry[0] += 1
            entry[1] += 1 if r else 0
        return [{"description": "", "name": s, "readOnlyCount": ro, "toolCount": n}
                for s, (n, ro) in sorted(servers.items())]

    def execute_sync(self, source, variables=None):
        result = gql.graphql_sync(self.schema, source, variable_values=variables)
        return json.dumps({"data": result.data, "errors": [e.formatted for e in result.errors or []]})

    def prepare(self, source):
        document = gql.parse(source)
        errors = gql.validate(self.schema, document)
        assert not errors, errors
        return document

    def execute_prepared(self, document, variables=None):
        result = gql.execute_sync(self.schema, document, variable_values=variables)
        return json.dumps({"data": result.data, "errors": [e.formatted for e in result.errors or []]})


def core_query(fields, arguments=None):
    """The graphql-core spelling of a query: arguments go into the one JSON
    argument."""
    if arguments is None:
        return "{ %s }" % " ".join(fields)
    return "{ %s }" % " ".join(f"{f}(arguments: {{{arguments}}})" for f in fields)


class PlainBridge:
    """The plain-Python bridge: a bounded queue of request texts, a dict of
    pending futures, JSON texts both ways."""

    def __init__(self):
        self.requests = queue.Queue(maxsize=1024)
        self.pending = {}
        self.numbers = itertools.count(1)
        self.lock = threading.Lock()

    def call(self, server, tool, arguments, operation):
        request_id = f"tool-call-{next(self.numbers)}"
        future = concurrent.futures.Future()
        with self.lock:
            self.pending[request_id] = future
        self.requests.put(json.dumps({"request_id": request_id, "server": server, "tool": tool,
                                      "arguments": arguments, "operation": operation},
                                     separators=(",", ":")))
        return future

    def receive(self, timeout_ms):
        try:
            return self.requests.get(timeout=timeout_ms / 1000)
        except queue.Empty:
            return None

    def respond(self, request_id, text):
        with self.lock:
            future = self.pending.pop(request_id, None)
        if future is None:
            return False
        future.set_result(text)
        return True

    def execute(self, catalogue, fields):
        """`fields`: (response key, field name, arguments)."""
        futures = []
        for key, name, arguments in fields:
            server, tool, _, read_only = catalogue.fields[name]
            futures.append((key, self.call(server, tool, arguments, "query" if read_only else "mutation")))
        data = {key: json.loads(future.result(BOUND_S)) for key, future in futures}
        return json.dumps({"data": data, "errors": []})


class AsyncioBridge(PlainBridge):
    """graphql-core's bridge: the same queue, with asyncio futures answered
    through the loop of the execution that waits for them."""

    def call(self, server, tool, arguments, operation):
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        request_id = f"tool-call-{next(self.numbers)}"
        with self.lock:
            self.pending[request_id] = (loop, future)
        self.requests.put(json.dumps({"request_id": request_id, "server": server, "tool": tool,
                                      "arguments": arguments, "operation": operation},
                                     separators=(",", ":")))
        return future

    def respond(self, request_id, text):
        with self.lock:
            entry = self.pending.pop(request_id, None)
        if entry is None:
            return False
        loop, future = entry
        loop.call_soon_threadsafe(future.set_result, text)
        return True


class Host:
    """One host thread serving a bridge: receive, decode the request, answer
    with a fixed text. The same loop for every implementation."""

    def __init__(self, receive, respond, answer=ANSWER):
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, args=(receive, respond, answer), daemon=True)

    def _serve(self, receive, respond, answer):
        loads = json.loads
        stop = self.stop
        while not stop.is_set():
            text = receive(HOST_POLL_MS)
            if text is None:
                continue
            respond(loads(text)["request_id"], answer)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(BOUND_S)
        assert not self.thread.is_alive(), "host thread did not stop"


# ---------------------------------------------------------------- runner

class Bench:
    def __init__(self, quick, only):
        self.timer = Timer(quick)
        self.quick = quick
        self.only = only
        self.rows = []  # (workload, impl, Stats, unit note)
        self.group = None
        self.memory = None  # (executes, resident at the start, growth) from run_memory
        self.amplification = []  # (workload, report) from run_amplification

    def wanted(self, workload):
        return self.only is None or self.only in workload

    def row(self, workload, impl, fn, per_call=1, **options):
        if not self.wanted(workload):
            return None
        stats = self.timer.measure(fn, per_call, **options)
        self.rows.append((workload, impl, stats))
        self._print_row(workload, impl, stats)
        return stats

    def _print_row(self, workload, impl, stats):
        engine = next((s for w, i, s in self.rows if w == workload and i == "_graphql"), None)
        ratio = ""
        if engine is not None and impl != "_graphql":
            ratio = f"{stats.median / engine.median:9.1f}x"
        label = workload if workload != self.group else ""
        self.group = workload
        print(f"{label:<44} {impl:<22} {fmt(stats.median):>10} {fmt(stats.p10):>10} "
              f"{fmt(stats.p90):>10} {ratio:>10} {stats.faults:>8.1f}", flush=True)

    def median(self, workload, impl):
        for w, i, s in self.rows:
            if w == workload and i == impl:
                return s.median
        return None


def fmt(ns):
    if ns < 1_000:
        return f"{ns:.0f} ns"
    if ns < 1_000_000:
        return f"{ns / 1e3:.2f} us" if ns < 10_000 else f"{ns / 1e3:.1f} us"
    if ns < 1_000_000_000:
        return f"{ns / 1e6:.2f} ms"
    return f"{ns / 1e9:.2f} s"


def run_construction(bench):
    sizes = [10, 1_000, 10_000]
    for size in sizes:
        text = catalogue_text(size)
        workload = f"construct engine, {size:,} tools ({len(text) / 1e6:.2f} MB)"
        if not bench.wanted(workload):
            continue
        # What a batch builds is dropped after it, untimed: destruction (which
        # joins an engine's threads) is not construction.
        built = []
        keep = dict(after_sample=built.clear, max_batch=8)
        bench.row(workload, "_graphql", lambda: built.append(_graphql.SchemaEngine(text)), **keep)
        if gql is not None:
            bench.row(workload, "graphql-core", lambda: built.append(CoreSchema(text)), **keep)
        bench.row(workload, "plain Python", lambda: built.append(PlainCatalogue(text)), **keep)
    if bench.wanted("json.loads"):
        text = catalogue_text(10_000)
        stats = bench.row("json.loads, 10,000-tool catalogue", "python json", lambda: json.loads(text))
        print(f"{'':<44} {'  = ' + format(len(text) / stats.median * 1e3, '.0f') + ' MB/s'}")


def run_stub_queries(bench):
    small = catalogue_text(1_000)
    large = catalogue_text(10_000)
    engine_1k = _graphql.SchemaEngine(small)
    engine_10k = _graphql.SchemaEngine(large)
    core_1k = CoreSchema(small) if gql else None
    core_10k = CoreSchema(large) if gql else None
    cases = [
        ("{ __typename }", engine_1k, core_1k, "{ __typename }", "{ __typename }", None),
    ]
    for tools, engine, core in ((1_000, engine_1k, core_1k), (10_000, engine_10k, core_10k)):
        one = last_fields(tools, 1)
        five = last_fields(tools, 5)
        cases.append((f"one stub tool field, {tools:,} tools", engine, core,
                      "{ %s }" % one[0], core_query(one), None))
        cases.append((f"five stub tool fields, {tools:,} tools", engine, core,
                      "{ %s }" % " ".join(five), core_query(five), None))
    cases.append(("{ search }, 1,000 tools", engine_1k, core_1k, "{ search }", "{ search }", None))
    cases.append(("{ servers }, 1,000 tools", engine_1k, core_1k, "{ servers }", "{ servers }", None))
    variables = json.dumps(NESTED_VARIABLES)
    cases.append(("variables + nested argument objects", engine_1k, core_1k,
                  NESTED_QUERY % field_name(1),
                  "query Find($name: JSON, $limit: JSON, $tags: JSON) { %s(arguments: {%s}) }"
                  % (field_name(1), NESTED_ARGS), NESTED_VARIABLES))
    literal = big_literal()
    cases.append((f"{len(literal) / 1000:.1f} KB argument literal", engine_1k, core_1k,
                  "{ %s(document: %s) }" % (field_name(2), literal),
                  "{ %s(arguments: {document: %s}) }" % (field_name(2), literal), None))

    for workload, engine, core, query, core_source, core_variables in cases:
        if not bench.wanted(workload):
            continue
        engine_variables = variables if core_variables is not None else None
        document = json.loads(engine.execute(query, engine_variables))
        assert not document["errors"], document
        bench.row(workload, "_graphql", lambda: engine.execute(query, engine_variables))
        if core is not None:
            result = json.loads(core.execute_sync(core_source, core_variables))
            assert not result["errors"], result
            bench.row(workload, "graphql-core", lambda: core.execute_sync(core_source, core_variables))
            prepared = core.prepare(core_source)
            bench.row(workload, "graphql-core pre-parsed",
                      lambda: core.execute_prepared(prepared, core_variables))


def bridge_fields(count):
    return [field_name(i) for i in range(count)]


def run_bridge(bench):
    text = catalogue_text(1_000)
    engine = _graphql.SchemaEngine(text)
    engine.attach_call_bridge()
    plain_catalogue = PlainCatalogue(text)
    plain = PlainBridge()
    abridge = AsyncioBridge()
    core = CoreSchema(text, bridge=abridge) if gql else None
    loop = asyncio.new_event_loop()

    counts = [1, 10, 100, 1_000]
    for count in counts:
        names = bridge_fields(count)
        workload = f"bridge, per call: {count:,} field{'s' if count > 1 else ''} per execute"
        if not bench.wanted(workload):
            continue
        query = "{ %s }" % " ".join(f"{n}(i: {k})" for k, n in enumerate(names))
        plain_fields = [(n, n, {"i": k}) for k, n in enumerate(names)]
        core_source = "{ %s }" % " ".join(f"{n}(arguments: {{i: {k}}})" for k, n in enumerate(names))
        with Host(engine.receive_tool_call, engine.respond_tool_call):
            check = json.loads(engine.execute(query))
            assert check["data"][names[-1]] == json.loads(ANSWER), check
            bench.row(workload, "_graphql", lambda: engine.execute(query), per_call=count)
        if core is not None:
            with Host(abridge.receive, abridge.respond):
                check = loop.run_until_complete(gql.graphql(core.schema, core_source))
                assert not check.errors, check.errors
                bench.row(workload, "graphql-core", lambda: json.dumps(
                    loop.run_until_complete(gql.graphql(core.schema, core_source)).data), per_call=count)
                prepared = core.prepare(core_source)
                bench.row(workload, "graphql-core pre-parsed", lambda: json.dumps(
                    loop.run_until_complete(gql.execute(core.schema, prepared)).data), per_call=count)
        with Host(plain.receive, plain.respond):
            bench.row(workload, "plain Python", lambda: plain.execute(plain_catalogue, plain_fields),
                      per_call=count)

    workload = "bridge, per execute: 4 threads x 10 fields"
    if bench.wanted(workload):
        run_threads(bench, workload, engine, plain, plain_catalogue, core, abridge)

    answer = answer_100k()
    workload = f"bridge, per execute: 10 answers of {len(answer) // 1000} KB"
    if bench.wanted(workload):
        names = bridge_fields(10)
        query = "{ %s }" % " ".join(names)
        with Host(engine.receive_tool_call, engine.respond_tool_call, answer):
            check = json.loads(engine.execute(query))
            assert check["data"][names[0]] == json.loads(answer)
            stats = bench.row(workload, "_graphql", lambda: engine.execute(query))
        if core is not None:
            with Host(abridge.receive, abridge.respond, answer):
                bench.row(workload, "graphql-core", lambda: json.dumps(
                    loop.run_until_complete(gql.graphql(core.schema, query)).data))
        with Host(plain.receive, plain.respond, answer):
            bench.row(workload, "plain Python",
                      lambda: plain.execute(plain_catalogue, [(n, n, {}) for n in names]))
        print(f"{'':<44}   = {10 * len(answer) / stats.median * 1e3:.0f} MB/s of answers through _graphql")
    loop.close()
    engine.detach_call_bridge()


def run_threads(bench, workload, engine, plain, plain_catalogue, core, abridge):
    """Four threads execute ten-field queries at once; one host serves them.
    A sample is a round of `per_thread` executes on each thread; the time is
    per execute."""
    names = bridge_fields(10)
    query = "{ %s }" % " ".join(names)
    per_thread = 20 if bench.quick else 50
    threads = 4

    def rounds(one_execute_factory):
        def one_round():
            barrier = threading.Barrier(threads + 1)
            errors = []

            def worker():
                execute = one_execute_factory()
                barrier.wait(BOUND_S)
                try:
                    for _ in range(per_thread):
                        execute()
                except Exception as error:  # reported after the round
                    errors.append(error)
            workers = [threading.Thread(target=worker) for _ in range(threads)]
            for w in workers:
                w.start()
            barrier.wait(BOUND_S)
            for w in workers:
                w.join(BOUND_S)
            assert not errors, errors
        return one_round

    with Host(engine.receive_tool_call, engine.respond_tool_call):
        bench.row(workload, "_graphql", rounds(lambda: lambda: engine.execute(query)),
                  per_call=threads * per_thread)
    if core is not None:
        def core_execute():
            loop = asyncio.new_event_loop()
            return lambda: loop.run_until_complete(gql.graphql(core.schema, query))
        with Host(abridge.receive, abridge.respond):
            bench.row(workload, "graphql-core", rounds(core_execute), per_call=threads * per_thread)
    fields = [(n, n, {}) for n in names]
    with Host(plain.receive, plain.respond):
        bench.row(workload, "plain Python", rounds(lambda: lambda: plain.execute(plain_catalogue, fields)),
                  per_call=threads * per_thread)


def run_floor(bench):
    """The host's own Python work per call: decode a request text and make
    two calls into C. And what first touching fresh memory costs on this
    machine, which explains rows that allocate much."""
    engine = _graphql.SchemaEngine()
    request = ('{"request_id":"tool-call-12345","server":"srv_000","tool":"tool_001",'
               '"arguments":{"i":1},"operation":"query"}')
    loads = json.loads
    count = engine.tool_count

    def host_work():
        loads(request)["request_id"]
        count()
        count()
    bench.row("floor: host Python work per call", "python", host_work)

    def touch_fresh_megabyte():
        with mmap.mmap(-1, 1 << 20) as memory:
            for offset in range(0, 1 << 20, mmap.PAGESIZE):
                memory[offset] = 1
    bench.row("floor: first touch of 1 MB of fresh memory", "python mmap", touch_fresh_megabyte)


def resident_bytes():
    """The process's resident memory now (not its peak)."""
    return int(pathlib.Path("/proc/self/statm").read_text().split()[1]) * mmap.PAGESIZE


def run_memory(bench):
    """Resident memory over a million executes of a one-field query with the
    bridge detached, after a warm-up of 100,000: it must stay flat."""
    workload = "memory over 1,000,000 executes"
    if not bench.wanted(workload):
        return
    engine = _graphql.SchemaEngine(catalogue_text(1_000))
    query = "{ %s(i: 1) __typename }" % field_name(0)
    execute = engine.execute
    total = 100_000 if bench.quick else 1_000_000
    for _ in range(100_000):
        execute(query)
    gc.collect()
    start = resident_bytes()
    for _ in range(total):
        execute(query)
    gc.collect()
    grown = resident_bytes() - start
    bench.memory = (total, start, grown)
    print(f"{workload:<44} {'_graphql':<22} resident {start / 1e6:.1f} MB after the warm-up, "
          f"{grown / 1e6:+.2f} MB after {total:,} more")


# One execute whose output (or cost) may be far larger than its input, in an
# interpreter of its own so that its peak resident memory is its own. Cases:
# "variable": a 1 MB variable named 4,000 times, bridge detached (nothing is
# written, so nothing may grow with the references); "request": the same
# variable named 100 times in a bridged field (the request text carries it
# 100 times); "search": many aliases of `search` (the document carries the
# catalogue once per alias). Prints one JSON line: the median seconds per
# execute, the growth of the peak resident memory and the output's size.
AMPLIFICATION_CHILD = r"""
import json, resource, statistics, sys, threading, time
import _graphql

def peak_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

case, repeat, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
one_tool = json.dumps([{"server": "s", "tools": [{"name": "t"}]}])
times, size = [], 0
if case == "variable":
    engine = _graphql.SchemaEngine(one_tool)
    variables = json.dumps({"v": "x" * 2**20})
    query = "query($v: String) { s_t(a: [" + ", ".join(["$v"] * count) + "]) }"
    before = peak_bytes()
    for _ in range(repeat):
        t0 = time.perf_counter()
        size = len(engine.execute(query, variables))
        times.append(time.perf_counter() - t0)
elif case == "request":
    engine = _graphql.SchemaEngine(one_tool)
    engine.attach_call_bridge()
    variables = json.dumps({"v": "x" * 2**20})
    query = "query($v: String) { s_t(a: [" + ", ".join(["$v"] * count) + "]) }"
    before = peak_bytes()
    for _ in range(repeat):
        t0 = time.perf_counter()
        done = []
        worker = threading.Thread(target=lambda: done.append(engine.execute(query, variables)))
        worker.start()
        request = engine.receive_tool_call(timeout_ms=60_000)
        size = len(request)
        # The id is the first member; the host does not decode the rest.
        start = len('{"request_id":"')
        engine.respond_tool_call(request[start:request.index('"', start)], "1")
        del request
        worker.join(60)
        times.append(time.perf_counter() - t0)
else:
    engine = _graphql.SchemaEngine(sys.stdin.read())
    query = "{" + " ".join(f"a{i}: search" for i in range(count)) + "}"
    before = peak_bytes()
    for _ in range(repeat):
        t0 = time.perf_counter()
        size = len(engine.execute(query))
        times.append(time.perf_counter() - t0)
print(json.dumps({"seconds": statistics.median(times), "peak_growth": peak_bytes() - before, "size": size}))
"""


def run_amplification(bench):
    """What one execute costs when its output, or its arguments, are many
    times its input; see AMPLIFICATION_CHILD."""
    import subprocess
    repeat = 3 if bench.quick else 9
    cases = [
        ("variable of 1 MB named 4,000 times, detached", "variable", 4000, ""),
        ("request naming a 1 MB variable 100 times", "request", 100, ""),
        ("document of 1,000 aliases of search", "search", 1000, catalogue_text(1_000)),
    ]
    for workload, case, count, stdin in cases:
        if not bench.wanted(workload):
            continue
        run = subprocess.run([sys.executable, "-c", AMPLIFICATION_CHILD, case, str(repeat), str(count)],
                             input=stdin, capture_output=True, text=True, timeout=BOUND_S * 10)
        if run.returncode != 0:
            print(f"{workload:<44} failed: {run.stderr.strip()[-300:]}")
            continue
        report = json.loads(run.stdout)
        bench.amplification.append((workload, report))
        print(f"{workload:<44} {'_graphql':<22} {fmt(report['seconds'] * 1e9):>10} per execute, "
              f"output {report['size'] / 1e6:.1f} MB, peak resident {report['peak_growth'] / 1e6:+.1f} MB",
              flush=True)


def check_goals(bench):
    """The performance goals that these rows measure, each as a ratio or a
    bound taken from this run."""
    m = bench.median
    goals = []

    def goal(text, value, ok):
        if value is not None:
            goals.append((text, value, ok))

    typename = m("{ __typename }", "_graphql")
    one = m("one stub tool field, 1,000 tools", "_graphql")
    five = m("five stub tool fields, 1,000 tools", "_graphql")
    for name, t, workload in (("{ __typename }", typename, "{ __typename }"),
                              ("one stub field", one, "one stub tool field, 1,000 tools")):
        if t is None:
            continue
        goal(f"{name}: at most 1.5 us per execute", fmt(t), t <= 1500)
        core, pre = m(workload, "graphql-core"), m(workload, "graphql-core pre-parsed")
        if core:
            goal(f"{name}: over 250x graphql-core", f"{core / t:.0f}x", core / t > 250)
        if pre:
            goal(f"{name}: over 4x graphql-core pre-parsed", f"{pre / t:.1f}x", pre / t > 4)
    if five is not None:
        goal("five stub fields: at most 4 us", fmt(five), five <= 4000)
    for fields in ("one stub tool field", "five stub tool fields"):
        small, large = m(f"{fields}, 1,000 tools", "_graphql"), m(f"{fields}, 10,000 tools", "_graphql")
        if small and large:
            goal(f"{fields}: 10,000 tools within 1.1x of 1,000", f"{large / small:.2f}x", large / small <= 1.1)
    for w, i, s in bench.rows:
        if w.startswith("construct engine, 10,000 tools") and i == "_graphql":
            size = float(w.split("(")[1].split(" MB")[0]) * 1e6
            goal("10,000-tool engine in under 10 ms", fmt(s.median), s.median < 10e6)
            goal("catalogue read at 600 MB/s or more", f"{size / s.median * 1e3:.0f} MB/s",
                 size / s.median * 1e3 >= 600)
            core = m(w, "graphql-core")
            if core:
                goal("10,000-tool engine over 20x graphql-core", f"{core / s.median:.0f}x", core / s.median > 20)
        if w.startswith("construct engine, 10 tools") and i == "_graphql":
            goal("10-tool engine (with its runtime) in under 100 us", fmt(s.median), s.median < 100e3)
    per_call = {count: m(f"bridge, per call: {count:,} field{'s' if count > 1 else ''} per execute", impl)
                for count in (1, 1_000) for impl in ("_graphql",)}
    floor = m("floor: host Python work per call", "python")
    many, one = per_call[1_000], per_call[1]
    if many is not None:
        goal("bridge, 1,000 calls in flight: at most 3 us per call", fmt(many), many <= 3000)
        if floor is not None:
            goal("bridge, 1,000 in flight: within 1.6 us of the host's floor", f"+{fmt(many - floor)}",
                 many - floor <= 1600)
        plain = m("bridge, per call: 1,000 fields per execute", "plain Python")
        if plain:
            goal("bridge, 1,000 in flight: over 3.5x the plain-Python bridge", f"{plain / many:.1f}x",
                 plain / many > 3.5)
    if one is not None:
        goal("bridge, one call at a time: at most 25 us per round trip", fmt(one), one <= 25000)
        plain = m("bridge, per call: 1 field per execute", "plain Python")
        if plain:
            goal("bridge, one call at a time: 2x the plain-Python bridge", f"{plain / one:.1f}x", plain / one >= 2)
    threads = m("bridge, per execute: 4 threads x 10 fields", "_graphql")
    if threads is not None:
        rate = 10 / threads * 1e9
        goal("bridge, 4 executing threads: 250,000 calls/s or more", f"{rate:,.0f} calls/s", rate >= 250_000)
    for workload, report in bench.amplification:
        if workload.startswith("variable of 1 MB"):
            goal("a variable named 4,000 times: under 50 MB and well under 1 s",
                 f"{report['peak_growth'] / 1e6:+.1f} MB, {fmt(report['seconds'] * 1e9)}",
                 report["peak_growth"] < 50e6 and report["seconds"] < 0.25)
    if bench.memory:
        total, start, grown = bench.memory
        goal(f"memory flat over {total:,} executes (within 1 MB)", f"{grown / 1e6:+.2f} MB", abs(grown) <= 1e6)
    if not goals:
        return
    print("\n# goals")
    for text, value, ok in goals:
        print(f"{'met    ' if ok else 'NOT MET'}  {text:<52} {value}")


def cpp_summary(path):
    """A C++ run's rows in MB/s (10^6 bytes), each JSON row beside
    rapidjson's DOM reader on the same text."""
    rows = json.loads(pathlib.Path(path).read_text())["benchmarks"]
    speeds = {r["name"]: r for r in rows if r.get("run_type", "iteration") == "iteration"}
    print(f"{'C++ benchmark':<46} {'time':>11} {'MB/s':>9} {'vs rapidjson':>13}")
    for name, r in speeds.items():
        ns = r["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[r["time_unit"]]
        rate = r.get("bytes_per_second")
        mbs = f"{rate / 1e6:9.0f}" if rate else f"{'':9}"
        versus = ""
        if rate and name.startswith("read_json/"):
            peer = speeds.get(name.replace("read_json/", "rapidjson_dom/"))
            if peer and peer.get("bytes_per_second"):
                versus = f"{rate / peer['bytes_per_second']:12.2f}x"
        if r.get("items_per_second"):
            mbs = f"{1e9 / r['items_per_second']:7.0f}ns"  # per item
        print(f"{name:<46} {fmt(ns):>11} {mbs} {versus:>13}")

    def rate(name):
        r = speeds.get(name)
        return r.get("bytes_per_second", 0) / 1e6 if r else None
    checks = []
    for text in ("catalogue_10000.json", "catalogue_10000_indented.json"):
        ours, peer = rate(f"read_json/{text}"), rate(f"rapidjson_dom/{text}")
        if ours and peer:
            checks.append((f"read_json at least as fast as rapidjson's DOM on {text}",
                           f"{ours:.0f} vs {peer:.0f} MB/s", ours >= peer))
    for text in ("catalogue_10000.json", "catalogue_10000_indented.json", "answer_100k.json"):
        if (ours := rate(f"write_json/{text}")) is not None:
            checks.append((f"write_json at 1 GB/s or more on {text}", f"{ours:.0f} MB/s", ours >= 1000))
    memory = next((r for n, r in speeds.items() if n.startswith("waiting_call_memory")), None)
    if memory is not None:
        print(f"\nmemory of a waiting tool call: {memory['bytes_per_waiting_call']:.0f} bytes in all, "
              f"{memory['request_bytes']:.0f} of them its request and arguments")
        checks.append(("a waiting tool call: at most 256 bytes beside its request",
                       f"{memory['bytes_beside_request']:.0f} bytes", memory["bytes_beside_request"] <= 256))
    one_pass = rate("read_catalogue/catalogue_10000.json")
    parsed = rate("read_catalogue_parsed/catalogue_10000.json")
    if one_pass and parsed:
        checks.append(("one-pass catalogue read 1.2x read_json plus the walk or more",
                       f"{one_pass / parsed:.2f}x", one_pass / parsed >= 1.2))
    if (ours := rate("read_json/answer_100k.json")) is not None:
        checks.append(("100 KB tool answers decoded at 500 MB/s or more", f"{ours:.0f} MB/s", ours >= 500))
    if checks:
        print("\n# goals")
        for text, value, ok in checks:
            print(f"{'met    ' if ok else 'NOT MET'}  {text:<62} {value}")


def machine():
    cpu = "unknown processor"
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return (f"{cpu}, {os.cpu_count()} processors; Python {platform.python_version()}; "
            f"graphql-core {gql.__version__ if gql else 'absent'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="short samples, for a check in seconds")
    parser.add_argument("--only", help="run only workloads whose name contains this text")
    parser.add_argument("--json", help="also write the rows to this file")
    parser.add_argument("--write-data", metavar="DIR", help="write the C++ benchmarks' texts and stop")
    parser.add_argument("--cpp-summary", metavar="FILE", help="summarise a C++ run's JSON output and stop")
    args = parser.parse_args()
    if args.write_data:
        write_data(args.write_data)
        return
    if args.cpp_summary:
        cpp_summary(args.cpp_summary)
        return
    sys.setswitchinterval(0.005)
    print(f"# {time.strftime('%Y-%m-%d')}  {machine()}")
    print(f"{'workload':<44} {'implementation':<22} {'median':>10} {'p10':>10} {'p90':>10} {'peer/engine':>10}"
          f" {'faults':>8}")
    bench = Bench(args.quick, args.only)
    run_construction(bench)
    run_stub_queries(bench)
    run_bridge(bench)
    run_floor(bench)
    run_memory(bench)
    run_amplification(bench)
    check_goals(bench)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(
            [{"workload": w, "implementation": i, "median_ns": s.median, "p10_ns": s.p10, "p90_ns": s.p90,
              "samples": s.samples} for w, i, s in bench.rows], indent=1))


if __name__ == "__main__":
    main()
