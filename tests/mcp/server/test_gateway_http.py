"""`serve --http` as a shared gateway, in process: authentication against
the test authorization server, policies in every listing and call, the
audit log, /metrics, limits and the reload. Every wait is bounded."""
import asyncio
import json
import logging
import re

import pytest
from prometheus_client.parser import text_string_to_metric_families

from zarnic_lite_graphql.mcp.server.auth import Principal

from ..support.authorization_server import AuthorizationServer, new_key
from .auth.policy_cases import ALLOWED, TOOLS
from .gateway_rig import (INITIALIZE, RESOURCE, STATIC, STATIC_VALUES, bearer, config, gateway,
                          graphql, request, run, start_session, tool)

METADATA_URL = "http://127.0.0.1:8931/.well-known/oauth-protected-resource/mcp"
SCOPES = {"reader": ["mcp:read"], "writer": ["mcp:read", "mcp:write"], "nobody": ["other"]}


@pytest.fixture(scope="module")
def issuer():
    with AuthorizationServer() as server:
        yield server


@pytest.fixture(autouse=True)
def static_tokens(monkeypatch):
    for name, env in STATIC.items():
        monkeypatch.setenv(env, STATIC_VALUES[name])


def token_of(issuer, client):
    if client in STATIC_VALUES:
        return STATIC_VALUES[client]
    return issuer.issue(client, scopes=SCOPES[client], audience=RESOURCE)


def test_the_resource_metadata_names_the_issuer_and_the_scopes(issuer, tmp_path):
    async def test():
        async with gateway(tmp_path / "mcp.json", config(issuer)) as (client, _):
            for path in ("/.well-known/oauth-protected-resource/mcp",
                         "/.well-known/oauth-protected-resource"):
                answer = await client.get(path)
                assert answer.status_code == 200
                assert answer.json() == {
                    "resource": RESOURCE, "authorization_servers": [issuer.issuer],
                    "bearer_methods_supported": ["header"],
                    "resource_name": "zarnic-lite-graphql gateway",
                    "scopes_supported": ["mcp:read", "mcp:write"]}
    run(test())


@pytest.mark.parametrize("make, error", [
    (lambda i: None, None),
    (lambda i: "not-a-known-token", "invalid_token"),
    (lambda i: i.issue(audience=RESOURCE, key=new_key(), kid=i.keys[-1].kid), "invalid_token"),
    (lambda i: i.issue(audience="http://127.0.0.1:9/elsewhere"), "invalid_token"),
    (lambda i: i.issue(audience=RESOURCE, expires_in=-300), "invalid_token"),
], ids=["no-token", "unknown-opaque", "bad-signature", "wrong-audience", "expired"])
def test_requests_without_a_good_token_get_401_with_the_challenge(issuer, tmp_path, make, error):
    async def test():
        async with gateway(tmp_path / "mcp.json", config(issuer)) as (client, served):
            token = make(issuer)
            headers = {} if token is None else bearer(token)
            for method, send in [("POST", lambda: client.post("/mcp", json=INITIALIZE,
                                                               headers=headers)),
                                 ("GET", lambda: client.get("/mcp", headers=headers)),
                                 ("GET", lambda: client.get("/metrics", headers=headers))]:
                answer = await send()
                assert answer.status_code == 401, (method, answer.text)
                challenge = answer.headers["www-authenticate"]
                assert challenge.startswith("Bearer ")
                assert f'resource_metadata="{METADATA_URL}"' in challenge
                assert (f'error="{error}"' in challenge) == (error is not None)
                assert answer.json()["error"]["message"].startswith("Unauthorized")
    run(test())


def test_a_rotated_key_is_fetched_and_its_tokens_pass(tmp_path):
    async def test(issuer):
        async with gateway(tmp_path / "mcp.json", config(issuer)) as (client, _):
            await start_session(client, token_of(issuer, "reader"))
            issuer.rotate(keep_old=False)
            headers = await start_session(client, token_of(issuer, "reader"))
            assert (await request(client, headers, "ping")).status_code == 200
            assert issuer.hits["jwks"] == 2
    with AuthorizationServer() as issuer:
        run(test(issuer))


def test_a_token_without_a_required_scope_gets_the_step_up_403(issuer, tmp_path):
    async def test():
        document = config(issuer)
        document["auth"]["requiredScopes"] = ["mcp:read"]
        async with gateway(tmp_path / "mcp.json", document) as (client, _):
            answer = await client.post("/mcp", json=INITIALIZE,
                                       headers=bearer(token_of(issuer, "nobody")))
            assert answer.status_code == 403
            challenge = answer.headers["www-authenticate"]
            assert 'error="insufficient_scope"' in challenge and 'scope="mcp:read"' in challenge
            assert f'resource_metadata="{METADATA_URL}"' in challenge
            await start_session(client, token_of(issuer, "reader"))
    run(test())


def _listed(description):
    servers = re.search(r"Servers: (.*)\.$", description).group(1)
    return {} if servers == "none" else {
        name: int(count) for name, count in re.findall(r"(\w+) \((\d+) tools?\)", servers)}


@pytest.mark.parametrize("client_name", list(ALLOWED))
def test_each_client_sees_and_calls_only_what_its_policy_allows(issuer, tmp_path, client_name):
    """The policy table (policy_cases) through every way a client reaches a
    tool: tools/list (the graphql description and the tools passed through
    one by one), graphql_schema, { search } and { servers }, a graphql
    field, and a direct call of the tool passed through."""
    allowed = ALLOWED[client_name]

    async def test():
        async with gateway(tmp_path / "mcp.json", config(issuer)) as (client, _):
            headers = await start_session(client, token_of(issuer, client_name))
            listed = (await request(client, headers, "tools/list")).json()["result"]["tools"]
            counts = {}
            for name in allowed:
                counts[name.split(".")[0]] = counts.get(name.split(".")[0], 0) + 1
            described = _listed(listed[0]["description"])
            assert {k: v for k, v in described.items() if v} == counts
            schema = await tool(client, headers, "graphql_schema", {})
            assert {f"{f['server']}.{f['tool']}" for f in
                    schema["structuredContent"]["fields"]} == allowed
            listings = (await graphql(client, headers, "{ search servers }"))["data"]
            assert {f"{e['server']}.{e['tool']}" for e in listings["search"]} == allowed
            assert {s["name"] for s in listings["servers"]} == set(counts)
            query = "mutation { " + " ".join(f"{s}_{t}" for s, t, _ in TOOLS) + " search }"
            data = (await graphql(client, headers, query))["data"]
            for server, name, _ in TOOLS:
                value = data[f"{server}_{name}"]
                if f"{server}.{name}" in allowed:
                    assert value == {"server": server, "tool": name, "arguments": {}}
                else:
                    assert value["isError"] and value["text"].startswith("PolicyError: ")
            assert {f"{e['server']}.{e['tool']}" for e in data["search"]} == allowed
            passed = {tool["name"] for tool in listed[2:]}
            assert passed == {name.replace(".", "_") for name in allowed}
            for number, (server, name, _) in enumerate(TOOLS):
                response = await request(client, headers, "tools/call",
                                         {"name": f"{server}_{name}", "arguments": {}},
                                         request_id=100 + number)
                answer = response.json()
                if f"{server}.{name}" in allowed:
                    assert answer["result"]["structuredContent"]["tool"] == name
                elif response.status_code == 403:  # a scope would allow it: step up
                    assert "insufficient_scope" in response.headers["www-authenticate"]
                    assert client_name not in STATIC_VALUES
                else:
                    assert answer["error"]["code"] == -32003
                    assert answer["error"]["message"].startswith("Forbidden: the policy")
    run(test())


def test_scopes_grant_read_only_or_full_access(issuer, tmp_path):
    async def test():
        async with gateway(tmp_path / "mcp.json", config(issuer)) as (client, _):
            reader = await start_session(client, token_of(issuer, "reader"))
            data = (await graphql(client, reader, "mutation { notes_write(x: 1) notes_read }"))[
                "data"]
            assert "only read-only tools" in data["notes_write"]["text"]
            assert data["notes_read"]["tool"] == "read"
            # A direct call that a scope would allow: step up.
            answer = await request(client, reader, "tools/call",
                                   {"name": "notes_write", "arguments": {}}, request_id=2)
            assert answer.status_code == 403
            challenge = answer.headers["www-authenticate"]
            assert 'error="insufficient_scope"' in challenge
            assert 'scope="mcp:read mcp:write"' in challenge
            # No scope grants admin.reset to anyone with a token: a plain refusal.
            answer = await request(client, reader, "tools/call",
                                   {"name": "admin_reset", "arguments": {}}, request_id=3)
            assert answer.status_code == 200 and answer.json()["error"]["code"] == -32003
            writer = await start_session(client, token_of(issuer, "writer"))
            data = (await graphql(client, writer, "mutation { notes_write(x: 1) }"))["data"]
            assert data["notes_write"]["arguments"] == {"x": 1}
    run(test())


def test_a_session_stays_with_the_client_that_started_it(issuer, tmp_path):
    async def test():
        async with gateway(tmp_path / "mcp.json", config(issuer)) as (client, _):
            headers = await start_session(client, STATIC_VALUES["ci-bot"])
            stolen = {**headers, **bearer(STATIC_VALUES["ops"])}
            assert (await request(client, stolen, "ping")).status_code == 403
            # The same client with a fresh token keeps its session.
            fresh = {**headers, **bearer(STATIC_VALUES["ci-bot"])}
            assert (await request(client, fresh, "ping")).status_code == 200
    run(test())


def test_audit_lines_for_a_mixed_document_and_no_secret_in_any_log(issuer, tmp_path, caplog):
    caplog.set_level(logging.DEBUG)
    audit_file = tmp_path / "audit.jsonl"

    async def test():
        document = config(issuer, audit={"file": str(audit_file), "arguments": True})
        async with gateway(tmp_path / "mcp.json", document) as (client, served):
            token = token_of(issuer, "reader")
            headers = await start_session(client, token)
            await graphql(client, headers,
                          'mutation { notes_read(password: "hunter2") w: notes_write nope: '
                          'admin_stats(sleep: 0) }')
            await tool(client, headers, "graphql_schema", {"server": "notes"})
            for number, name in enumerate(("notes_read", "notes_write")):
                await request(client, headers, "tools/call",
                              {"name": name, "arguments": {"q": 1}}, request_id=5 + number)
            await client.post("/mcp", json=INITIALIZE, headers=bearer(token + "x"))
            # What passing requests through to a server records (issue 25's calls).
            caller = served.caller(served.authenticator.static.match(STATIC_VALUES["ci-bot"]))
            assert not caller.view.allows_tool("notes", "delete_all", False)
            assert served.step_up_scope(caller, "notes", "delete_all", False) is None
            reader = served.caller(Principal("reader", scopes=frozenset({"mcp:read"})))
            assert served.step_up_scope(reader, "notes", "delete_all", False) == "mcp:write"
            served.record_request(caller, "resources/read", server="notes", tool=None,
                                  arguments={"uri": "note://1", "token": "t0k3n-value"},
                                  started=0.0, outcome="ok")
            return token

    token = asyncio.run(asyncio.wait_for(test(), 60))
    lines = [json.loads(line) for line in audit_file.read_text().splitlines()]
    assert [line.get("tool") for line in lines] == ["graphql", "graphql_schema", "read",
                                                    "write", None]
    assert [line["outcome"] for line in lines[2:4]] == ["ok", "denied"]
    assert lines[2]["server"] == "notes" and lines[2]["arguments"] == {"q": 1}
    assert lines[4]["method"] == "resources/read" and lines[4]["client"] == "ci-bot"
    assert lines[4]["arguments"] == {"uri": "note://1", "token": "[redacted]"}
    first = lines[0]
    assert first["client"] == "reader" and first["method"] == "tools/call"
    assert first["outcome"] == "error" and first["argumentBytes"] > 0
    assert first["fields"] == [
        {"field": "notes_read", "server": "notes", "tool": "read", "outcome": "ok"},
        {"field": "notes_write", "server": "notes", "tool": "write", "alias": "w",
         "outcome": "denied"},
        {"field": "admin_stats", "server": "admin", "tool": "stats", "alias": "nope",
         "outcome": "ok"}]
    assert first["arguments"]["query"].count("hunter2") == 1  # the query text is not a key
    assert lines[1]["outcome"] == "ok"
    everything = audit_file.read_text() + "\n".join(r.getMessage() for r in caplog.records)
    for secret in (token, *STATIC_VALUES.values()):
        assert secret not in everything


def test_metrics_are_scraped_by_clients_whose_policy_allows_them(issuer, tmp_path):
    async def test():
        async with gateway(tmp_path / "mcp.json", config(issuer)) as (client, _):
            headers = await start_session(client, STATIC_VALUES["ops"])
            await graphql(client, headers, "{ admin_stats admin_reset(fail: true) }")
            await request(client, headers, "made/up", request_id=2)
            reader = bearer(token_of(issuer, "reader"))
            assert (await client.get("/metrics", headers=reader)).status_code == 403
            assert (await client.get("/metrics", headers=bearer("wrong"))).status_code == 401
            answer = await client.get("/metrics", headers=bearer(STATIC_VALUES["ops"]))
            assert answer.status_code == 200
            return answer.text

    text = asyncio.run(asyncio.wait_for(test(), 60))
    samples = {(s.name, tuple(sorted(s.labels.items()))): s.value
               for family in text_string_to_metric_families(text) for s in family.samples}
    stats = (("server", "admin"), ("tool", "stats"))
    reset = (("server", "admin"), ("tool", "reset"))
    assert samples[("zarnic_gateway_calls_total", stats)] == 1
    assert samples[("zarnic_gateway_call_errors_total", reset)] == 1
    assert samples[("zarnic_gateway_call_duration_seconds_count", stats)] == 1
    assert samples[("zarnic_gateway_server_up", (("server", "notes"),))] == 1
    assert samples[("zarnic_gateway_requests_total", (("method", "tools/call"),))] == 1
    assert samples[("zarnic_gateway_requests_total", (("method", "other"),))] == 1
    assert samples[("zarnic_gateway_calls_in_flight", ())] == 0
    assert samples[("zarnic_gateway_auth_failures_total", (("reason", "invalid_token"),))] == 1


def test_limits_answer_429_with_retry_after(issuer, tmp_path):
    async def test():
        document = config(issuer, limits={"clients": {
            "ci-bot": {"maxInFlight": 1}, "ops": {"ratePerSecond": 0.01, "burst": 2}}})
        async with gateway(tmp_path / "mcp.json", document) as (client, _):
            ci = await start_session(client, STATIC_VALUES["ci-bot"])
            slow = asyncio.ensure_future(graphql(client, ci, "{ notes_read(sleep: 2) }", 7))
            while not (await client.get("/metrics", headers=bearer(STATIC_VALUES["ops"])
                                        )).text.count("zarnic_gateway_calls_in_flight 1.0"):
                await asyncio.sleep(0.01)
            refused = await request(client, ci, "tools/list", request_id=8)
            assert refused.status_code == 429 and refused.headers["retry-after"] == "1"
            assert "too many requests at once" in refused.json()["error"]["message"]
            assert (await request(client, ci, "ping", request_id=9)).status_code == 200
            assert (await slow)["data"]["notes_read"]["tool"] == "read"
            ops = await start_session(client, STATIC_VALUES["ops"])
            for number in range(2):
                assert (await request(client, ops, "tools/list", request_id=number)
                        ).status_code == 200
            refused = await request(client, ops, "tools/list", request_id=3)
            assert refused.status_code == 429 and int(refused.headers["retry-after"]) > 1
    run(test())


def test_a_reload_under_load_loses_no_call_and_keeps_sessions(issuer, tmp_path, monkeypatch):
    async def test():
        path = tmp_path / "mcp.json"
        async with gateway(path, config(issuer)) as (client, served):
            ci = await start_session(client, STATIC_VALUES["ci-bot"])
            calls = [asyncio.ensure_future(graphql(client, ci, "{ notes_read(sleep: 0.05) }",
                                                   number)) for number in range(40)]
            # The ci policy now also denies notes.read; a new ci-bot token.
            changed = config(issuer)
            changed["policies"]["ci"]["tools"]["deny"].append("notes.read")
            monkeypatch.setenv(STATIC["ci-bot"], "ci-bot-rotated-token-000000")
            path.write_text(json.dumps(changed))
            await asyncio.sleep(0.01)
            assert served.reload()
            done = await asyncio.gather(*calls)
            assert all("notes_read" in document["data"] for document in done)
            # The old token is refused now; the session goes on with the new.
            assert (await request(client, ci, "ping")).status_code == 401
            rotated = {**ci, **bearer("ci-bot-rotated-token-000000")}
            data = (await graphql(client, rotated, "{ notes_read notes_write }", 99))["data"]
            assert data["notes_read"]["isError"] and data["notes_write"]["tool"] == "write"
            # A config that cannot be read keeps what runs.
            path.write_text("{")
            assert not served.reload()
            assert (await request(client, rotated, "ping")).status_code == 200
    run(test())
