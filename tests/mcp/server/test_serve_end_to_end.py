"""`python -m zarnic_lite_graphql serve` over the npm reference servers,
driven by the official TypeScript SDK client, the official inspector's
command line, our own McpHost, and a line client for what the others
cannot show (a ping during a slow query, cancellation, shutdown, a server
behind us that dies). Every wait is bounded."""
import asyncio
import json
import os
import signal
import subprocess

import pytest

from ..support import SESSION_MARK, descendants
from ..support.processes import left_behind, processes_marked
from ..support.serve_process import WAIT, Served, child_env, serve_command, served_env
from zarnic_lite_graphql import McpHost

PACKAGES = "node_modules/@modelcontextprotocol"
SLOW = "{ everything_trigger_long_running_operation(duration: 30, steps: 1) }"


@pytest.fixture
def config(write_config, everything_server, memory_server):
    return write_config({"everything": everything_server, "memory": memory_server})


def graphql(query, variables=None):
    arguments = {"query": query}
    if variables is not None:
        arguments["variables"] = variables
    return {"name": "graphql", "arguments": arguments}


def sdk(mcp_peers, config, calls=(), together=()):
    script = os.path.join(os.path.dirname(__file__), os.pardir, "support", "sdk_client.mjs")
    plan = json.dumps({"calls": list(calls), "together": list(together)})
    done = subprocess.run(["node", script, str(mcp_peers), plan, *serve_command(config)],
                          capture_output=True, text=True, timeout=WAIT * 4, env=child_env())
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout)


def test_the_sdk_client_lists_and_calls_graphql(mcp_peers, config, no_children_left):
    entity = {"name": "ada", "entityType": "person", "observations": ["wrote notes"]}
    got = sdk(mcp_peers, config, calls=[
        graphql("mutation($e: [JSON]) { made: memory_create_entities(entities: $e) }",
                {"e": [entity]}),
        graphql('query($m: String) { a: everything_echo(message: $m) b: everything_echo(message: "2") '
                "sum: everything_get_sum(a: 1, b: 2) graph: memory_read_graph }", {"m": "one"}),
        graphql("{ memory_nothing }"),
        graphql('{ ok: everything_echo(message: "x") bad: everything_get_sum(a: "x", b: 1) }'),
        {"name": "graphql", "arguments": {"variables": {}}},
    ], together=[graphql("query($m: String) { everything_echo(message: $m) }", {"m": str(i)})
                 for i in range(20)])
    assert got["server"]["name"] == "zarnic-lite-graphql"
    tools = {tool["name"]: tool for tool in got["tools"]}
    # The gateway's own tools first, then each server's passed through.
    assert list(tools)[:2] == ["graphql", "graphql_schema"]
    assert {"everything_echo", "memory_read_graph"} <= set(tools)
    assert "everything (" in tools["graphql"]["description"]
    assert "memory (9 tools)" in tools["graphql"]["description"]
    made, both, unknown, tool_error, bad = got["results"]
    assert made["isError"] is False
    document = both["structuredContent"]
    assert json.loads(both["content"][0]["text"]) == document
    assert both["isError"] is False and document["errors"] == []
    assert document["data"]["a"] == "Echo: one" and document["data"]["b"] == "Echo: 2"
    assert document["data"]["sum"] == "The sum of 1 and 2 is 3."
    assert [e["name"] for e in document["data"]["graph"]["entities"]] == ["ada"]
    assert unknown["isError"] is True
    assert unknown["structuredContent"] == {
        "data": None, "errors": [{"message": "unknown GraphQL field: memory_nothing"}]}
    assert tool_error["isError"] is True
    assert tool_error["structuredContent"]["data"]["ok"] == "Echo: x"
    assert tool_error["structuredContent"]["data"]["bad"]["isError"] is True
    assert bad["isError"] is True and '"query"' in bad["content"][0]["text"]
    assert [r["structuredContent"]["data"]["everything_echo"] for r in got["together"]] == \
        [f"Echo: {i}" for i in range(20)]


def test_the_inspector_cli_lists_and_calls_graphql(mcp_peers, config, no_children_left):
    inspector = mcp_peers / PACKAGES / "inspector" / "clients" / "launcher" / "build" / "index.js"

    def cli(*options):
        # Its own options first, then "--" and our command; the inspector
        # hands the server only the variables given with -e.
        done = subprocess.run(
            ["node", str(inspector), "--cli",
             *(option for name, value in served_env().items() for option in ("-e", f"{name}={value}")),
             *options, "--", *serve_command(config)],
            capture_output=True, text=True, timeout=WAIT * 2, env=child_env())
        assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
        return json.loads(done.stdout)

    listed = cli("--method", "tools/list")
    names = [tool["name"] for tool in listed["tools"]]
    assert names[:2] == ["graphql", "graphql_schema"] and "everything_echo" in names
    called = cli("--method", "tools/call", "--tool-name", "graphql",
                 "--tool-arg", "query=query($m: String) { everything_echo(message: $m) servers }",
                 "--tool-arg", 'variables={"m": "hi"}')
    assert called["isError"] is False
    data = called["structuredContent"]["data"]
    assert data["everything_echo"] == "Echo: hi"
    assert [s["name"] for s in data["servers"]] == ["everything", "memory"]


def test_our_own_client_calls_our_own_server(config, write_config, no_children_left):
    ours = write_config({"gql": {"command": serve_command(config)[0], "args": serve_command(config)[1:],
                                 "env": served_env()}}, name="ours.json")

    async def main():
        async with McpHost(ours) as host:
            fields = [f.field_name for f in host.fields()]
            assert fields[:2] == ["gql_graphql", "gql_graphql_schema"]
            assert "gql_everything_echo" in fields
            text = await host.execute(
                'query($q: String) { gql_graphql(query: $q) '
                'schema: gql_graphql_schema(server: "memory") }',
                {"q": '{ a: everything_echo(message: "x") b: everything_get_sum(a: 2, b: 3) }'})
            data = json.loads(text)["data"]
            assert data["gql_graphql"] == {"data": {"a": "Echo: x", "b": "The sum of 2 and 3 is 5."},
                                           "errors": []}
            fields = data["schema"]["fields"]
            assert len(fields) == 9 and all(f["server"] == "memory" for f in fields)
            assert all("inputSchema" in f for f in fields)
    asyncio.run(asyncio.wait_for(main(), WAIT * 2))


def test_a_slow_query_lets_pings_through_and_can_be_cancelled(config, tmp_path, no_children_left):
    with Served(config, tmp_path / "serve.log") as served:
        served.initialize()
        served.send({"id": "slow", "method": "tools/call", "params": graphql(SLOW)})
        assert served.request(1, "ping") == {"jsonrpc": "2.0", "id": 1, "result": {}}
        served.send({"method": "notifications/cancelled",
                     "params": {"requestId": "slow", "reason": "the user gave up"}})
        # Later requests are answered, and the cancelled one never is.
        echo = served.request(2, "tools/call", graphql('{ everything_echo(message: "after") }'))
        assert echo["result"]["structuredContent"]["data"] == {"everything_echo": "Echo: after"}
        assert served.request(3, "ping")["result"] == {}
        assert served.close_stdin_and_wait() == 0


@pytest.mark.parametrize("stop", ["close stdin", "SIGTERM", "SIGINT"])
def test_stopping_shuts_the_servers_down_and_leaves_no_child(config, tmp_path, stop):
    with Served(config, tmp_path / "serve.log") as served:
        served.initialize()
        served.send({"id": "slow", "method": "tools/call", "params": graphql(SLOW)})
        assert served.request(1, "ping")["result"] == {}
        below = processes_marked(SESSION_MARK)
        assert len(below) >= 2, below  # the two servers (and whatever they start)
        if stop == "close stdin":
            served.process.stdin.close()
        else:
            served.process.send_signal(getattr(signal, stop))
        assert served.process.wait(WAIT) == 0, served.log()
        left = left_behind(SESSION_MARK)
        assert not left, f"left behind: {left}"


@pytest.mark.parametrize("arguments, status, message", [
    (["--config", "{missing}"], 2, "missing.json"),
    (["--config", "{broken}"], 2, "'broken'"),
    (["--config", "{config}", "--http", "0"], 2, "--http takes a port from 1 to 65535"),
    ([], 2, "the following arguments are required: --config"),
])
def test_the_command_refuses_what_it_cannot_serve(write_config, tmp_path, arguments, status,
                                                  message, no_children_left):
    paths = {"missing": tmp_path / "missing.json", "config": write_config({}),
             "broken": write_config({"broken": {"command": str(tmp_path / "no-such-program")}},
                                    name="broken.json")}
    # The client stays connected (an input that ended would stop the start).
    client_end, served_end = os.pipe()[::-1]
    try:
        done = subprocess.run([*serve_command("x")[:-2], *(a.format(**paths) for a in arguments)],
                              stdin=served_end, capture_output=True, text=True, timeout=WAIT,
                              env=child_env())
    finally:
        os.close(client_end)
        os.close(served_end)
    assert done.returncode == status, done.stderr
    assert done.stdout == ""
    assert message in done.stderr


def test_a_server_behind_us_that_dies_fails_its_calls_and_nothing_else(config, tmp_path,
                                                                      no_children_left):
    with Served(config, tmp_path / "serve.log") as served:
        served.initialize()
        served.send({"id": "slow", "method": "tools/call", "params": graphql(
            '{ slow: everything_trigger_long_running_operation(duration: 30, steps: 1) '
            'graph: memory_read_graph }')})
        assert served.request(1, "ping")["result"] == {}
        for pid in everything_processes(served.process.pid):
            os.kill(pid, signal.SIGKILL)
        answer = served.answer("slow")["result"]
        assert answer["isError"] is True
        data = answer["structuredContent"]["data"]
        assert data["slow"]["isError"] is True
        assert data["graph"] == {"entities": [], "relations": []}
        # The host starts the server again for the next call.
        echo = served.request(2, "tools/call", graphql('{ everything_echo(message: "back") }'))
        assert echo["result"]["structuredContent"]["data"] == {"everything_echo": "Echo: back"}
        assert served.close_stdin_and_wait() == 0


def everything_processes(pid):
    found = []
    for child in descendants(pid):
        try:
            with open(f"/proc/{child}/cmdline", "rb") as file:
                if b"server-everything" in file.read():
                    found.append(child)
        except OSError:
            pass
    assert found, descendants(pid)
    return found
