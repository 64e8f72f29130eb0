"""The GraphQL front end as `execute` shows it: which queries and variables
are accepted, which fields they select, and the exact error document for
everything refused, in the executor's order of checks."""

import pytest

import _graphql

CATALOGUE = '[{"server":"s","tools":[{"name":"a"},{"name":"b"}]}]'


def stub(tool: str) -> str:
    return (
        '{"isError":true,"json":null,"text":"SchemaEngine stub resolved s.'
        + tool
        + ' but CallBridge is not wired yet"}'
    )


STUB_A = stub("a")
STUB_B = stub("b")


def data(members: str) -> str:
    """The success document around `members`, written as compact JSON."""
    return '{"data":{' + members + '},"errors":[]}'


def error(message: str) -> str:
    """The error document; `message` is given as it appears inside the JSON
    string, escapes included."""
    return '{"data":null,"errors":[{"message":"' + message + '"}]}'


@pytest.fixture(scope="module")
def engine():
    return _graphql.SchemaEngine(CATALOGUE)


CASES = [
    # Blank query first, whatever the variables hold.
    ("", None, error("GraphQL query must not be blank")),
    (" \n\t\r\v\f", None, error("GraphQL query must not be blank")),
    ("\u3000\u00a0\u2028", "not json", error("GraphQL query must not be blank")),
    # Then the variables, before any syntax error and whether used or not.
    ("{ s_a", "{", error("invalid variables JSON: EOF while parsing an object at line 1 column 1")),
    ("{ s_a }", "[]", error("variables_json must decode to a JSON object")),
    ("{ s_a }", "null", error("variables_json must decode to a JSON object")),
    ("{ nope }", '"{}"', error("variables_json must decode to a JSON object")),
    (
        "{ s_a(x: $v) }",
        '\u00a0{"v": 1}',
        error("invalid variables JSON: expected value at line 1 column 1"),
    ),
    (
        "{ s_a }",
        '{"a": 1} x',
        error("invalid variables JSON: trailing characters at line 1 column 10"),
    ),
    # Then the parse: the first syntax error ends it.
    ("{ s_a", None, error("unterminated GraphQL selection set")),
    ("# only a comment", None, error("expected GraphQL name, found end of input")),
    (",,,", None, error("expected GraphQL name, found end of input")),
    ("Query { s_a }", None, error("unsupported GraphQL operation: Query")),
    ("fragment F on Query { s_a }", None, error("unsupported GraphQL operation: fragment")),
    ("query", None, error("expected {, found end of input")),
    ("query Q 1x", None, error("expected {, found 1")),
    ("query Q($x: Int = 1 { s_a }", None, error("unterminated GraphQL balanced block: (")),
    ("{ s_a { x }", None, error("unterminated GraphQL selection set")),
    ("{ s_a { x", None, error("unterminated GraphQL balanced block: {")),
    ("{ ...F }", None, error("GraphQL fragments are not supported by zarnic-lite yet")),
    ("{ ... on Query { s_a } }", None, error("GraphQL fragments are not supported by zarnic-lite yet")),
    ("{ s_a(x: 1 }", None, error("expected GraphQL name, found }")),
    ("{ s_a(x 1) }", None, error("expected :, found 1")),
    ('{ s_a("x": 1) }', None, error('expected GraphQL name, found \\"')),
    ("{ \u000bs_a }", None, error("expected GraphQL name, found \\u000b")),
    # A no-break space between tokens shows its first byte, 0xC2, as U+00C2.
    ("{\u00a0s_a }", None, error("expected GraphQL name, found \u00c2")),
    ("{ s_a(x: \u00e9) }", None, error("unexpected character in GraphQL argument value: \u00c3")),
    ("{ s_a(x: +1) }", None, error("unexpected character in GraphQL argument value: +")),
    ("{ s_a(x: [1, 2", None, error("unexpected end of GraphQL argument value")),
    ("{ s_a(x: $) }", None, error("expected GraphQL name, found )")),
    ("{ s_a(x: $limit) }", None, error("missing GraphQL variable: $limit")),
    ("query ($limit: Int = 1) { s_a(x: $limit) }", "", error("missing GraphQL variable: $limit")),
    ("{ s_a(x: \"abc) }", None, error("unterminated GraphQL string literal")),
    (
        '{ s_a(x: "\\q") }',
        None,
        error("invalid GraphQL string literal: invalid escape at line 1 column 3"),
    ),
    (
        "{ s_a(x: 01) }",
        None,
        error("invalid GraphQL number literal: invalid number at line 1 column 2"),
    ),
    (
        "{ s_a(x: -) }",
        None,
        error("invalid GraphQL number literal: EOF while parsing a value at line 1 column 1"),
    ),
    (
        "{ s_a(x: 1e400) }",
        None,
        error("invalid GraphQL number literal: number out of range at line 1 column 5"),
    ),
    ("{ s_a(x: 1.5.3) }", None, error("expected GraphQL name, found .")),
    (
        "{ s_a(x: " + "[" * 100_000 + ") }",
        None,
        error("GraphQL argument value nested too deeply"),
    ),
    # A parse error is reported before an unknown field that precedes it.
    ("{ nope s_a(x: $missing) }", None, error("missing GraphQL variable: $missing")),
    # Then the selection: at least one field, every one known.
    ("{ }", None, error("GraphQL query must select at least one top-level field")),
    ("query Q { , }", '{"x": 1}', error("GraphQL query must select at least one top-level field")),
    ("{ nope }", None, error("unknown GraphQL field: nope")),
    ("{ s_a alias: nope }", None, error("unknown GraphQL field: nope")),
    ("{ Query: __Typename }", None, error("unknown GraphQL field: __Typename")),
    # Accepted shapes.
    ("{ __typename }", None, data('"__typename":"Query"')),
    ("mutation { __typename }", None, data('"__typename":"Query"')),
    ("subscription { __typename }", None, data('"__typename":"Query"')),
    ("\u00a0 { __typename }\u3000\n", None, data('"__typename":"Query"')),
    ("query Q($x: Int = 1) @cached { s_a }", None, data('"s_a":' + STUB_A)),
    ("{ s_b s_a }", None, data('"s_a":' + STUB_A + ',"s_b":' + STUB_B)),
    (
        "{ b: s_a, a: s_b, B: __typename }",
        None,
        data('"B":"Query","a":' + STUB_B + ',"b":' + STUB_A),
    ),
    (
        "{ first: s_a(x: 1) second: s_a(x: 2) }",
        None,
        data('"first":' + STUB_A + ',"second":' + STUB_A),
    ),
    ("{s_a(x:1)s_b}", None, data('"s_a":' + STUB_A + ',"s_b":' + STUB_B)),
    (
        '{ s_a(x: $limit, y: [1 2], z: {b: ACTIVE}, s: "\\u00e9") { nested ...F } }',
        '{"limit": 5}',
        data('"s_a":' + STUB_A),
    ),
    ("{ s_a @skip(if: true) @include(if: $unset) }", None, data('"s_a":' + STUB_A)),
    ("{ __typename(x: 1) # } comment\n }", None, data('"__typename":"Query"')),
    ("{ __typename } { nope } trailing ))) text", None, data('"__typename":"Query"')),
    ("{ __typename }", "", data('"__typename":"Query"')),
    ("{ __typename }", " \n ", data('"__typename":"Query"')),
    ("{ __typename }", '{"unused": [1, {"deep": null}]}', data('"__typename":"Query"')),
]


@pytest.mark.parametrize(("query", "variables_json", "expected"), CASES)
def test_execute_front_end(engine, query, variables_json, expected):
    assert engine.execute(query, variables_json) == expected


def test_variables_may_be_left_out(engine):
    assert engine.execute("{ __typename }") == data('"__typename":"Query"')
    assert engine.execute("{ s_a(x: $v) }") == error("missing GraphQL variable: $v")
