"""The executor: reserved fields, catalogue lookup, merge rules and the
written form of response documents (with the bridge detached)."""
import concurrent.futures
import json

import pytest

from _graphql import SchemaEngine
from conftest import catalogue, stub

SERVERS = json.dumps([
    {"server": "b", "name": "x", "readOnly": False},
    {"server": "a", "name": "y"},
    {"server": "b", "name": "z", "serverDescription": "second"},
    {"server": "b", "name": "x", "server_description": "third"},
    {"server": "B", "name": "q", "readOnly": False},
])


def test_reserved_fields_with_duplicates_and_descriptions():
    engine = SchemaEngine.build(SERVERS)
    doc = json.loads(engine.execute("query { servers search(filter: \"x\") t: __typename }"))
    assert doc["errors"] == []
    assert doc["data"]["t"] == "Query"
    assert doc["data"]["servers"] == [
        {"description": "", "name": "B", "readOnlyCount": 0, "toolCount": 1},
        {"description": "", "name": "a", "readOnlyCount": 1, "toolCount": 1},
        {"description": "second", "name": "b", "readOnlyCount": 2, "toolCount": 3},
    ]
    assert [e["field"] for e in doc["data"]["search"]] == ["b_x", "a_y", "b_z", "b_x", "B_q"]


def test_empty_catalogue_reserved_fields_exact_text():
    assert SchemaEngine().execute("{ search servers }") == \
        '{"data":{"search":[],"servers":[]},"errors":[]}'
    assert SchemaEngine().execute("mutation { __typename }") == \
        '{"data":{"__typename":"Query"},"errors":[]}'


def test_stub_results_name_server_and_tool_not_alias(engine):
    assert json.loads(engine.execute("{ alias: docs_find math_add }")) == {
        "data": {"alias": stub("docs", "find"), "math_add": stub("math", "add")}, "errors": []}


@pytest.mark.parametrize("query,data", [
    # later keys replace earlier ones
    ("{ a: search a: servers }",
     {"a": [{"description": "", "name": "s", "readOnlyCount": 1, "toolCount": 1}]}),
    # tool fields merge after the reserved ones, wherever they stand
    ("{ __typename: s_t __typename }", {"__typename": stub("s", "t")}),
    ("{ k: s_t k: __typename }", {"k": stub("s", "t")}),
    ("{ b: __typename a: __typename B: __typename }", {"B": "Query", "a": "Query", "b": "Query"}),
    ("{ s_t s_t }", {"s_t": stub("s", "t")}),
    # the same with more members than a small sort takes
    ("{ " + " ".join(f"a{i:02}: search" for i in reversed(range(40))) + " "
     + " ".join(f"a{i:02}: servers" for i in range(20)) + " }",
     {f"a{i:02}": [{"description": "", "name": "s", "readOnlyCount": 1, "toolCount": 1}] if i < 20 else
      [{"description": "", "field": "s_t", "readOnly": True, "server": "s", "tool": "t"}] for i in range(40)}),
])
def test_merge_rules(query, data):
    engine = SchemaEngine(catalogue(("s", ["t"])))
    assert json.loads(engine.execute(query)) == {"data": data, "errors": []}


def test_data_keys_in_byte_order():
    text = SchemaEngine().execute("{ b: __typename a: __typename B: __typename é: __typename }"
                                  .replace("é: __typename", "_: __typename"))
    assert text == '{"data":{"B":"Query","_":"Query","a":"Query","b":"Query"},"errors":[]}'


@pytest.mark.parametrize("query,message", [
    ("{ nope }", "unknown GraphQL field: nope"),
    ("{ alias: nope }", "unknown GraphQL field: nope"),
    ("{ s_t nope s_t }", "unknown GraphQL field: nope"),
    ("{ first: nope second: other }", "unknown GraphQL field: nope"),
    ("{ Search }", "unknown GraphQL field: Search"),
])
def test_unknown_fields(query, message):
    engine = SchemaEngine(catalogue(("s", ["t"])))
    engine.attach_call_bridge()
    assert engine.execute(query) == json.dumps(
        {"data": None, "errors": [{"message": message}]}, separators=(",", ":"))
    # nothing was queued for the known field before the unknown one
    assert engine.receive_tool_call(timeout_ms=0) is None


def bridged(engine, query, answer):
    """Executes `query` (one tool field) while answering its call with
    `answer(request_text)`; returns (request text, response document)."""
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        done = pool.submit(engine.execute, query)
        text = engine.receive_tool_call(timeout_ms=10000)
        assert text is not None
        answer(json.loads(text)["request_id"], text)
        return text, done.result(10)


@pytest.fixture
def attached():
    engine = SchemaEngine(catalogue(("s", ["t"])))
    engine.attach_call_bridge()
    return engine


@pytest.mark.parametrize("message,written", [
    ('a"b', r'a\"b'),
    ("a\\b", r"a\\b"),
    ("a\nb\tc\x1b\x7f/é", "a\\nb\\tc\\u001b\x7f/é"),
])
def test_tool_error_texts_are_escaped(attached, message, written):
    _, document = bridged(attached, "{ s_t }", lambda rid, _: attached.fail_tool_call(rid, message))
    assert document == '{"data":{"s_t":{"isError":true,"json":null,"text":"' + written + '"}},"errors":[]}'


@pytest.mark.parametrize("literal,written", [
    ("10", "10"), ("1.0", "1.0"), ("2.50", "2.5"), ("1e2", "100.0"), ("-0", "-0.0"),
    ("0.000001", "1e-6"), ("0.00001", "0.00001"), ("1e15", "1000000000000000.0"),
    ("1e16", "1e+16"), ("18446744073709551615", "18446744073709551615"),
    ("18446744073709551616", "1.8446744073709552e+19"),
    ("-9223372036854775808", "-9223372036854775808"), ("5e-324", "5e-324"),
    ("0.1", "0.1"), ('"\\/\\u00e9\\u001F"', '"/é\\u001f"'),
    ("{b: 1, a: 2, b: 3}", '{"a":2,"b":3}'),
    ("[1 2,,3,]", "[1,2,3]"), ("[]", "[]"), ("{}", "{}"),
    ("ACTIVE", '"ACTIVE"'), ("True", '"True"'), ("null", "null"), ("false", "false"),
])
def test_values_pass_through_in_written_form(attached, literal, written):
    """An argument reaches the host in the written form; the host's answer
    (the same text) comes back in the written form too."""
    def answer(rid, text):
        raw = text.split('"arguments":{"v":', 1)[1].rsplit('},"operation"', 1)[0]
        assert raw == written
        attached.respond_tool_call(rid, " " + raw + "\n")
    _, document = bridged(attached, "{ s_t(v: " + literal + ") }", answer)
    assert document == '{"data":{"s_t":' + written + '},"errors":[]}'


@pytest.mark.parametrize("answer,written", [
    ("1E2", "100.0"), ("0.000001", "1e-6"), ('{"b":1,"a":2,"c":3}', '{"a":2,"b":1,"c":3}'),
    ('"\\u00e9\\n"', '"é\\n"'), ("123456789012345678901234567890", "1.2345678901234568e+29"),
])
def test_tool_answers_are_rewritten(attached, answer, written):
    _, document = bridged(attached, "{ s_t }", lambda rid, _: attached.respond_tool_call(rid, answer))
    assert document == '{"data":{"s_t":' + written + '},"errors":[]}'
