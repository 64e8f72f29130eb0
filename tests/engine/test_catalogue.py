"""Catalogue shapes and aliases, seen through `search` (field names, servers,
descriptions, read-only flags, in catalogue order)."""
import json

import pytest

from _graphql import SchemaEngine


def entries(catalogue):
    engine = SchemaEngine.build(json.dumps(catalogue))
    data = json.loads(engine.execute("{ search }"))["data"]["search"]
    assert engine.tool_count() == len(data)
    return data


def fields(catalogue):
    return [e["field"] for e in entries(catalogue)]


@pytest.mark.parametrize("catalogue,expected", [
    ([{"server": "a", "tool": "x"}, {"serverId": "b", "toolName": "y"}], ["a_x", "b_y"]),
    ([{"server_name": "c", "tool_name": "z"}], ["c_z"]),
    ({"tools": [{"name": "x"}]}, []),
    ({"tools": [{"name": "x", "server": "s"}]}, ["s_x"]),
    ({"name": "docs", "tools": [{"name": "x"}]}, []),
    ({"servers": [{"server": "s", "tools": [{"name": "x"}]}]}, []),
    ({"server": "s", "tools": [{"server": "t", "name": "x"}, {"name": "y"}]}, ["t_x", "s_y"]),
    ({"server": "s", "tools": [{"tools": [{"name": "deep"}]}]}, ["s_deep"]),
    ({"server": {"value": "s"}, "name": {"value": "  x  "}}, ["s_x"]),
    ({"server": {"value": {"value": "s"}}, "name": "x"}, []),
    ({"server": "", "server_id": "s", "name": "x"}, ["s_x"]),
    ({"server": "  ", "serverId": "s", "name": "x"}, ["s_x"]),
    ({"server": 5, "name": "x"}, []),
    ({"server": "s", "name": 5, "tool": "t"}, ["s_t"]),
    ({"server": "9lives", "name": "2fa"}, ["_9lives__2fa"]),
    ({"server": "café", "name": "工具"}, ["caf____"]),
    ({"server": "-", "name": "typename"}, ["__typename"]),
    ({"server": "s", "name": "g", "tools": {}}, ["s_g"]),
    ({"server": "a.b c", "name": "x-y"}, ["a_b_c_x_y"]),
    ({"server": "é", "name": ""}, []),
    ({"server": "🙂", "name": "t"}, ["__t"]),
    ([], []), ({}, []), (42, []), ("lone", []), (None, []), ([1, True, None], []),
])
def test_field_names(catalogue, expected):
    assert fields(catalogue) == expected


def test_groups_pass_server_and_description_down():
    got = entries([{"server": "docs", "tools": [
        {"name": "create_page", "description": "Open a page", "readOnly": False},
        {"name": "list_pages"}]}])
    assert got == [
        {"description": "Open a page", "field": "docs_create_page", "readOnly": False,
         "server": "docs", "tool": "create_page"},
        {"description": "", "field": "docs_list_pages", "readOnly": True,
         "server": "docs", "tool": "list_pages"},
    ]


def test_trimmed_server_and_server_description():
    engine = SchemaEngine.build(json.dumps({
        "server_id": " my.server ", "serverDescription": "Files",
        "tools": [{"tool_name": "read-file", "description": "\u2003Reads\u3000"}]}))
    data = json.loads(engine.execute("{ search servers }"))["data"]
    assert data["search"] == [{"description": "Reads", "field": "my_server_read_file",
                               "readOnly": True, "server": "my.server", "tool": "read-file"}]
    assert data["servers"] == [{"description": "Files", "name": "my.server",
                                "readOnlyCount": 1, "toolCount": 1}]


@pytest.mark.parametrize("entry,read_only", [
    ({"readOnly": "false", "read_only": False}, False),
    ({"annotations": {"readOnlyHint": False}}, False),
    ({"readOnly": None}, True),
    ({"readOnly": True, "read_only": False}, True),
    ({"readOnly": 0, "readOnlyHint": False}, False),
    ({"annotations": {"readOnlyHint": "no"}}, True),
    ({"annotations": [{"readOnlyHint": False}]}, True),
    ({"readOnlyHint": True, "annotations": {"readOnlyHint": False}}, True),
])
def test_read_only_flag(entry, read_only):
    got = entries([dict(entry, server="s", name="t")])
    assert [e["readOnly"] for e in got] == [read_only]


def test_duplicates_stay_and_first_wins():
    catalogue = json.dumps([{"server": "s", "name": "t", "description": "first"},
                            {"server": "s", "name": "t", "description": "second"}])
    engine = SchemaEngine.build(catalogue)
    assert engine.tool_count() == 2
    assert [e["description"] for e in json.loads(engine.execute("{search}"))["data"]["search"]] \
        == ["first", "second"]


def test_large_catalogue_lookup():
    tools = [{"name": f"t{i}"} for i in range(20000)]
    engine = SchemaEngine.build(json.dumps([{"server": "s", "tools": tools}]))
    assert engine.tool_count() == 20000
    doc = json.loads(engine.execute("{ s_t19999 s_t0 }"))
    assert set(doc["data"]) == {"s_t19999", "s_t0"}
