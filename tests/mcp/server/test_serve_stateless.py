"""`serve` in the stateless revision (2026-07-28) beside the handshake: the
wire's checks and answers in process, subscriptions on the protocol, and our
own client against `serve` in both eras over stdio and HTTP, with health and
the SIGTERM drain. Every wait is bounded."""
import asyncio
import json
import signal
import socket
import subprocess
import time

import httpx
import pytest

from ..support import field_values, scripted
from ..support.serve_process import WAIT, child_env, serve_command, served_env
from ..support.serve_standin import StandInHost, Wire
from zarnic_lite_graphql.mcp.client import McpHost
from zarnic_lite_graphql.mcp.server import McpServer
from zarnic_lite_graphql.mcp.server._http import HttpApp

V = "2026-07-28"
META = {"io.modelcontextprotocol/protocolVersion": V,
        "io.modelcontextprotocol/clientCapabilities": {},
        "io.modelcontextprotocol/clientInfo": {"name": "t", "version": "1"}}
ACCEPT = {"Accept": "application/json, text/event-stream"}


def modern(method, params=None, message_id=1, meta=META):
    return {"jsonrpc": "2.0", "id": message_id, "method": method,
            "params": {**(params or {}), "_meta": meta}}


def headers(method, name=None, version=V):
    out = {"MCP-Protocol-Version": version, "Mcp-Method": method}
    if name is not None:
        out["Mcp-Name"] = name
    return out


def run_http(test):
    async def main():
        async with StandInHost() as host:
            app = HttpApp(host, "127.0.0.1")
            transport = httpx.ASGITransport(app=app.app)
            async with httpx.AsyncClient(transport=transport, base_url="http://127.0.0.1:9",
                                         headers=ACCEPT) as client:
                try:
                    await test(client, host)
                finally:
                    await app.aclose()
    asyncio.run(asyncio.wait_for(main(), WAIT))


def test_discovery_and_a_call_need_no_session():
    async def test(client, host):
        found = await client.post("/mcp", headers=headers("server/discover"),
                                  json=modern("server/discover"))
        assert found.status_code == 200 and "mcp-session-id" not in found.headers
        result = found.json()["result"]
        assert result["supportedVersions"] == [V]
        assert result["capabilities"] == {"tools": {"listChanged": True}}
        assert result["resultType"] == "complete"
        assert result["_meta"]["io.modelcontextprotocol/serverInfo"]["name"] == "zarnic-lite-graphql"
        assert result["ttlMs"] >= 0 and result["cacheScope"] in ("public", "private")
        listed = (await client.post("/mcp", headers=headers("tools/list"),
                                    json=modern("tools/list"))).json()["result"]
        assert [t["name"] for t in listed["tools"]] == ["graphql", "graphql_schema"]
        assert listed["resultType"] == "complete" and "ttlMs" in listed and "cacheScope" in listed
        called = await client.post("/mcp", headers=headers("tools/call", "graphql"), json=modern(
            "tools/call", {"name": "graphql", "arguments": {"query": "{ alpha_echo(text: \"hi\") }"}}))
        result = called.json()["result"]
        assert result["resultType"] == "complete"
        assert result["structuredContent"]["data"] == {"alpha_echo": {"echo": "hi"}}
    run_http(test)


NO_CAPABILITIES = {k: v for k, v in META.items() if "Capabilities" not in k}
OLD = {**META, "io.modelcontextprotocol/protocolVersion": "1900-01-01"}


@pytest.mark.parametrize("sent, head, status, code", [
    (modern("tools/list", meta=NO_CAPABILITIES), headers("tools/list"), 400, -32602),
    (modern("tools/list", meta=OLD), headers("tools/list", version="1900-01-01"), 400, -32022),
    (modern("tools/list"), headers("tools/call"), 400, -32020),
    (modern("tools/list"), {"Mcp-Method": "tools/list"}, 400, -32020),
    (modern("tools/list"), headers("tools/list", version="2025-11-25"), 400, -32020),
    (modern("tools/call", {"name": "graphql", "arguments": {"query": "{ servers { name } }"}}),
     headers("tools/call"), 400, -32020),
    (modern("tools/call", {"name": "graphql", "arguments": {"query": "{ servers { name } }"}}),
     headers("tools/call", "graphql_schema"), 400, -32020),
    (modern("ping"), headers("ping"), 404, -32601),
    (modern("logging/setLevel", {"level": "info"}), headers("logging/setLevel"), 404, -32601),
    (modern("initialize"), headers("initialize"), 404, -32601),
], ids=["no capabilities", "unsupported version", "method differs", "no version header",
        "version differs", "no name header", "name differs", "ping removed", "setLevel removed",
        "initialize with meta"])
def test_stateless_refusals(sent, head, status, code):
    async def test(client, host):
        answer = await client.post("/mcp", headers=head, json=sent)
        assert answer.status_code == status, answer.text
        body = answer.json()
        assert body["error"]["code"] == code and body["id"] == sent["id"]
        if code == -32022:
            assert V in body["error"]["data"]["supported"]
    run_http(test)


def test_a_name_header_in_base64_is_decoded_and_get_is_refused():
    async def test(client, host):
        name = "=?base64?Z3JhcGhxbA==?="  # "graphql"
        answer = await client.post("/mcp", headers=headers("tools/call", name), json=modern(
            "tools/call", {"name": "graphql", "arguments": {"query": "{ servers { name } }"}}))
        assert answer.status_code == 200 and answer.json()["result"]["resultType"] == "complete"
        refused = await client.get("/mcp", headers={"MCP-Protocol-Version": V})
        assert refused.status_code == 405
    run_http(test)


def test_health_endpoints():
    async def test(client, host):
        assert (await client.get("/healthz")).status_code == 200
        assert (await client.get("/readyz")).status_code == 503  # nobody said it started
    run_http(test)


def test_a_subscription_is_acknowledged_tagged_and_ended_gracefully():
    async def main():
        async with StandInHost() as host:
            wire = Wire()
            server = McpServer(host, wire.write)
            server.receive(json.dumps(modern("subscriptions/listen",
                                             {"notifications": {"toolsListChanged": True,
                                                                "promptsListChanged": True}},
                                             message_id="sub")))
            ack = await wire.next()
            assert ack["method"] == "notifications/subscriptions/acknowledged"
            assert ack["params"] == {"_meta": {"io.modelcontextprotocol/subscriptionId": "sub"},
                                     "notifications": {"toolsListChanged": True}}
            host.tools_changed()
            # Only the tagged notification: the client never shook hands.
            assert await wire.next() == {
                "jsonrpc": "2.0", "method": "notifications/tools/list_changed",
                "params": {"_meta": {"io.modelcontextprotocol/subscriptionId": "sub"}}}
            await server.aclose()
            ended = await wire.next()
            assert ended["id"] == "sub" and ended["result"]["resultType"] == "complete"
    asyncio.run(asyncio.wait_for(main(), WAIT))


# ------------------------------------------------------- end to end

def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def inner_config(tmp_path):
    path = tmp_path / "inner.json"
    path.write_text(json.dumps({"mcpServers": {"s": scripted()}}))
    return path


def wait_ready(port, process):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        assert process.poll() is None, "serve --http stopped"
        try:
            if httpx.get(f"http://127.0.0.1:{port}/readyz", timeout=2).status_code == 200:
                return
        except httpx.HTTPError:
            pass
        time.sleep(0.05)
    raise AssertionError("serve --http never became ready")


@pytest.fixture
def served_http(inner_config):
    port = free_port()
    process = subprocess.Popen([*serve_command(inner_config), "--http", str(port),
                                "--drain-seconds", "5"], env=child_env(),
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        wait_ready(port, process)
        yield port, process
    finally:
        if process.poll() is None:
            process.kill()
        process.wait(WAIT)
        process.stderr.close()


QUERY = '{ gw_graphql(query: "{ s_echo(message: \\"hi\\") }") }'


@pytest.mark.parametrize("protocol, version", [("auto", V), ("modern", V),
                                               ("legacy", "2025-11-25")])
@pytest.mark.parametrize("wire", ["stdio", "http"])
def test_our_client_against_serve_in_each_era(wire, protocol, version, inner_config, request):
    if wire == "stdio":
        entry = {"command": serve_command(inner_config)[0], "args": serve_command(inner_config)[1:],
                 "env": served_env()}
    else:
        port, _ = request.getfixturevalue("served_http")
        entry = {"type": "http", "url": f"http://127.0.0.1:{port}/mcp"}
    entry["protocol"] = protocol

    async def main():
        async with McpHost({"mcpServers": {"gw": entry}}) as host:
            (server,) = host.servers()
            assert server.protocol_version == version
            document = json.loads(await host.execute(QUERY))
            assert document["errors"] == [], document
            inner = document["data"]["gw_graphql"]
            assert field_values(json.dumps(inner)) == {"s_echo": "hi"}
    asyncio.run(asyncio.wait_for(main(), WAIT * 2))


def test_sigterm_drops_readiness_then_drains_then_exits(tmp_path):
    config = tmp_path / "slow.json"
    config.write_text(json.dumps({"mcpServers": {"s": scripted()}}))
    port = free_port()
    process = subprocess.Popen([*serve_command(config), "--http", str(port), "--drain-seconds",
                                "20"], env=child_env(), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        wait_ready(port, process)
        url = f"http://127.0.0.1:{port}/mcp"
        slow = modern("tools/call", {"name": "graphql", "arguments": {
            "query": "{ s_slow(seconds: 2) }"}})

        async def main():
            async with httpx.AsyncClient(timeout=WAIT) as client:
                call = asyncio.ensure_future(client.post(
                    url, json=slow, headers={**ACCEPT, **headers("tools/call", "graphql")}))
                # The call is in flight once readiness counts it.
                deadline = time.monotonic() + WAIT
                while (await client.get(f"http://127.0.0.1:{port}/readyz")).json().get(
                        "in_flight", 0) < 1:
                    assert time.monotonic() < deadline
                    await asyncio.sleep(0.02)
                process.send_signal(signal.SIGTERM)
                while (await client.get(f"http://127.0.0.1:{port}/readyz")).status_code != 503:
                    assert time.monotonic() < deadline
                    await asyncio.sleep(0.02)
                assert process.poll() is None  # still draining
                answer = await call
                assert answer.status_code == 200
                assert answer.json()["result"]["structuredContent"]["data"]["s_slow"]["slept"] == 2
        asyncio.run(asyncio.wait_for(main(), WAIT * 2))
        assert process.wait(WAIT) == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait(WAIT)
