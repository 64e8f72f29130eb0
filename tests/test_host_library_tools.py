"""The host library's tool sets: registering Python functions, the catalogue
text they make, binding handlers to an existing catalogue."""
import json
from typing import Annotated, Any, Literal, Optional

import pytest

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
        "type": "object", "properties": {"text": {"type": "string"}, "limit": {"type": "integer"}},
        "required": ["text"]}


def hinted(a: str, b: bool, c: float, d: list[int], e: dict[str, Any], f: Optional[int],
           g: Literal["x", "y"], h: int | str, i: tuple[float, ...], j: Annotated[str, "note"],
           k, *rest: int, **more: int) -> None:
    """Every kind of hint the schema reads."""


def test_input_schema_from_type_hints():
    tools = ToolSet()
    tools.add_tool(hinted, "s")
    schema = json.loads(tools.catalogue_json())[0]["tools"][0]["inputSchema"]
    assert schema["properties"] == {
        "a": {"type": "string"}, "b": {"type": "boolean"}, "c": {"type": "number"},
        "d": {"type": "array", "items": {"type": "integer"}}, "e": {"type": "object"},
        "f": {"anyOf": [{"type": "integer"}, {"type": "null"}]}, "g": {"enum": ["x", "y"]},
        "h": {"anyOf": [{"type": "integer"}, {"type": "string"}]},
        "i": {"type": "array", "items": {"type": "number"}}, "j": {"type": "string"}, "k": {},
    }
    assert schema["required"] == list("abcdefghijk")
    # A tool that takes the whole request has no schema of its own.
    tools.add_tool(lambda request: 1, "s", "raw", pass_request=True)
    assert "inputSchema" not in json.loads(tools.catalogue_json())[0]["tools"][1]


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


@pytest.mark.parametrize("call, error, message", [
    (lambda t: t.add_tool(42, "s", "t"), TypeError, "must be callable, not int"),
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


def test_inline_is_for_sync_tools():
    async def tool() -> int:
        return 1
    with pytest.raises(ValueError, match="inline applies to sync tools"):
        ToolSet().add_tool(tool, "s", inline=True)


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
