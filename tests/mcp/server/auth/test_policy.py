"""Policies: which client sees and calls which server and tool."""
import pytest

from zarnic_lite_graphql.mcp.server.auth import Principal, read_gateway_settings

from .policy_cases import CLIENTS, POLICIES, ROWS


@pytest.fixture(scope="module")
def policies():
    return read_gateway_settings({"mcpServers": {}, "policies": POLICIES}).policies


@pytest.mark.parametrize("client, server, tool, read_only, allowed", ROWS)
def test_each_client_may_use_what_its_policies_allow(policies, client, server, tool, read_only,
                                                     allowed):
    view = policies.view_for(CLIENTS[client])
    assert view.allows_tool(server, tool, read_only) is allowed
    assert view.allows_tool(server, tool, read_only) is allowed  # from the cache
    if not allowed:
        assert f"{server}" in view.refusal(server, tool, read_only)


def test_refusals_say_why(policies):
    reader = policies.view_for(CLIENTS["reader"])
    assert "only read-only tools" in reader.refusal("notes", "write", False)
    ops = policies.view_for(CLIENTS["ops"])
    assert ops.refusal("notes", "read", True) == \
        "the policy of this client does not allow the server 'notes'"
    assert "does not allow the tool notes.delete_all" in \
        policies.view_for(CLIENTS["ci-bot"]).refusal("notes", "delete_all", False)
    # A read-only policy admits it, the writing one denies it: read-only is why.
    assert "only read-only" in policies.view_for(CLIENTS["writer"]).refusal("admin", "reset", False)


def test_views_are_shared_by_clients_with_the_same_policies(policies):
    first = policies.view_for(Principal("a", scopes=frozenset({"mcp:read"})))
    assert policies.view_for(Principal("b", scopes=frozenset({"mcp:read"}))) is first
    assert first.key == ("readers",)
    assert policies.view_for(CLIENTS["nobody"]).key == ()


def test_without_policies_or_a_client_everything_is_allowed(policies):
    unrestricted = read_gateway_settings({"mcpServers": {}}).policies
    assert unrestricted.view_for(CLIENTS["nobody"]).allows_tool("admin", "reset", False)
    assert policies.view_for(None).allows_tool("admin", "reset", False)


def test_methods_and_servers_for_requests_passed_through():
    policies = read_gateway_settings({"policies": {"p": {
        "clients": ["*"], "servers": ["notes"],
        "methods": {"allow": ["resources/*", "prompts/get"], "deny": ["resources/subscribe"]}}}
    }).policies
    view = policies.view_for(Principal("x"))
    assert view.allows_server("notes") and not view.allows_server("admin")
    assert view.allows_method("notes", "resources/read")
    assert not view.allows_method("notes", "resources/subscribe")
    assert not view.allows_method("admin", "resources/read")
    assert not view.allows_mutations()


def test_the_step_up_scope_is_the_one_that_would_grant_the_call(policies):
    reader = CLIENTS["reader"]
    assert policies.step_up_scope(reader, "notes", "write", False) == "mcp:write"
    assert policies.step_up_scope(reader, "admin", "reset", False) is None
    assert policies.scopes() == ["mcp:read", "mcp:write"]
