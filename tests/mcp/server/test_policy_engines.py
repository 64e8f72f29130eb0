"""graphql documents under a policy: what each client's engine lists and
runs, and forbidden fields failing alone."""
import asyncio
import json

import pytest

from zarnic_lite_graphql import AsyncHost, ToolSet
from zarnic_lite_graphql.mcp.server._document_fields import top_level_fields
from zarnic_lite_graphql.mcp.client import FieldInfo, ServedTool
from zarnic_lite_graphql.mcp.server._policy_engines import PolicyEngines
from zarnic_lite_graphql.mcp.server.auth import read_gateway_settings

from .auth.policy_cases import ALLOWED, CLIENTS, POLICIES, ROWS, TOOLS


class Source:
    """The host's side: every tool, a handler that records its calls, and
    the unrestricted engine."""

    def __init__(self, tools=TOOLS):
        self.calls = []
        self.tools = [ServedTool(FieldInfo(f"{s}_{t}", s, t, f"{s} {t}", ro,
                                       {"type": "object", "properties": {"x": {"type": "integer"}}}),
                                 self._handler, None) for s, t, ro in tools]
        self.host = None

    async def _handler(self, request):
        self.calls.append(f"{request['server']}.{request['tool']}")
        return {"ran": request["tool"], **request["arguments"]}

    def served_tools(self):
        return self.tools

    async def start(self):
        catalogue = {}
        for tool in self.tools:
            catalogue.setdefault(tool.field.server, []).append(
                {"name": tool.field.tool, "readOnly": tool.field.read_only})
        tools = ToolSet.from_catalogue(json.dumps(
            [{"server": s, "tools": t} for s, t in catalogue.items()]))
        for tool in self.tools:
            tools.add_tool(tool.handler, tool.field.server, tool.field.tool, pass_request=True)
        self.host = AsyncHost(tools)
        await self.host.start()

    async def execute(self, query, variables=None):
        return await self.host.execute(query, variables)

    async def scoped(self, run):
        return await run()


def run_with_engines(test):
    async def main():
        source = Source()
        await source.start()
        engines = PolicyEngines(source)
        try:
            await test(source, engines)
        finally:
            await engines.aclose()
            await source.host.aclose()
    asyncio.run(asyncio.wait_for(main(), 60))


@pytest.fixture(scope="module")
def policies():
    return read_gateway_settings({"policies": POLICIES}).policies


def test_each_client_runs_allowed_fields_and_a_forbidden_field_fails_alone(policies):
    async def test(source, engines):
        for client in CLIENTS:
            view = policies.view_for(CLIENTS[client])
            source.calls.clear()
            query = "mutation { " + " ".join(f"{s}_{t}(x: 1)" for s, t, _ in TOOLS) + " }"
            data = json.loads(await engines.execute(view, query))["data"]
            assert set(source.calls) == ALLOWED[client], client
            for server, tool, read_only, allowed in [r[1:] for r in ROWS if r[0] == client]:
                value = data[f"{server}_{tool}"]
                if allowed:
                    assert value == {"ran": tool, "x": 1}
                else:
                    assert value["isError"] is True and value["text"].startswith("PolicyError: ")
                    assert f"{server}" in value["text"]

    run_with_engines(test)


@pytest.mark.parametrize("client", list(CLIENTS))
def test_search_and_servers_list_only_what_the_client_may_use(policies, client):
    async def test(source, engines):
        view = policies.view_for(CLIENTS[client])
        expected = {f"{f.server}.{f.tool}" for f in engines.fields_for(view)}
        assert expected == ALLOWED[client]
        plain = json.loads(await engines.execute(view, "{ search servers }"))["data"]
        # With a forbidden field named beside them, the listings stay the view's.
        forbidden = next((f"{s}_{t}" for s, t, _ in TOOLS if f"{s}.{t}" not in ALLOWED[client]),
                         None)
        asked = "{ a: search " + (forbidden or "") + " b: servers }"
        mixed = json.loads(await engines.execute(view, asked))["data"]
        for data in (plain, {"search": mixed["a"], "servers": mixed["b"]}):
            assert {f"{e['server']}.{e['tool']}" for e in data["search"]} == ALLOWED[client]
            assert {s["name"]: s["toolCount"] for s in data["servers"]} == {
                server: sum(1 for name in ALLOWED[client] if name.startswith(server + "."))
                for server in {name.split(".")[0] for name in ALLOWED[client]}}

    run_with_engines(test)


def test_unknown_fields_still_fail_the_document_and_views_share_engines(policies):
    async def test(source, engines):
        reader = policies.view_for(CLIENTS["reader"])
        document = json.loads(await engines.execute(reader, "{ notes_read nope_nothing }"))
        assert document == {"data": None,
                            "errors": [{"message": "unknown GraphQL field: nope_nothing"}]}
        assert source.calls == []
        await engines.execute(reader, "{ notes_read }")
        built = len(engines._engines)
        await engines.execute(policies.view_for(CLIENTS["reader"]), "{ admin_stats }")
        assert len(engines._engines) == built
        # An unrestricted view runs on the host's own engine.
        everything = policies.view_for(None)
        data = json.loads(await engines.execute(everything, "{ admin_reset }"))["data"]
        assert data["admin_reset"] == {"ran": "reset"}

    run_with_engines(test)


@pytest.mark.parametrize("reads", [True, False], ids=["read-first", "found-by-the-engine"])
def test_forbidden_fields_among_strings_and_comments_fail_alone(policies, monkeypatch, reads):
    if not reads:  # the engine's refusals alone find them, one run each
        monkeypatch.setattr("zarnic_lite_graphql.mcp.server._policy_engines.top_level_fields",
                            lambda query: [])

    async def test(source, engines):
        reader = policies.view_for(CLIENTS["reader"])
        query = '{ notes_read(x: 1) # } admin_stats\n a: admin_reset(s: "} notes_write") ' \
                'notes_write }'
        data = json.loads(await engines.execute(reader, query))["data"]
        assert data["notes_read"] == {"ran": "read", "x": 1}
        assert data["a"]["isError"] is True and data["notes_write"]["isError"] is True
        assert source.calls == ["notes.read"]

    run_with_engines(test)


def test_changed_tools_retire_the_engines(policies):
    async def test(source, engines):
        reader = policies.view_for(CLIENTS["reader"])
        await engines.execute(reader, "{ notes_read }")
        source.tools = source.tools[:1]
        engines.tools_changed()
        document = json.loads(await engines.execute(reader, "{ notes_read admin_stats }"))
        assert document["errors"] == [{"message": "unknown GraphQL field: admin_stats"}]

    run_with_engines(test)


@pytest.mark.parametrize("query, fields", [
    ("{ a b }", [("a", "a"), ("b", "b")]),
    ("query Q($v: In = {x: [1]}) @d { x: f(a: {b: \"}\"}) @skip(if: false) { y } g }",
     [("x", "f"), ("g", "g")]),
    ('mutation { a(s: "{ x: \\" y }") # b\n c }', [("a", "a"), ("c", "c")]),
    ("{ ...F a }", []),
    ("", []),
])
def test_top_level_fields_are_read_with_their_aliases(query, fields):
    assert top_level_fields(query) == fields
