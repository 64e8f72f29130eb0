"""Inputs that grow without bound: each either has a limit with a clear
error, or simply works at a size far beyond ordinary use. Nesting is
limited (127 levels for JSON texts and GraphQL argument values); the length
of a query, a catalogue, an answer and the number of fields are not, and
the sizes below show what that means. Texts carrying NUL characters or lone
surrogates are refused or passed through as stated, never cut short."""
import concurrent.futures
import json
import subprocess
import sys

import pytest

from _graphql import SchemaEngine
from conftest import catalogue, stub

MB = 2**20
WAIT = 120  # seconds; the big cases need a while under the sanitizers


def document(data):
    return json.dumps({"data": data, "errors": []}, separators=(",", ":"), ensure_ascii=False,
                      sort_keys=True)


def error(message):
    return json.dumps({"data": None, "errors": [{"message": message}]}, separators=(",", ":"),
                      ensure_ascii=False)


def tool_error(text):
    return {"isError": True, "json": None, "text": text}


@pytest.fixture
def attached():
    engine = SchemaEngine(catalogue(("s", ["t"])))
    engine.attach_call_bridge()
    return engine


def round_trip(engine, query, answer, variables=None):
    """Runs `query` (one tool field) and answers its call with
    answer(request_id, request) -> result_json; returns the decoded request
    and the response document text."""
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        done = pool.submit(engine.execute, query, variables)
        text = engine.receive_tool_call(timeout_ms=WAIT * 1000)
        assert text is not None, done.result(0) if done.done() else "no request arrived"
        request = json.loads(text)
        assert engine.respond_tool_call(request["request_id"], answer(request["request_id"], request))
        return request, done.result(WAIT)


def nested_list(depth, inner="1"):
    return "[" * depth + inner + "]" * depth


def nested_object(depth):
    return "{a: " * depth + "1" + "}" * depth


# Nesting -------------------------------------------------------------------

@pytest.mark.parametrize("literal,depth", [(nested_list(127), 127), (nested_object(127), 127)],
                         ids=["list", "object"])
def test_argument_values_nest_127_levels(attached, literal, depth):
    request, result = round_trip(attached, "{ s_t(v: " + literal + ") }", lambda rid, r: "true")
    value, levels = request["arguments"]["v"], 0
    while isinstance(value, (list, dict)):
        value, levels = (value[0] if isinstance(value, list) else value["a"]), levels + 1
    assert (levels, value) == (depth, 1)
    assert result == document({"s_t": True})


@pytest.mark.parametrize("literal", [nested_list(128), nested_object(128), "[{a: " * 64 + "1" + "}]" * 64,
                                     nested_list(1_000_000)], ids=["list", "object", "mixed", "million"])
def test_argument_values_nested_deeper_are_refused(literal):
    engine = SchemaEngine(catalogue(("s", ["t"])))
    assert engine.execute("{ s_t(v: " + literal + ") }") == error("GraphQL argument value nested too deeply")


@pytest.mark.parametrize("query", [
    # Nested selection sets, variable definitions and directive arguments are
    # read over by counting brackets, so their depth costs no stack.
    "{ __typename " + "{ x " * 1_000_000 + "}" * 1_000_000 + " }",
    "query Q(" + "(" * 1_000_000 + ")" * 1_000_000 + ") { __typename }",
    "{ __typename @d(" + "(" * 1_000_000 + ")" * 1_000_000 + ") }",
], ids=["selection sets", "variable definitions", "directive arguments"])
def test_skipped_blocks_nest_without_limit(query):
    assert SchemaEngine().execute(query) == document({"__typename": "Query"})


def test_json_texts_nest_127_levels(attached):
    too_deep = "recursion limit exceeded at line 1 column 128"
    assert SchemaEngine.build(nested_list(126, "[]")).tool_count() == 0
    with pytest.raises(ValueError, match="^invalid catalogue JSON: " + too_deep + "$"):
        SchemaEngine.build(nested_list(128))
    assert attached.execute("{ __typename }", '{"v": ' + nested_list(126) + "}") == \
        document({"__typename": "Query"})
    # The position counts within the variables text: `{"v": ` and 127 brackets.
    assert attached.execute("{ __typename }", '{"v": ' + nested_list(127) + "}") == \
        error("invalid variables JSON: recursion limit exceeded at line 1 column 133")
    _, result = round_trip(attached, "{ s_t }", lambda rid, r: nested_list(127))
    assert result == document({"s_t": json.loads(nested_list(127))})
    _, result = round_trip(attached, "{ s_t }", lambda rid, r: nested_list(128))
    assert result == document({"s_t": tool_error("CallBridge returned invalid JSON: " + too_deep)})


def test_variables_inside_nested_arguments_may_exceed_a_json_text(attached):
    """A variable's value (up to 126 levels: the variables object counts
    one) substituted into an argument (up to 127 levels) may nest deeper
    than any JSON text the engine reads: the request carries it, but an
    answer echoing it back is refused."""
    variables = '{"v": ' + nested_list(126) + "}"
    request, result = round_trip(attached, "{ s_t(a: " + "[" * 120 + "$v" + "]" * 120 + ") }",
                                 lambda rid, r: json.dumps(r["arguments"]), variables)
    assert json.dumps(request["arguments"]["a"]) == nested_list(246)
    assert result == document({"s_t": tool_error(
        "CallBridge returned invalid JSON: recursion limit exceeded at line 1 column 133")})



def test_a_variable_in_an_argument_nests_253_levels_at_most(attached):
    """The deepest a request's argument gets: a variable at its deepest (126
    levels inside the variables object) at an argument's deepest (127)."""
    variables = '{"v": ' + nested_list(126) + "}"
    request, result = round_trip(attached, "{ s_t(a: " + "[" * 127 + "$v" + "]" * 127 + ") }",
                                 lambda rid, r: "1", variables)
    value, levels = request["arguments"]["a"], 0
    while isinstance(value, list):
        value, levels = value[0], levels + 1
    assert (levels, value, result) == (253, 1, document({"s_t": 1}))
    assert attached.execute("{ s_t(a: " + "[" * 128 + "$v" + "]" * 128 + ") }", variables) == \
        error("GraphQL argument value nested too deeply")
    assert attached.execute("{ s_t(a: $v) }", '{"v": ' + nested_list(127) + "}") == \
        error("invalid variables JSON: recursion limit exceeded at line 1 column 133")

# Sizes -----------------------------------------------------------------------

@pytest.mark.parametrize("make", [
    lambda n: '{ s_t(text: "' + "x" * n + '") __typename }',
    lambda n: "{ s_t # " + "x" * n + "\n __typename }",
    lambda n: "{ s_t" + " " * n + "__typename }",
], ids=["string argument", "comment", "white space"])
def test_query_of_100_mb(make):
    """No limit on the length of a query."""
    engine = SchemaEngine(catalogue(("s", ["t"])))
    assert engine.execute(make(100 * MB)) == document({"s_t": stub("s", "t"), "__typename": "Query"})


def test_query_of_a_million_fields():
    """No limit on the number of fields: a million (20 MB of query), with
    aliases in descending order so that a merge that inserts one by one
    would take quadratic time."""
    count = 1_000_000
    query = "{" + " ".join(f"f{i:07}: __typename" for i in reversed(range(count))) + "}"
    data = json.loads(SchemaEngine().execute(query))["data"]
    assert len(data) == count and list(data)[:2] == ["f0000000", "f0000001"]
    tools = " ".join(f"t{i:06}: s_t" for i in reversed(range(100_000)))
    data = json.loads(SchemaEngine(catalogue(("s", ["t"]))).execute("{" + tools + "}"))["data"]
    assert len(data) == 100_000 and data["t000000"] == stub("s", "t")


def test_catalogue_of_100000_tools():
    count = 100_000
    text = catalogue(*[(f"server{i % 100}", [f"tool{i}"]) for i in range(count)])
    engine = SchemaEngine(text)
    assert engine.tool_count() == count
    assert engine.describe() == f"zarnic-lite GraphQL schema engine stub ({count} tool fields)"
    data = json.loads(engine.execute(f"{{ search servers last: server99_tool{count - 1} }}"))["data"]
    assert len(data["search"]) == count and len(data["servers"]) == 100
    assert data["servers"][0] == {"description": "", "name": "server0", "readOnlyCount": 1000,
                                  "toolCount": 1000}
    assert data["last"] == stub("server99", f"tool{count - 1}")


def test_answers_and_arguments_of_100_mb(attached):
    big = "y" * (100 * MB)
    _, result = round_trip(attached, "{ s_t }", lambda rid, r: '"' + big + '"')
    assert len(result) == 100 * MB + len(document({"s_t": ""}))
    assert result == document({"s_t": big})
    # Invalid at the very end: the error names the position, not the text.
    _, result = round_trip(attached, "{ s_t }", lambda rid, r: '"' + big)
    assert result == document({"s_t": tool_error(
        f"CallBridge returned invalid JSON: EOF while parsing a string at line 1 column {100 * MB + 1}")})
    request, _ = round_trip(attached, "query($v: String) { s_t(v: $v) }", lambda rid, r: "0",
                            '{"v": "' + big + '"}')
    assert request["arguments"]["v"] == big



@pytest.mark.parametrize("field", ["search", "servers"])
def test_aliases_of_a_listing_each_hold_it_whole(field):
    """No limit on aliases of the catalogue's listings: the document holds
    the listing once per alias."""
    engine = SchemaEngine(catalogue(*[(f"server{i % 10}", [f"tool{i}"]) for i in range(1000)]))
    listing = json.loads(engine.execute("{ %s }" % field))["data"][field]
    data = json.loads(engine.execute("{ %s }" % " ".join(f"a{i}: {field}" for i in range(100))))["data"]
    assert len(data) == 100 and all(value == listing for value in data.values())
    assert len(listing) == (1000 if field == "search" else 10)


# A thread keeps its buffers between calls, each up to its limit; this
# reads the process's resident memory, so it runs in an interpreter of its
# own.
KEPT_MEMORY = """
import concurrent.futures, json
from _graphql import SchemaEngine

def resident_mb():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS")) / 1024

engine = SchemaEngine(json.dumps([{"server": "s", "tools": [{"name": "t"}]}]))
engine.attach_call_bridge()
answer = '"' + "y" * (100 * 2**20) + '"'
with concurrent.futures.ThreadPoolExecutor(1) as executing:  # one thread for every execute
    executing.submit(engine.execute, "{ __typename }").result()
    before = resident_mb()
    for _ in range(3):
        done = executing.submit(engine.execute, "{ s_t }")
        request = json.loads(engine.receive_tool_call(timeout_ms=60_000))
        assert engine.respond_tool_call(request["request_id"], answer)
        assert len(done.result(60)) > 100 * 2**20
    del done  # its document
    print(json.dumps({"grown_mb": resident_mb() - before}))
"""


def test_memory_kept_between_calls_is_bounded_per_thread():
    """Executing and receiving threads that handled 100 MB texts keep at
    most their buffers' limits (16 MiB for the document, 8 MiB each for
    read trees and the writer, 1 MiB stacks, small texts), not the texts."""
    run = subprocess.run([sys.executable, "-c", KEPT_MEMORY], capture_output=True, text=True, timeout=WAIT)
    assert run.returncode == 0, run.stderr
    grown_mb = json.loads(run.stdout)["grown_mb"]
    assert grown_mb < 50, grown_mb

# Each reference would cost a copy of the value if values were copied: 4 GB.
# So the case runs in an interpreter of its own, bounded in time, and
# reports the growth of its peak resident memory.
SHARED_VARIABLE = """
import json, resource, sys
from _graphql import SchemaEngine
references = 4000
engine = SchemaEngine(json.dumps([{"server": "s", "tools": [{"name": "t"}]}]))
query = "query($v: JSON) { s_t(a: [" + ", ".join(["$v"] * references) + "], b: {c: $v}) }"
variables = sys.stdin.read()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
result = json.loads(engine.execute(query, variables))
grown_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(json.dumps({"data": result["data"], "grown_mb": grown_kb / 1024}))
"""


@pytest.mark.parametrize("value", ["x" * MB, {f"key{i:06}": "value " * 10 for i in range(16_000)}],
                         ids=["1 MB string", "1 MB object"])
def test_a_variable_referenced_4000_times_is_not_copied_per_reference(value):
    """Memory follows the size of the inputs, not references times the
    variable's size. With the bridge detached nothing is written either."""
    variables = json.dumps({"v": value})
    assert MB <= len(variables) < 2 * MB
    run = subprocess.run([sys.executable, "-c", SHARED_VARIABLE], input=variables, capture_output=True,
                         text=True, timeout=WAIT)
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    assert report["data"] == {"s_t": stub("s", "t")}
    assert report["grown_mb"] < 50, report["grown_mb"]


def test_a_variable_referenced_many_times_reaches_the_host_whole(attached):
    """A request carries the variable as often as the query names it: what
    is written is as large as the query says."""
    value = {"text": "z" * 100_000, "list": list(range(100))}
    request, result = round_trip(attached, "query($v: JSON) { s_t(a: [$v, $v, $v], b: {c: $v}) }",
                                 lambda rid, r: "1", json.dumps({"v": value}))
    assert request["arguments"] == {"a": [value] * 3, "b": {"c": value}}
    assert result == document({"s_t": 1})


def test_receive_time_out_beyond_any_deadline(attached):
    """The largest time-out waits without a deadline until a request comes."""
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        done = pool.submit(attached.execute, "{ s_t }")
        request = json.loads(attached.receive_tool_call(timeout_ms=2**64 - 1))
        attached.respond_tool_call(request["request_id"], "1")
        assert done.result(WAIT) == document({"s_t": 1})


# NUL characters and lone surrogates ----------------------------------------------

CONTROL = "control character (\\u0000-\\u001F) found while parsing a string at line 1 column "


@pytest.mark.parametrize("query,variables,expected", [
    # A raw NUL is no GraphQL token; inside a literal it is a raw control character.
    ("{ s_t\x00 }", None, error("expected GraphQL name, found \x00")),
    ('{ s_t(v: "a\x00b") }', None, error("invalid GraphQL string literal: " + CONTROL + "3")),
    ("{ __typename }", '{"v": "a\x00"}', error("invalid variables JSON: " + CONTROL + "9")),
    # Escaped surrogates must pair up: a high one needs a low one at once.
    ('{ s_t(v: "\\ud800") }', None,
     error("invalid GraphQL string literal: unexpected end of hex escape at line 1 column 8")),
    ('{ s_t(v: "\\udc00") }', None,
     error("invalid GraphQL string literal: lone leading surrogate in hex escape at line 1 column 7")),
    ('{ s_t(v: "\\ud800\\u0041") }', None,
     error("invalid GraphQL string literal: lone leading surrogate in hex escape at line 1 column 13")),
    ("{ __typename }", '{"v": "\\ud800"}',
     error("invalid variables JSON: unexpected end of hex escape at line 1 column 14")),
    ('{ s_t(v: "\\ud83d\\ude00") }', None, document({"s_t": stub("s", "t")})),
])
def test_nul_and_escaped_surrogates_in_queries_and_variables(query, variables, expected):
    assert SchemaEngine(catalogue(("s", ["t"]))).execute(query, variables) == expected


def test_nul_passes_through_arguments_answers_and_messages(attached):
    request, result = round_trip(attached, '{ s_t(v: "a\\u0000b") }',
                                 lambda rid, r: json.dumps({"back": r["arguments"]["v"] + "\x00"}))
    assert request["arguments"]["v"] == "a\x00b"
    assert json.loads(result)["data"]["s_t"] == {"back": "a\x00b\x00"}
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        done = pool.submit(attached.execute, "{ s_t }")
        request_id = json.loads(attached.receive_tool_call(timeout_ms=WAIT * 1000))["request_id"]
        assert attached.respond_tool_call(request_id + "\x00", "1") is False
        assert attached.fail_tool_call(request_id, "bad\x00tail") is True
        assert json.loads(done.result(WAIT))["data"]["s_t"] == tool_error("bad\x00tail")
    engine = SchemaEngine('[{"server": "s\\u0000", "tools": [{"name": "t\\u0000"}]}]')
    data = json.loads(engine.execute("{ search s__t_ }"))["data"]
    assert data["search"][0]["server"] == "s\x00" and data["s__t_"] == stub("s\x00", "t\x00")
    with pytest.raises(ValueError, match="^invalid catalogue JSON: control character"):
        SchemaEngine('[{"server": "s\x00"}]')


@pytest.mark.parametrize("call,note", [
    (lambda e: e.execute("{ s_t(v: \"\ud800\") }"), "query"),
    (lambda e: e.execute("{ s_t }", '{"v": "\udc00"}'), "variables_json"),
    (lambda e: e.respond_tool_call("tool-call-1", '"\ud800"'), "result_json"),
    (lambda e: e.fail_tool_call("tool-call-1", "\udfff"), "message"),
    (lambda e: e.respond_tool_call("tool-call-\ud800", "1"), "request_id"),
    (lambda e: SchemaEngine.build('[{"server": "\ud800"}]'), "catalogue_json"),
])
def test_lone_surrogates_in_python_texts_are_refused(attached, call, note):
    """A str holding a lone surrogate has no UTF-8 form: the call fails
    before anything happens, and nothing is left waiting."""
    with pytest.raises(UnicodeEncodeError) as raised:
        call(attached)
    assert raised.value.__notes__ == [f"while processing '{note}'"]
    assert attached.receive_tool_call(timeout_ms=0) is None
