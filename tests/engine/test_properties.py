"""Properties of the Python surface on inputs that hypothesis makes: JSON in
the variables and GraphQL literals in the query reach the tool as the same
values; a tool's JSON answer comes back in the response document as the same
value; no query or variables text makes `execute` raise or answer with
anything but one of its two documents; and no catalogue text makes the
constructor fail other than with its ValueError.

Each test runs a bounded number of examples without a time limit per example
(sanitizer and debug-interpreter runs are slow), and keeps no example
database in the checkout."""
import concurrent.futures
import json

import pytest

from _graphql import SchemaEngine
from conftest import catalogue

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given, settings, strategies as st  # noqa: E402

PROPERTY = settings(max_examples=100, deadline=None, database=None)
WAIT = 10  # seconds; only reached when something hangs

# JSON values as Python's json module writes and reads them. Integers stay
# within the engine's 64-bit kinds (larger ones become doubles), strings hold
# no lone surrogates (JSON text cannot carry them as characters) and doubles
# are finite (JSON has no NaN or infinities).
TEXT = st.text(st.characters(exclude_categories=("Cs",)), max_size=12)
SCALARS = (st.none() | st.booleans() | st.integers(-(2**63), 2**64 - 1)
           | st.floats(allow_nan=False, allow_infinity=False) | TEXT)
JSON_VALUES = st.recursive(
    SCALARS, lambda inner: st.lists(inner, max_size=4) | st.dictionaries(TEXT, inner, max_size=4),
    max_leaves=16)

# GraphQL object literals take names for keys.
NAMES = st.from_regex(r"[A-Za-z_][A-Za-z0-9_]{0,7}", fullmatch=True)
LITERAL_VALUES = st.recursive(
    SCALARS, lambda inner: st.lists(inner, max_size=4) | st.dictionaries(NAMES, inner, max_size=4),
    max_leaves=16)


def graphql_literal(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float, str)):
        return json.dumps(value)  # GraphQL's number and string forms, as JSON writes them
    if isinstance(value, list):
        return "[" + " ".join(graphql_literal(v) for v in value) + "]"  # commas are optional
    return "{" + ", ".join(f"{k}: {graphql_literal(v)}" for k, v in value.items()) + "}"


@pytest.fixture(scope="module")
def served():
    """An attached engine with tools s.a and s.b, and a thread to execute on."""
    engine = SchemaEngine(catalogue(("s", ["a", "b"])))
    engine.attach_call_bridge()
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
        yield engine, pool
    engine.detach_call_bridge()


def one_call(served, query, variables, answer):
    """Executes a query of one tool call, answers the call with the JSON text
    `answer`, and returns the request and the response document, decoded."""
    engine, pool = served
    done = pool.submit(engine.execute, query, variables)
    text = engine.receive_tool_call(timeout_ms=WAIT * 1000)
    assert text is not None, f"no tool call came: {done.result(WAIT)}"
    request = json.loads(text)
    assert engine.respond_tool_call(request["request_id"], answer) is True
    return request, json.loads(done.result(WAIT))


@PROPERTY
@given(value=JSON_VALUES, ascii_only=st.booleans())
def test_a_variable_reaches_the_tool_and_the_answer_comes_back(served, value, ascii_only):
    variables = json.dumps({"v": value}, ensure_ascii=ascii_only)
    answer = json.dumps(value, ensure_ascii=ascii_only)
    request, document = one_call(served, "{ s_a(x: $v) }", variables, answer)
    assert request["arguments"] == {"x": value}
    assert document == {"data": {"s_a": value}, "errors": []}


@PROPERTY
@given(value=LITERAL_VALUES)
def test_an_argument_literal_reaches_the_tool_as_its_value(served, value):
    request, document = one_call(served, "{ s_b(x: %s) }" % graphql_literal(value), None, "null")
    assert request["tool"] == "b"
    assert request["arguments"] == {"x": value}
    assert document == {"data": {"s_b": None}, "errors": []}


# Pieces of queries, so that generated texts get past the first token.
QUERY_PIECES = st.sampled_from([
    "{", "}", "(", ")", "[", "]", ":", ",", "$v", "$", "s_a", "s_b", "x", "__typename", "search",
    "servers", "query", "mutation", "subscription", "fragment F on Query", "...F", "...", "on",
    "@skip(if: true)", "@include(if: $v)", '"s"', '"""b"""', '"\\u00e9"', "1", "-2.5e3", "1e400",
    "null", "true", "ENUM", "#", "\n",
])
QUERIES = st.text(max_size=40) | st.lists(QUERY_PIECES, max_size=24).map(" ".join)
VARIABLES = st.none() | st.text(max_size=20) | JSON_VALUES.map(lambda v: json.dumps({"v": v}))


@pytest.fixture(scope="module")
def detached():
    # Detached, every tool field gets its stub at once: nothing waits.
    return SchemaEngine(catalogue(("s", ["a", "b"])))


@PROPERTY
@given(query=QUERIES, variables=VARIABLES)
def test_any_text_gets_one_of_the_two_documents(detached, query, variables):
    document = json.loads(detached.execute(query, variables))
    assert list(document) == ["data", "errors"]
    if document["data"] is None:
        assert len(document["errors"]) == 1
        assert list(document["errors"][0]) == ["message"]
        assert isinstance(document["errors"][0]["message"], str)
    else:
        assert isinstance(document["data"], dict) and document["errors"] == []


@PROPERTY
@given(text=st.text(max_size=60) | JSON_VALUES.map(json.dumps))
def test_any_catalogue_text_builds_or_is_refused_as_json(text):
    try:
        SchemaEngine(text)
    except ValueError as error:
        assert str(error).startswith("invalid catalogue JSON: ")


@PROPERTY
@given(value=JSON_VALUES, indent=st.none() | st.integers(0, 2))
def test_a_tool_entry_is_kept_whatever_json_it_carries(value, indent):
    # The reader passes over members it does not use, whatever they hold.
    text = json.dumps([{"server": "s", "extra": value, "tools": [{"name": "t", "schema": value}]}],
                      indent=indent)
    engine = SchemaEngine(text)
    assert engine.tool_count() == 1
