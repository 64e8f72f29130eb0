"""The engine under load from many Python threads at once: executions with
many bridged fields against one engine while several host threads answer
and another one keeps attaching and detaching; engines created and dropped
in a loop; an engine whose last reference goes while a receive waits.

Each test is bounded in rounds and in every wait, and stops by itself. The
default run takes a few seconds; ZARNIC_STRESS_SCALE=N runs N times as many
rounds (for instance under the sanitizers, or before a release)."""
import json
import os
import random
import threading
import time

from _graphql import SchemaEngine
from conftest import DETACHED, catalogue, run_isolated, stub

SCALE = max(1, int(os.environ.get("ZARNIC_STRESS_SCALE") or "1"))
WAIT = 60 * SCALE  # seconds; only reached when something hangs
INVALID_PREFIX = "CallBridge returned invalid JSON: "


def join_all(threads, what):
    deadline = time.monotonic() + WAIT
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    stuck = [t.name for t in threads if t.is_alive()]
    assert not stuck, f"{what} still running after {WAIT} s: {stuck}"


def run_threads(targets, what):
    """Runs each callable on its own thread; re-raises the first failure."""
    failures = []

    def guarded(target):
        try:
            target()
        except BaseException as error:  # noqa: BLE001 - handed to the test thread
            failures.append(error)

    threads = [threading.Thread(target=guarded, args=(t,), name=f"{what}-{i}")
               for i, t in enumerate(targets)]
    for thread in threads:
        thread.start()
    return threads, failures


def answer_kind(arguments):
    """How the host answers a call, decided by the call's own arguments so the
    executing side knows what its field must hold."""
    return ("respond", "respond", "fail", "invalid")[(arguments["t"] + arguments["r"] + arguments["j"]) % 4]


def test_executions_hosts_and_detaches_at_once():
    executors, rounds, fields, hosts = 8, 150 * SCALE, 12, 3
    engine = SchemaEngine(catalogue(("s", ["echo", {"name": "write", "readOnly": False}])))
    engine.attach_call_bridge()
    stop_hosts = threading.Event()
    stop_toggling = threading.Event()
    received = [[] for _ in range(hosts)]   # request ids, per host thread
    accepted = [[] for _ in range(hosts)]   # (request id, kind) whose answer a call took
    rejected = [0] * hosts                  # answers refused (the call was detached)

    def host(index):
        while not stop_hosts.is_set():
            text = engine.receive_tool_call(timeout_ms=5)
            if text is None:
                continue
            request = json.loads(text)
            request_id, arguments = request["request_id"], request["arguments"]
            received[index].append(request_id)
            assert request["server"] == "s" and request["tool"] in ("echo", "write")
            assert request["operation"] == ("query" if request["tool"] == "echo" else "mutation")
            kind = answer_kind(arguments)
            if kind == "respond":
                ok = engine.respond_tool_call(request_id, json.dumps({"id": request_id, "args": arguments}))
            elif kind == "fail":
                ok = engine.fail_tool_call(request_id, f"failed {request_id} {json.dumps(arguments)}")
            else:
                ok = engine.respond_tool_call(request_id, "{not json " + request_id)
            if ok:
                accepted[index].append((request_id, kind))
                # One answer per call: a second one is refused.
                assert engine.respond_tool_call(request_id, "0") is False
            else:
                rejected[index] += 1

    def toggler():
        chance = random.Random(7)
        while not stop_toggling.is_set():
            time.sleep(chance.uniform(0.01, 0.05))
            engine.detach_call_bridge()
            if chance.random() < 0.5:
                time.sleep(0.001)
            engine.attach_call_bridge()

    outcomes = []  # (field value, own arguments) for every tool field

    def executor(t):
        for r in range(rounds):
            selection = " ".join(
                f"f{j}: s_{'write' if j % 3 == 0 else 'echo'}(t: {t}, r: {r}, j: {j}, pad: \"{'x' * j}\")"
                for j in range(fields))
            document = json.loads(engine.execute("mutation { __typename search " + selection + " }"))
            assert document["errors"] == []
            data = document["data"]
            assert data.pop("__typename") == "Query"
            assert [entry["tool"] for entry in data.pop("search")] == ["echo", "write"]
            assert sorted(data) == sorted(f"f{j}" for j in range(fields))
            for j in range(fields):
                outcomes.append((data[f"f{j}"], {"t": t, "r": r, "j": j, "pad": "x" * j}))

    host_threads, host_failures = run_threads([lambda i=i: host(i) for i in range(hosts)], "host")
    toggle_threads, toggle_failures = run_threads([toggler], "toggler")
    started = time.monotonic()
    exec_threads, exec_failures = run_threads([lambda t=t: executor(t) for t in range(executors)], "executor")
    try:
        join_all(exec_threads, "executions")
    finally:
        stop_toggling.set()
        join_all(toggle_threads, "toggler")
        engine.attach_call_bridge()
        # Drain what detaches left queued, then stop the hosts.
        time.sleep(0.05)
        stop_hosts.set()
        join_all(host_threads, "hosts")
    elapsed = time.monotonic() - started
    assert not (exec_failures or host_failures or toggle_failures), \
        (exec_failures + host_failures + toggle_failures)[0]

    all_received = [request_id for ids in received for request_id in ids]
    assert len(all_received) == len(set(all_received)), "a request was received twice"
    assert len(outcomes) == executors * rounds * fields

    # Every field holds its own answer or the right tool error; collect the
    # ids whose answers reached a field.
    reached = []
    invalid_values = 0
    counts = {"answer": 0, "failed": 0, "invalid": 0, "detached": 0, "stub": 0}
    for value, arguments in outcomes:
        tool = "write" if arguments["j"] % 3 == 0 else "echo"
        if value == DETACHED:
            counts["detached"] += 1
        elif value == stub("s", tool):
            counts["stub"] += 1
        elif value.get("isError") is True and value["text"].startswith(INVALID_PREFIX):
            assert answer_kind(arguments) == "invalid", value
            invalid_values += 1
            counts["invalid"] += 1
        elif value.get("isError") is True:
            assert answer_kind(arguments) == "fail", value
            _, request_id, args_text = value["text"].split(" ", 2)
            assert json.loads(args_text) == arguments, "an answer reached the wrong field"
            reached.append(request_id)
            counts["failed"] += 1
        else:
            assert answer_kind(arguments) == "respond", value
            assert value["args"] == arguments, "an answer reached the wrong field"
            reached.append(value["id"])
            counts["answer"] += 1

    # No answer a call accepted was lost, none reached two fields.
    all_accepted = [entry for entries in accepted for entry in entries]
    assert sorted(reached) == sorted(i for i, kind in all_accepted if kind != "invalid")
    assert invalid_values == sum(1 for _, kind in all_accepted if kind == "invalid")
    assert set(reached) <= set(all_received)
    moved = len(all_accepted) + sum(rejected)
    print(f"\nstress: {len(outcomes)} fields in {elapsed:.2f} s, {moved} calls answered "
          f"({moved / elapsed:.0f}/s), outcomes {counts}")


def test_engines_created_and_dropped_from_many_threads():
    rounds = 40 * SCALE
    text = catalogue(("s", ["a", "b"]))

    def churn(t):
        for r in range(rounds):
            engine = SchemaEngine(text) if r % 2 else SchemaEngine.build(text)
            assert engine.tool_count() == 2
            if r % 3 == 0:
                # Stub results while detached; a receive finds nothing.
                document = json.loads(engine.execute("{ s_a x: s_b }"))
                assert document["data"] == {"s_a": stub("s", "a"), "x": stub("s", "b")}
                assert engine.receive_tool_call(timeout_ms=0) is None
            elif r % 3 == 1:
                # A full round trip on this thread's own engine.
                engine.attach_call_bridge()
                helper = threading.Thread(target=lambda e=engine: e.respond_tool_call(
                    json.loads(e.receive_tool_call(timeout_ms=WAIT * 1000))["request_id"], f"[{t}, {r}]"))
                helper.start()
                assert json.loads(engine.execute("{ s_a }"))["data"] == {"s_a": [t, r]}
                helper.join(WAIT)
                assert not helper.is_alive()
            else:
                # Dropped with a call that one detach ends: failed if it had
                # registered, at once if it registers after the detach, a
                # stub if its field read the flag after it. Its request may
                # still sit in the queue, never received.
                engine.attach_call_bridge()
                values = []
                waiter = threading.Thread(target=lambda e=engine: values.append(e.execute("{ s_b }")))
                waiter.start()
                time.sleep(0.002)
                engine.detach_call_bridge()
                waiter.join(WAIT)
                assert not waiter.is_alive()
                assert json.loads(values[0])["data"]["s_b"] in (DETACHED, stub("s", "b"))
            del engine

    threads, failures = run_threads([lambda t=t: churn(t) for t in range(4)], "churn")
    join_all(threads, "engine churn")
    assert not failures, failures[0]


def test_last_reference_dropped_while_receive_waits():
    """The waiting call holds the last reference, so the engine (its runtime
    and bridge) is destroyed on the receiving thread as the call returns."""
    engines = 20 * SCALE
    results = []
    threads = []
    for i in range(engines):
        engine = SchemaEngine(catalogue(("s", ["a"])))
        if i % 2:
            engine.attach_call_bridge()
        box, waiting = [engine], threading.Event()

        def wait(box=box, waiting=waiting):
            own = box.pop()
            waiting.set()
            results.append(own.receive_tool_call(timeout_ms=100))

        thread = threading.Thread(target=wait)
        thread.start()
        threads.append(thread)
        assert waiting.wait(WAIT)
        del engine, box  # the waiting call now holds the last reference
    join_all(threads, "receives")
    assert results == [None] * engines


def test_detach_during_the_start_of_large_executions():
    """A detach at any moment of a large execute's start-up, with no host:
    fields that read the flag before it end with the detached error (their
    calls registered before the detach are failed by it, later ones find
    the bridge detached), later ones hold stub results, and the execute
    returns. Run in its own interpreter: a call left waiting hangs it."""
    rounds = 30 * SCALE
    out = run_isolated(f"""
import json, threading, time
from _graphql import SchemaEngine
DETACHED = {DETACHED!r}
STUB = {stub("s", "a")!r}
FIELDS = 30_000
engine = SchemaEngine(json.dumps([{{"server": "s", "tools": [{{"name": "a"}}]}}]))
query = "{{ " + " ".join(f"f{{i}}: s_a" for i in range(FIELDS)) + " }}"
latencies, mixes = [], set()
for r in range({rounds}):
    engine.attach_call_bridge()
    box = []
    thread = threading.Thread(target=lambda: box.append(engine.execute(query)), daemon=True)
    thread.start()
    time.sleep(r * 0.0005)            # a different moment of the start-up each round
    engine.detach_call_bridge()
    detached = time.monotonic()
    thread.join({WAIT})
    assert not thread.is_alive(), f"round {{r}}: execute still waits after the detach"
    latencies.append(time.monotonic() - detached)
    values = list(json.loads(box[0])["data"].values())
    assert len(values) == FIELDS
    kinds = {{"detached" if v == DETACHED else "stub" if v == STUB else repr(v) for v in values}}
    assert kinds <= {{"detached", "stub"}}, kinds
    mixes.add(tuple(sorted(kinds)))
    while engine.receive_tool_call(timeout_ms=0) is not None:
        pass                          # what was queued before the detach
print(f"slowest return after a detach: {{max(latencies):.3f}} s; outcomes seen: {{sorted(mixes)}}")
""", timeout=WAIT * 4)
    print(out)
