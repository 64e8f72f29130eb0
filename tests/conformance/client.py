"""The conformance suite's client under test: our MCP client, used as a user
would use it.

    python tests/conformance/client.py SERVER_URL

The suite starts this once per client scenario, with the URL of the
scenario's server as the last argument, the scenario's name in
MCP_CONFORMANCE_SCENARIO and, for some scenarios, a JSON object in
MCP_CONFORMANCE_CONTEXT. The wrapper writes a config file with one HTTP
server entry for that URL, starts `zarnic_lite_graphql.McpHost` on it (the
handshake and the tool listing), and then calls tools through GraphQL
queries:

- the calls the context names ("toolCalls": [{"name", "arguments"}]), when
  it names some;
- for json-schema-2020-12-preservation, the echo tool with the focal tool's
  input schema as it was listed;
- otherwise every listed tool once, with arguments made up from its input
  schema's required properties.

The host answers the servers' questions as a user who accepts every
elicitation form with plain values, with a canned sampled answer, and with
no roots.

Authorization is the client's own business: the entry is an ordinary HTTP
entry, and what a scenario's context hands the client (a pre-registered
client, a signing key, an enterprise identity provider, a workload's
token) goes into its "oauth" object as a user would write it, secrets as
`${NAME}` references to environment variables (`oauth_entry`).
`fetch_without_redirect` is what stands in for the user's browser; it is
handed to McpHost as `authorize`, with a token store of this run's own.

Exit status: 0 when the host started and every call was made (a call that
comes back as a tool error is the server's answer, not ours), 1 when the
host could not start or a call could not be made.
"""
from __future__ import annotations

import asyncio
import inspect
import json
import os
import re
import sys
import tempfile
from typing import Any

import zarnic_lite_graphql
from zarnic_lite_graphql import FieldInfo, McpHost

SERVER = "conformance"
START_TIMEOUT_S = 20.0
CALL_TIMEOUT_S = 20.0
_GRAPHQL_NAME = re.compile(r"[_A-Za-z][_0-9A-Za-z]*")
_PRESERVATION = ("json-schema-2020-12-preservation", "json_schema_2020_12_tool", "json_schema_echo")


def fetch_without_redirect(url: str) -> str:
    """Opens an authorization URL as a browser would and returns where the
    authorization server sends the user back (its redirect), without
    following it: the suite's authorization servers approve at once."""
    import httpx

    response = httpx.get(url, follow_redirects=False, timeout=CALL_TIMEOUT_S)
    location = response.headers.get("location")
    if not response.is_redirect or not location:
        raise RuntimeError(f"the authorization endpoint answered {response.status_code} "
                           "without a redirect")
    return str(httpx.URL(url).join(location))


# The client ID metadata document a user of this client would publish.
CLIENT_METADATA_URL = "https://conformance-test.local/client-metadata.json"


def oauth_entry(scenario: str, context: dict[str, Any], folder: str) -> dict[str, Any]:
    """The "oauth" object a user would write for the scenario's server, from
    what its context hands over; secrets go to the environment."""
    oauth: dict[str, Any] = {"clientMetadataUrl": CLIENT_METADATA_URL}

    def secret(name: str, value: Any) -> str:
        os.environ[name] = str(value)
        return "${" + name + "}"
    if "client_id" in context:
        oauth["clientId"] = context["client_id"]
    if "client_secret" in context:
        oauth["clientSecret"] = secret("CONFORMANCE_CLIENT_SECRET", context["client_secret"])
    if "private_key_pem" in context:
        key_file = os.path.join(folder, "client-key.pem")
        with open(os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as file:
            file.write(context["private_key_pem"])
        oauth["privateKeyFile"] = key_file
        if "signing_algorithm" in context:
            oauth["signingAlgorithm"] = context["signing_algorithm"]
    if scenario.startswith("auth/client-credentials"):
        oauth["grant"] = "client_credentials"
    if "idp_token_endpoint" in context:
        oauth["grant"] = "token_exchange"
        oauth["identityProvider"] = {
            "tokenEndpoint": context["idp_token_endpoint"],
            "clientId": context.get("idp_client_id", ""),
            "idToken": secret("CONFORMANCE_ID_TOKEN", context.get("idp_id_token", "")),
            **({"issuer": context["idp_issuer"]} if "idp_issuer" in context else {})}
    if "valid_jwt" in context:
        oauth["grant"] = "jwt_bearer"
        oauth["assertion"] = secret("CONFORMANCE_WORKLOAD_TOKEN", context["valid_jwt"])
    if scenario.startswith("auth/dpop"):
        oauth["dpop"] = True
    return oauth


def write_config(url: str, folder: str, scenario: str = "",
                 context: dict[str, Any] | None = None) -> str:
    """The config file a user would write for the server at `url`."""
    path = os.path.join(folder, "mcp.json")
    entry: dict[str, Any] = {"type": "http", "url": url}
    if scenario.startswith("auth/"):
        entry["oauth"] = oauth_entry(scenario, context or {}, folder)
    with open(path, "w", encoding="utf-8") as file:
        json.dump({"mcpServers": {SERVER: entry}}, file)
    return path


async def elicit(server: str, params: dict[str, Any]) -> dict[str, Any]:
    """A user who accepts every form, filling each field with a plain value."""
    schema = params.get("requestedSchema")
    properties = schema.get("properties") if isinstance(schema, dict) else None
    content = {name: made_up_value(prop) for name, prop in (properties or {}).items()}
    return {"action": "accept", "content": content}


async def sample(server: str, params: dict[str, Any]) -> dict[str, Any]:
    return {"role": "assistant", "content": {"type": "text", "text": "a sampled answer"},
            "model": "conformance-client", "stopReason": "endTurn"}


async def roots(server: str, params: dict[str, Any]) -> dict[str, Any]:
    return {"roots": []}


def new_host(config: str, folder: str) -> McpHost:
    options: dict[str, Any] = {"timeout": CALL_TIMEOUT_S, "start_timeout": START_TIMEOUT_S}
    parameters = inspect.signature(McpHost).parameters
    if "authorize" in parameters:
        options["authorize"] = fetch_without_redirect
    if "token_store" in parameters:
        from zarnic_lite_graphql.mcp.client.oauth import FileTokenStore
        options["token_store"] = FileTokenStore(os.path.join(folder, "tokens"))
    for name, handler in (("elicit", elicit), ("sample", sample), ("roots", roots)):
        if name in parameters:
            options[name] = handler
    return McpHost(config, **options)


def made_up_value(schema: Any) -> Any:
    """A plain value of the type a property schema asks for."""
    if not isinstance(schema, dict):
        return "test"
    if "default" in schema:
        return schema["default"]
    if isinstance(schema.get("enum"), list) and schema["enum"]:
        return schema["enum"][0]
    kind = schema.get("type")
    if isinstance(kind, list):
        kind = next((k for k in kind if k != "null"), "string")
    return {"number": 1, "integer": 1, "boolean": True, "object": {}, "array": [],
            "null": None}.get(kind, "test")


def made_up_arguments(info: FieldInfo) -> dict[str, Any]:
    schema = info.input_schema or {}
    properties = schema.get("properties")
    properties = properties if isinstance(properties, dict) else {}
    required = schema.get("required")
    names = required if isinstance(required, list) else []
    return {name: made_up_value(properties.get(name)) for name in names if isinstance(name, str)}


def query_for(field: str, arguments: dict[str, Any]) -> tuple[str, dict[str, Any]]:
    """A query calling `field` with each argument passed as a variable, so
    that any JSON value goes through as it is."""
    variables: dict[str, Any] = {}
    passed = []
    for number, (name, value) in enumerate(arguments.items()):
        if not _GRAPHQL_NAME.fullmatch(name):
            raise ValueError(f"the argument name {name!r} cannot be written in GraphQL")
        variables[f"v{number}"] = value
        passed.append(f"{name}: $v{number}")
    listed = f"({', '.join(passed)})" if passed else ""
    return f"{{ {field}{listed} }}", variables


def planned_calls(scenario: str, context: dict[str, Any],
                  fields: list[FieldInfo]) -> list[tuple[str, dict[str, Any]]]:
    """(tool, arguments) for each call the scenario expects."""
    calls = context.get("toolCalls")
    if isinstance(calls, list) and calls:
        return [(str(call.get("name")), dict(call.get("arguments") or {}))
                for call in calls if isinstance(call, dict)]
    by_tool = {info.tool: info for info in fields}
    if scenario == _PRESERVATION[0] and _PRESERVATION[1] in by_tool and _PRESERVATION[2] in by_tool:
        return [(_PRESERVATION[2], {"schema": by_tool[_PRESERVATION[1]].input_schema})]
    return [(info.tool, made_up_arguments(info)) for info in fields]


async def run(url: str, scenario: str, context: dict[str, Any]) -> int:
    status = 0
    with tempfile.TemporaryDirectory(prefix="zarnic-conformance-") as folder:
        async with new_host(write_config(url, folder, scenario, context), folder) as host:
            fields = host.fields()
            print(f"listed: {[info.tool for info in fields]}", file=sys.stderr)
            by_tool = {info.tool: info for info in fields}
            for tool, arguments in planned_calls(scenario, context, fields):
                info = by_tool.get(tool)
                if info is None:
                    print(f"tool {tool!r} is not served", file=sys.stderr)
                    status = 1
                    continue
                try:
                    query, variables = query_for(info.field_name, arguments)
                except ValueError as error:
                    print(f"tool {tool!r}: {error}", file=sys.stderr)
                    status = 1
                    continue
                document = json.loads(await host.execute(query, json.dumps(variables)))
                print(json.dumps(document), flush=True)
                if document.get("errors"):
                    status = 1
    return status


def main(argv: list[str]) -> int:
    if len(argv) < 1:
        print("usage: client.py [ARGS...] SERVER_URL", file=sys.stderr)
        return 2
    scenario = os.environ.get("MCP_CONFORMANCE_SCENARIO", "")
    try:
        context = json.loads(os.environ.get("MCP_CONFORMANCE_CONTEXT") or "{}")
    except ValueError:
        context = {}
    print(f"zarnic_lite_graphql from {os.path.dirname(zarnic_lite_graphql.__file__)}; "
          f"scenario {scenario!r}", file=sys.stderr)
    try:
        return asyncio.run(run(argv[-1], scenario, context if isinstance(context, dict) else {}))
    except Exception as error:  # the suite reads stderr; one line says why
        print(f"client.py: {type(error).__name__}: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
