"""A gateway in process for the tests: McpHost over two small servers
("notes" and "admin", see policy_server.py), the gateway of a config with
"auth" and "policies", and its HTTP app behind an httpx client. Tokens come
from the test authorization server or are the static clients'."""
import asyncio
import contextlib
import copy
import json
import pathlib
import sys

import httpx

from zarnic_lite_graphql.mcp.client import McpHost
from zarnic_lite_graphql.mcp.server._forwarding import Forwarder
from zarnic_lite_graphql.mcp.server._gateway import Gateway
from zarnic_lite_graphql.mcp.server._http import HttpApp
from zarnic_lite_graphql.mcp.server.auth import read_gateway_settings


from ..support.serve_process import WAIT
from .auth.policy_cases import POLICIES

POLICY_SERVER = str(pathlib.Path(__file__).parents[1] / "support" / "policy_server.py")
RESOURCE = "http://127.0.0.1:8931/mcp"
STATIC = {"ci-bot": "GW_TEST_CI_TOKEN", "ops": "GW_TEST_OPS_TOKEN"}
STATIC_VALUES = {"ci-bot": "ci-bot-static-token-0123456789", "ops": "ops-static-token-9876543210"}
INITIALIZE = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
              "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                         "clientInfo": {"name": "t", "version": "1"}}}
ACCEPT = {"Accept": "application/json, text/event-stream"}


def servers():
    return {"notes": {"command": sys.executable,
                      "args": [POLICY_SERVER, "notes", "read:ro", "write", "delete_all"]},
            "admin": {"command": sys.executable, "args": [POLICY_SERVER, "admin", "stats:ro",
                                                          "reset"]}}


def config(issuer=None, **sections):
    """A config with both servers, the policies of policy_cases and, with an
    issuer, "auth" naming it and the static clients."""
    document = {"mcpServers": servers(), "policies": copy.deepcopy(POLICIES)}
    auth = {"staticClients": {name: {"token": "${" + env + "}"} for name, env in STATIC.items()}}
    if issuer is not None:
        auth.update(resource=RESOURCE, issuer=issuer.issuer)
    document["auth"] = auth
    document.update(sections)
    return {key: value for key, value in document.items() if value is not None}


@contextlib.asynccontextmanager
async def gateway(path, document):
    """Writes `document` to `path` and serves it: yields (client, gateway)."""
    path.write_text(json.dumps(document))
    forwarder = Forwarder("all")
    async with McpHost(path, **forwarder.relays()) as host:
        await forwarder.start(host)
        served = Gateway(host, read_gateway_settings(path), config_path=path)
        app = HttpApp(host, "127.0.0.1", forwarder, served)
        transport = httpx.ASGITransport(app=app.app)
        try:
            async with httpx.AsyncClient(transport=transport, base_url="http://127.0.0.1:8931",
                                         headers=ACCEPT, timeout=WAIT) as client:
                yield client, served
        finally:
            await app.aclose()
            await served.aclose()


def bearer(token):
    return {"Authorization": f"Bearer {token}"}


async def start_session(client, token):
    answer = await client.post("/mcp", json=INITIALIZE, headers=bearer(token))
    assert answer.status_code == 200, answer.text
    headers = {**bearer(token), "Mcp-Session-Id": answer.headers["mcp-session-id"],
               "MCP-Protocol-Version": "2025-11-25"}
    done = await client.post("/mcp", headers=headers,
                             json={"jsonrpc": "2.0", "method": "notifications/initialized"})
    assert done.status_code == 202
    return headers


async def request(client, headers, method, params=None, request_id=1):
    message = {"jsonrpc": "2.0", "id": request_id, "method": method}
    if params is not None:
        message["params"] = params
    return await client.post("/mcp", headers=headers, json=message)


async def tool(client, headers, name, arguments, request_id=1):
    answer = await request(client, headers, "tools/call", {"name": name, "arguments": arguments},
                           request_id)
    assert answer.status_code == 200, answer.text
    return answer.json()["result"]


async def graphql(client, headers, query, request_id=1):
    return (await tool(client, headers, "graphql", {"query": query}, request_id))[
        "structuredContent"]


def run(test, bound=WAIT * 2):
    asyncio.run(asyncio.wait_for(test, bound))
