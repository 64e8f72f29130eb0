"""The host library's tool sets: registering Python functions, the catalogue
text they make, binding handlers to an existing catalogue."""
import json
from typing import Annotated, Any, Literal

import pytest
from pydantic import Field

from conftest import catalogue
from zarnic_lite_graphql import Host, ToolSet, UnhandledToolsError, field_name


def listing(tools):
    """What an engine built from the set lists: search and servers."""
    engine = tools.build_engine(allow_unhandled=True)
    return json.loads(engine.execute("{ search servers }"))["data"]


def test_registered_tools_make_the_catalogue():
    tools = ToolSet()

    @tools.tool("docs", server_description="Pages and more")
    def find(text: str, limit: int = 10) -> list[str]:
        """Find pages by text."""
        return []

    async def write(page: str, body: str) -> bool:
        return True

    tool = tools.add_tool(write, "docs", "write_page", description="Write a page", read_only=False)
    tools.add_tool(lambda: 1, "my.server", "get-it")

    assert find("x") == []  # the decorator returns the function itself
    assert (tool.field_name, tool.is_async, tool.read_only) == ("docs_write_page", True, False)
    data = listing(tools)
    assert data["search"] == [
        {"description": "Find pages by text.", "field": "docs_find", "readOnly": True, "server": "docs",
         "tool": "find"},
        {"description": "Write a page", "field": "docs_write_page", "readOnly": False, "server": "docs",
         "tool": "write_page"},
        {"description": "", "field": "my_server_get_it", "readOnly": True, "server": "my.server",
         "tool": "get-it"},
    ]
    assert data["servers"][0] == {"description": "Pages and more", "name": "docs", "readOnlyCount": 1,
                                  "toolCount": 2}
    written = json.loads(tools.catalogue_json())
    assert written[0]["tools"][0]["inputSchema"] == {
        "type": "object", "title": "find", "additionalProperties": False,
        "properties": {"text": {"type": "string"}, "limit": {"type": "integer", "default": 10}},
        "required": ["text"]}


def hinted(a: str, b: Annotated[float, Field(description="From the hint", gt=0)] = 1.5,
           c: list[int] | None = None, d: Literal["x", "y"] = "x", e=None, **more: bool) -> None:
    """Every kind of parameter the schema reads.

    The first paragraph and this one describe the tool.

    Args:
        a: The first,
            on two lines.
        b: The hint's description wins.
        d (str): With its type named.
        ghost: Not a parameter.

    Returns:
        Nothing.
    """


def test_input_schema_and_descriptions_from_the_signature():
    tools = ToolSet()
    tool = tools.add_tool(hinted, "s")
    assert tool.description == ("Every kind of parameter the schema reads.\n\nThe first paragraph and "
                                "this one describe the tool.\n\nReturns:\n    Nothing.")
    assert tool.input_schema == json.loads(tools.catalogue_json())[0]["tools"][0]["inputSchema"] == {
        "type": "object", "title": "hinted", "additionalProperties": {"type": "boolean"},
        "properties": {
            "a": {"type": "string", "description": "The first, on two lines."},
            "b": {"type": "number", "exclusiveMinimum": 0, "default": 1.5, "description": "From the hint"},
            "c": {"anyOf": [{"type": "array", "items": {"type": "integer"}}, {"type": "null"}],
                  "default": None},
            "d": {"type": "string", "enum": ["x", "y"], "default": "x", "description": "With its type named."},
            "e": {"default": None},
        },
        "required": ["a"]}
    # A tool that takes the whole request has no schema of its own.
    tools.add_tool(lambda request: 1, "s", "raw", pass_request=True)
    assert "inputSchema" not in json.loads(tools.catalogue_json())[0]["tools"][1]


def test_hints_that_allow_anything_call_the_handler_itself():
    def untyped(a, b: Any = 1, **more: object):
        return a
    def typed(a: int):
        return a
    def raw(request: int):
        return request
    tools = ToolSet()
    assert tools.add_tool(untyped, "s").call is untyped
    assert tools.add_tool(typed, "s").call is not typed
    assert tools.add_tool(raw, "s", pass_request=True).call is raw  # the request comes unchecked


@pytest.mark.parametrize("server, name, message", [
    ("", "t", "a server name must not be blank"),
    (" s", "t", "must not be blank or begin or end with white space: ' s'"),
    ("s", "t\n", "a tool name must not be blank"),
    ("s\udc80", "t", "cannot be written as UTF-8"),
    ("s", "dup", "tool s.dup is already registered"),
    ("s-", "x", "tools s_.x and s-.x would both be the field s__x"),
    ("-", "typename", "would be the field __typename, which the engine answers itself"),
])
def test_names_that_could_not_be_served_are_refused(server, name, message):
    tools = ToolSet()
    tools.add_tool(lambda: 1, "s", "dup")
    tools.add_tool(lambda: 1, "s_", "x")
    with pytest.raises(ValueError) as raised:
        tools.add_tool(lambda: 1, server, name)
    assert message in str(raised.value)


async def async_tool() -> int:
    return 1


def generator_tool():
    yield 1


class Socket:
    """A type that arguments read from JSON can never be."""


@pytest.mark.parametrize("call, error, message", [
    (lambda t: t.add_tool(42, "s", "t"), TypeError, "must be callable, not int"),
    (lambda t: t.add_tool(lambda a, /, b: 1, "s", "t"), TypeError,
     "tool s.t: parameter a, / cannot be passed: a tool receives its arguments by name (make it a "
     "keyword parameter)"),
    (lambda t: t.add_tool(lambda *rest: 1, "s", "t"), TypeError, "tool s.t: parameter *rest cannot be passed"),
    (lambda t: t.add_tool(async_tool, "s", inline=True), ValueError,
     "tool s.async_tool: inline applies to sync tools, and its handler is async"),
    (lambda t: t.add_tool(generator_tool, "s"), TypeError,
     "tool s.generator_tool: a tool returns its result; its handler is a generator function"),
    (lambda t: t.add_tool(lambda: 1, "s", "t", pass_request=True), TypeError,
     "tool s.t takes the whole request (pass_request=True), so its handler must accept one positional "
     "argument"),
    (lambda t: t.add_tool(lambda a, s: 1, "s", "t", pass_request=True), TypeError, "must accept one"),
    (lambda t: t.add_tool(unresolved_tool, "s", "t", pass_request=True), None, None),
    (lambda t: t.add_tool(socket_tool, "s"), TypeError,
     "tool s.socket_tool: parameter 'connection' has the type hint <class 'test_host_library_tools.Socket'>, "
     "which cannot be read from JSON arguments"),
    (lambda t: t.add_tool(unresolved_tool, "s"), TypeError,
     "the type hints of tool s.unresolved_tool cannot be read: name 'Nowhere' is not defined"),
    (lambda t: t.add_tool(lambda: 1, "s", 5), TypeError, "a tool name must be a str, not int"),
    (lambda t: t.add_tool(lambda: 1, "s", "t", timeout=0), ValueError, "timeout must be a positive"),
    (lambda t: t.add_tool(lambda: 1, "s", "t", server_description="A"), None, None),
    (lambda t: t.add_tool(lambda: 1, "s", "u", server_description="B"), ValueError,
     "server s already has the description 'A'"),
])
def test_registration_errors(call, error, message):
    tools = ToolSet()
    tools.add_tool(lambda: 1, "s", "first", server_description="A")
    if error is None:
        call(tools)
        return
    with pytest.raises(error) as raised:
        call(tools)
    assert message in str(raised.value)


def socket_tool(connection: Socket) -> None:
    pass


def unresolved_tool(a: "Nowhere") -> None:  # noqa: F821
    pass


def test_bare_decorator_and_the_default_server():
    tools = ToolSet()

    @tools.tool
    def now() -> str:
        return "12:00"

    @tools.tool()
    def later() -> str:
        return "13:00"

    assert now() == "12:00"
    assert [t.field_name for t in tools.tools] == ["tools_now", "tools_later"]
    other = ToolSet(default_server="clock")
    assert other.add_tool(now).field_name == "clock_now"
    with Host(tools) as host:
        assert json.loads(host.execute("{ tools_now }"))["data"] == {"tools_now": "12:00"}


CATALOGUE = json.dumps({"server_id": " docs ", "serverDescription": "Docs", "tools": [
    {"tool_name": "find", "description": "Find"},
    {"name": "write", "annotations": {"readOnlyHint": False}},
    {"name": "find"},  # a duplicate entry: one handler serves both
    {"server": "math", "name": "add"},
]})


def test_binding_to_a_catalogue():
    tools = ToolSet.from_catalogue(CATALOGUE)
    assert tools.bound_to_catalogue
    assert [(t.server, t.name, t.description, t.read_only, t.server_description) for t in tools.tools] == [
        ("docs", "find", "Find", True, "Docs"), ("docs", "write", "", False, "Docs"),
        ("math", "add", "", True, "Docs")]
    assert tools.catalogue_json() == CATALOGUE  # the engine reads the text as it came

    @tools.tool("docs")
    def find(q: str) -> str:
        return q

    with pytest.raises(UnhandledToolsError) as raised:
        tools.build_engine()
    assert raised.value.tools == [("docs", "write"), ("math", "add")]
    assert str(raised.value) == (
        "2 catalogue tools without a handler: docs.write, math.add (bind a handler to each, or build "
        "with allow_unhandled=True to fail their calls)")
    with pytest.raises(UnhandledToolsError):
        Host(tools)

    tools.add_tool(lambda: "w", "docs", "write", timeout=2)
    tools.add_tool(lambda: 3, "math", "add")
    assert tools.unhandled() == []
    assert tools.build_engine().tool_count() == 4


@pytest.mark.parametrize("call, message", [
    (lambda t: t.add_tool(lambda: 1, "docs", "nope"), "the catalogue has no tool docs.nope"),
    (lambda t: t.add_tool(lambda: 1, "docs", "find", description="x"),
     "description of docs.find come from the catalogue"),
    (lambda t: t.add_tool(lambda: 1, "docs", "find", read_only=False, server_description="d"),
     "read_only, server_description of docs.find come from the catalogue"),
])
def test_binding_errors(call, message):
    tools = ToolSet.from_catalogue(CATALOGUE)
    with pytest.raises(ValueError) as raised:
        call(tools)
    assert str(raised.value) == message


def test_binding_without_a_server_finds_the_tool_by_name():
    tools = ToolSet.from_catalogue(catalogue(("docs", ["find", "write"]), ("notes", ["write"])))

    @tools.tool
    def find(q: str) -> str:
        return q

    assert tools.tools[0].handler is find
    with pytest.raises(ValueError, match="the catalogue has a tool write on the servers docs, notes; "
                                         "name the server"):
        tools.add_tool(lambda: 1, name="write")
    with pytest.raises(ValueError, match="the catalogue has no tool read"):
        tools.add_tool(lambda: 1, name="read")


def test_a_catalogue_with_two_tools_on_one_field_is_refused():
    with pytest.raises(ValueError) as raised:
        ToolSet.from_catalogue(catalogue(("a-b", ["c"]), ("a_b", ["c"])))
    assert str(raised.value) == ("the catalogue's tools a-b.c and a_b.c would both be the field a_b_c, and "
                                 "only the first could be called")


def test_binding_twice_and_invalid_catalogue_text():
    tools = ToolSet.from_catalogue(CATALOGUE)
    tools.add_tool(lambda: 1, "docs", "find")
    with pytest.raises(ValueError, match="tool docs.find already has a handler"):
        tools.add_tool(lambda: 1, "docs", "find")
    with pytest.raises(ValueError, match="invalid catalogue JSON: expected value at line 1 column 1"):
        ToolSet.from_catalogue("x")


@pytest.mark.parametrize("server, tool", [("docs", "find"), ("9lives", "2fa"), ("café", "\u4e2d\u6587"),
                                          ("a b", "c-d")])
def test_field_names_agree_with_the_engine(server, tool):
    tools = ToolSet.from_catalogue(catalogue((server, [tool])))
    assert tools.tools[0].field_name == field_name(server, tool) == listing(tools)["search"][0]["field"]
