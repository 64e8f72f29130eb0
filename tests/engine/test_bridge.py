"""The call bridge end to end: real threads against real engines. Every wait
is bounded, so a hang fails the test instead of blocking the run."""
import concurrent.futures
import json
import threading
import time

import pytest

from _graphql import SchemaEngine
from conftest import catalogue

WAIT = 10  # seconds; generous, only reached when something hangs
DETACHED = {"isError": True, "json": None, "text": "CallBridge is detached"}


@pytest.fixture
def engine():
    engine = SchemaEngine(catalogue(("s", ["a", "b", {"name": "w", "readOnly": False}])))
    engine.attach_call_bridge()
    yield engine
    engine.detach_call_bridge()


@pytest.fixture
def pool():
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        yield pool


def receive(engine, count):
    """Receives `count` requests (bounded), decoded."""
    got = []
    deadline = time.monotonic() + WAIT
    while len(got) < count:
        assert time.monotonic() < deadline, f"only {len(got)} of {count} requests arrived"
        text = engine.receive_tool_call(timeout_ms=50)
        if text is not None:
            got.append(json.loads(text))
    return got


def run(pool, engine, query, variables=None):
    return pool.submit(lambda: json.loads(engine.execute(query, variables)))


def test_request_text_and_ids_in_selection_order(engine, pool):
    done = run(pool, engine, 'query { w(z: 1, a: {y: "q", x: [1.0]}) s_a s_b(n: null) }'
               .replace(" w(", " s_w("))
    requests = [engine.receive_tool_call(timeout_ms=WAIT * 1000) for _ in range(3)]
    assert requests[0] == ('{"request_id":"tool-call-1","server":"s","tool":"w",'
                           '"arguments":{"a":{"x":[1.0],"y":"q"},"z":1},"operation":"mutation"}')
    decoded = [json.loads(r) for r in requests]
    assert [r["request_id"] for r in decoded] == ["tool-call-1", "tool-call-2", "tool-call-3"]
    assert decoded[1] == {"request_id": "tool-call-2", "server": "s", "tool": "a",
                          "arguments": {}, "operation": "query"}
    # Answers in reverse order are still merged under their own keys.
    for r, value in zip(reversed(decoded), ['"b"', '{"z":1,"a":[2]}', "null"]):
        assert engine.respond_tool_call(r["request_id"], value) is True
    assert done.result(WAIT) == {"data": {"s_a": {"a": [2], "z": 1}, "s_b": "b", "s_w": None},
                                 "errors": []}


def test_answer_texts_and_failures(engine, pool):
    done = run(pool, engine, "{ one: s_a two: s_a three: s_a four: s_a five: s_a six: s_a }")
    requests = receive(engine, 6)
    answers = [
        ("respond", " [1, 2]\n"),
        ("respond", "not json"),
        ("respond", ""),
        ("respond", '{"a":1} x'),
        ("fail", 'bad "quote"\nand line'),
        ("respond", '{"isError":true,"text":"mine"}'),
    ]
    for request, (how, text) in zip(requests, answers):
        method = engine.respond_tool_call if how == "respond" else engine.fail_tool_call
        assert method(request["request_id"], text) is True
    data = done.result(WAIT)["data"]
    invalid = "CallBridge returned invalid JSON: "
    assert data == {
        "one": [1, 2],
        "two": {"isError": True, "json": None, "text": invalid + "expected ident at line 1 column 2"},
        "three": {"isError": True, "json": None,
                  "text": invalid + "EOF while parsing a value at line 1 column 0"},
        "four": {"isError": True, "json": None,
                 "text": invalid + "trailing characters at line 1 column 9"},
        "five": {"isError": True, "json": None, "text": 'bad "quote"\nand line'},
        "six": {"isError": True, "text": "mine"},
    }


def test_answering_twice_or_unknown_ids(engine, pool):
    done = run(pool, engine, "{ s_a }")
    [request] = receive(engine, 1)
    assert engine.respond_tool_call(request["request_id"], "1") is True
    assert engine.respond_tool_call(request["request_id"], "2") is False
    assert engine.fail_tool_call(request["request_id"], "late") is False
    assert engine.respond_tool_call("tool-call-999", "1") is False
    assert done.result(WAIT)["data"] == {"s_a": 1}


def test_detach_fails_waiting_calls(engine, pool):
    done = run(pool, engine, "{ s_a s_b }")
    first, second = receive(engine, 2)
    engine.detach_call_bridge()
    assert done.result(WAIT) == {"data": {"s_a": DETACHED, "s_b": DETACHED}, "errors": []}
    assert (first["tool"], second["tool"]) == ("a", "b")
    assert engine.respond_tool_call(second["request_id"], "1") is False
    assert engine.fail_tool_call(first["request_id"], "x") is False
    assert engine.receive_tool_call(timeout_ms=0) is None


def test_detached_fields_take_no_ids(pool):
    engine = SchemaEngine(catalogue(("s", ["a"])))
    assert json.loads(engine.execute("{ s_a }"))["data"]["s_a"]["text"].startswith(
        "SchemaEngine stub resolved s.a")
    engine.detach_call_bridge()  # nothing pending: only clears the flag
    engine.attach_call_bridge()
    engine.attach_call_bridge()
    done = run(pool, engine, "{ s_a }")
    [request] = receive(engine, 1)
    assert request["request_id"] == "tool-call-1"
    engine.respond_tool_call(request["request_id"], "true")
    assert done.result(WAIT)["data"] == {"s_a": True}
    engine.detach_call_bridge()
    engine.attach_call_bridge()
    done = run(pool, engine, "{ s_a }")
    assert receive(engine, 1)[0]["request_id"] == "tool-call-2"
    engine.detach_call_bridge()
    assert done.result(WAIT)["data"] == {"s_a": DETACHED}


def test_full_queue_waits_for_room(pool):
    engine = SchemaEngine(catalogue(("s", ["a"])))
    engine.attach_call_bridge()
    fields = " ".join(f"f{i}: s_a(i: {i})" for i in range(1025))
    done = run(pool, engine, "{" + fields + "}")
    first = receive(engine, 1)  # frees one slot for the 1025th request
    rest = receive(engine, 1024)
    requests = first + rest
    assert [r["arguments"]["i"] for r in requests] == list(range(1025))
    assert engine.receive_tool_call(timeout_ms=0) is None
    for r in requests:
        assert engine.respond_tool_call(r["request_id"], str(r["arguments"]["i"]))
    data = done.result(WAIT)["data"]
    assert len(data) == 1025 and data["f1024"] == 1024


def test_detach_while_waiting_for_room_returns_at_once(pool):
    engine = SchemaEngine(catalogue(("s", ["a"])))
    engine.attach_call_bridge()
    fields = " ".join(f"f{i}: s_a" for i in range(1030))
    done = run(pool, engine, "{" + fields + "}")
    time.sleep(0.5)  # let the executor fill the queue; six resolvers wait for room
    engine.detach_call_bridge()
    data = done.result(WAIT)["data"]
    assert len(data) == 1030 and all(v == DETACHED for v in data.values())
    # Requests already queued stay receivable; the waiting ones were withdrawn.
    received = 0
    while engine.receive_tool_call(timeout_ms=0) is not None:
        received += 1
    assert received == 1024


@pytest.mark.parametrize("timeout_ms,low,high", [(0, 0, 0.05), (None, 0.09, 2.0), (30, 0.025, 2.0)])
def test_receive_time_outs(timeout_ms, low, high):
    engine = SchemaEngine()
    start = time.monotonic()
    got = engine.receive_tool_call() if timeout_ms is None else engine.receive_tool_call(timeout_ms)
    elapsed = time.monotonic() - start
    assert got is None
    assert low <= elapsed <= high


def test_receive_releases_the_interpreter_lock():
    """This thread runs Python while another one's receive waits: it ticks
    well inside the receive's span, not only before it or after it. A
    receive that kept the interpreter lock would leave no tick there."""
    engine = SchemaEngine()
    span = {}

    def wait():
        span["start"] = time.monotonic()
        assert engine.receive_tool_call(timeout_ms=1000) is None
        span["end"] = time.monotonic()

    waiter = threading.Thread(target=wait)
    waiter.start()
    ticks = []
    deadline = time.monotonic() + WAIT
    while waiter.is_alive() and time.monotonic() < deadline:
        ticks.append(time.monotonic())
        time.sleep(0.001)
    waiter.join(WAIT)
    assert not waiter.is_alive() and span["end"] - span["start"] >= 0.9
    margin = 0.2  # well past the moments just before and after the call
    assert any(span["start"] + margin < t < span["end"] - margin for t in ticks)


def test_many_executions_two_receivers(pool):
    engine = SchemaEngine(catalogue(("s", ["echo"])))
    engine.attach_call_bridge()
    stop = threading.Event()
    seen = []

    def host():
        while not stop.is_set():
            text = engine.receive_tool_call(timeout_ms=20)
            if text is not None:
                request = json.loads(text)
                seen.append(request["request_id"])
                engine.respond_tool_call(request["request_id"], json.dumps(request["arguments"]))

    hosts = [threading.Thread(target=host) for _ in range(2)]
    for h in hosts:
        h.start()
    try:
        def client(c):
            for i in range(20):
                query = "{" + " ".join(f"k{j}: s_echo(c: {c}, i: {i}, j: {j})" for j in range(5)) + "}"
                data = json.loads(engine.execute(query))["data"]
                assert data == {f"k{j}": {"c": c, "i": i, "j": j} for j in range(5)}
            return True
        futures = [pool.submit(client, c) for c in range(6)]
        assert all(f.result(WAIT * 3) for f in futures)
    finally:
        stop.set()
        for h in hosts:
            h.join(WAIT)
    assert len(seen) == len(set(seen)) == 6 * 20 * 5


def test_engine_dropped_while_receive_waits():
    engine = SchemaEngine()
    result = []
    waiter = threading.Thread(target=lambda e=engine: result.append(e.receive_tool_call(200)))
    waiter.start()
    del engine
    waiter.join(WAIT)
    assert result == [None]


def test_operation_follows_the_catalogue_not_the_keyword(engine, pool):
    done = run(pool, engine, "query { s_w } ")
    [request] = receive(engine, 1)
    assert request["operation"] == "mutation"
    engine.respond_tool_call(request["request_id"], "0")
    done.result(WAIT)
    done = run(pool, engine, "mutation { s_a }")
    [request] = receive(engine, 1)
    assert request["operation"] == "query"
    engine.respond_tool_call(request["request_id"], "0")
    done.result(WAIT)
