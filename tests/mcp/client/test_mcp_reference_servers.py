"""The host with the npm reference servers: every kind of result, errors,
writes in order, files, time limits, a server killed mid-call, and the
environment a server sees."""
import asyncio
import json
import os
import signal
import threading

import pytest

from zarnic_lite_graphql import McpHost

from ..support import field_values, run, tool_error_text, until_in_flight

pytestmark = pytest.mark.usefixtures("no_children_left")

BOUND = 60  # seconds for any one wait; far beyond what each needs


class LoopThread:
    """A host served on its own loop thread, for several tests to share."""

    def __init__(self, config, **options):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.host = self.call(self._start(config, options))

    async def _start(self, config, options):
        host = McpHost(config, **options)
        await host.start()
        return host

    def call(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(BOUND)

    def execute(self, query):
        return json.loads(self.call(self.host.execute(query)))

    def close(self):
        try:
            self.call(self.host.aclose())
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(BOUND)
            self.loop.close()


@pytest.fixture(scope="module")
def everything(everything_server):
    served = LoopThread({"mcpServers": {"everything": {**everything_server, "timeout": 20}}})
    yield served
    served.close()


TINY_IMAGE = {"type": "image", "mimeType": "image/png"}


@pytest.mark.parametrize("field, check", [
    ('everything_echo(message: "hi")', lambda value: value == "Echo: hi"),
    ("everything_get_sum(a: 1, b: 2.5)", lambda value: value == "The sum of 1 and 2.5 is 3.5."),
    ('everything_get_structured_content(location: "New York")',
     lambda value: set(value) == {"temperature", "conditions", "humidity"}),
    ("everything_get_tiny_image",
     lambda value: [item["type"] for item in value] == ["text", "image", "text"]
     and value[1]["mimeType"] == "image/png" and len(value[1]["data"]) > 100),
    ("everything_get_resource_links(count: 2)",
     lambda value: [item["type"] for item in value] == ["text", "resource_link", "resource_link"]
     and value[1]["uri"].startswith("demo://resource/")),
    ('everything_get_resource_reference(resourceType: "Text", resourceId: 1)',
     lambda value: value[1]["type"] == "resource" and value[1]["resource"]["uri"]),
], ids=["text", "sum", "structured", "image", "resource links", "embedded resource"])
def test_results_of_every_kind(everything, field, check):
    document = everything.execute(f"{{ {field} }}")
    assert document["errors"] == []
    value = next(iter(document["data"].values()))
    assert check(value), value


def test_a_tool_error_keeps_the_server_code(everything):
    value = everything.execute('{ everything_get_sum(a: "x", b: 1) }')["data"]["everything_get_sum"]
    text = tool_error_text(value)
    assert text.startswith("ToolCallError: MCP error -32602: Input validation error")


def test_many_calls_in_one_execute(everything):
    query = "{ " + " ".join(f'e{i}: everything_echo(message: "{i}")' for i in range(200)) + " }"
    data = field_values(json.dumps(everything.execute(query)))
    assert data == {f"e{i}": f"Echo: {i}" for i in range(200)}


def test_fields_carry_the_listing(everything):
    fields = {info.tool: info for info in everything.host.fields()}
    echo = fields["echo"]
    assert (echo.field_name, echo.server, echo.read_only) == ("everything_echo", "everything", True)
    assert echo.input_schema["properties"]["message"]["type"] == "string"
    # Unannotated or annotated as writing: served as a mutation.
    assert not fields["toggle-simulated-logging"].read_only


def test_a_call_past_its_limit_fails_with_the_time_out_text(everything_server):
    config = {"mcpServers": {"everything": {**everything_server, "timeout": 2}}}

    async def main():
        async with McpHost(config) as host:
            late = json.loads(await host.execute(
                "{ everything_trigger_long_running_operation(duration: 10, steps: 1) }"))
            quick = await host.execute(
                "{ everything_trigger_long_running_operation(duration: 0.05, steps: 1) }")
            return late["data"], field_values(quick)
    late, quick = run(main(), BOUND)
    assert tool_error_text(late["everything_trigger_long_running_operation"]) == (
        "TimeoutError: tool everything.trigger-long-running-operation did not finish within "
        "its time limit of 2 s")
    assert quick["everything_trigger_long_running_operation"].startswith(
        "Long running operation completed")


def test_writes_to_the_memory_graph_keep_every_one(memory_server):
    config = {"mcpServers": {"memory": memory_server}}
    creates = " ".join(
        f'c{i}: memory_create_entities(entities: [{{name: "e{i}", entityType: "t", '
        f'observations: ["o{i}"]}}])' for i in range(100))

    async def main():
        async with McpHost(config) as host:
            created = field_values(await host.execute(f"mutation {{ {creates} }}"))
            graph = field_values(await host.execute("{ memory_read_graph }"))
            return created, graph
    created, graph = run(main(), BOUND)
    assert len(created) == 100
    entities = graph["memory_read_graph"]["entities"]
    assert sorted(entity["name"] for entity in entities) == sorted(f"e{i}" for i in range(100))


def test_files_inside_the_allowed_directory_only(filesystem_server, filesystem_root, tmp_path):
    config = {"mcpServers": {"fs": filesystem_server}}
    inside = filesystem_root / "note.txt"
    outside = tmp_path / "secret.txt"
    outside.write_text("secret")
    # An answer of many reads' length, put together from its pieces.
    large = filesystem_root / "large.txt"
    large.write_text("".join(f"line {i}\n" for i in range(300_000)))

    async def main():
        async with McpHost(config) as host:
            wrote = json.loads(await host.execute(
                f'mutation {{ fs_write_file(path: {json.dumps(str(inside))}, content: "hello") }}'))
            read = json.loads(await host.execute(
                f"{{ a: fs_read_text_file(path: {json.dumps(str(inside))}) "
                f"b: fs_read_text_file(path: {json.dumps(str(outside))}) "
                f"c: fs_read_text_file(path: {json.dumps(str(large))}) }}"))
            return wrote["data"], read["data"]
    wrote, read = run(main(), BOUND)
    assert "Successfully wrote" in str(wrote["fs_write_file"])
    assert inside.read_text() == "hello"
    assert read["a"] == {"content": "hello"}
    assert "Access denied" in tool_error_text(read["b"])
    assert read["c"] == {"content": large.read_text()}


def test_a_server_killed_mid_call_fails_the_call_and_serves_again(everything_server, tmp_path):
    # The wrapper records its pid and becomes the server, so the test can
    # kill the very process the host talks to.
    pid_file = tmp_path / "pid"
    node, *args = [everything_server["command"], *everything_server["args"]]
    wrapper = {"command": "/bin/sh",
               "args": ["-c", f'echo $$ > {pid_file}; exec "$0" "$@"', node, *args]}
    config = {"mcpServers": {"everything": wrapper}}

    async def main():
        async with McpHost(config) as host:
            call = asyncio.ensure_future(host.execute(
                "{ everything_trigger_long_running_operation(duration: 30, steps: 1) }"))
            await until_in_flight(host._links[0])
            os.kill(int(pid_file.read_text()), signal.SIGKILL)
            killed = json.loads(await call)["data"]
            again = field_values(await host.execute('{ everything_echo(message: "again") }'))
            return killed, again
    killed, again = run(main(), BOUND)
    assert tool_error_text(killed["everything_trigger_long_running_operation"]).startswith(
        "TransportError: MCP server 'everything' stopped: it was killed by SIGKILL")
    assert again == {"everything_echo": "Echo: again"}


def test_a_server_sees_its_configured_environment_and_no_secrets(everything_server, monkeypatch):
    monkeypatch.setenv("HOST_API_TOKEN", "secret")
    config = {"mcpServers": {"everything": {**everything_server, "env": {"GREETING": "hello"}}}}

    async def main():
        async with McpHost(config) as host:
            return field_values(await host.execute("{ everything_get_env }"))
    env = json.loads(run(main(), BOUND)["everything_get_env"])
    assert env["GREETING"] == "hello" and "HOST_API_TOKEN" not in env
    assert env["PATH"] == os.environ["PATH"]
