"""The scenario of questions asked mid-call across instances, run in a
process of its own by test_input_relay.py (and by hand):

    python input_relay.py FOLDER STORE

Two `serve --http` instances, A and B, on loopback, each with the scripted
server behind it; STORE "redis" shares a redis-server of its own between
them, "memory" shares nothing. A stateless client calls the scripted
server's `ask` on A (it asks for the client's roots, logs a line and
reports progress, then asks for a form) and sends every retry to B; then it starts the same call on A again, kills A
with SIGKILL, and sends the retry to B. Prints one JSON object: each step's
HTTP status, body and the notifications that came before the body, by the
step's name, and how long the retry after the kill took.
"""
import contextlib
import json
import os
import signal
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent.parent))

from tests.mcp.support import MARK, SESSION_MARK, scripted  # noqa: E402
from tests.mcp.support.scale_out import WAIT, Instance  # noqa: E402
from tests.mcp.support.services import free_ports, redis_server  # noqa: E402

import httpx  # noqa: E402

V = "2026-07-28"
META = {"io.modelcontextprotocol/protocolVersion": V,
        "io.modelcontextprotocol/clientCapabilities": {"roots": {}, "elicitation": {"form": {}}},
        "io.modelcontextprotocol/clientInfo": {"name": "relay-test", "version": "1"}}
ROOTS = {"roots": [{"uri": "file:///work", "name": "work"}]}
FORM = {"action": "accept", "content": {"name": "Ada"}}


def call(message_id, tool, meta, **params):
    return {"jsonrpc": "2.0", "id": message_id, "method": "tools/call",
            "params": {"name": tool, "arguments": {"elicit": "Who are you?", "log": True},
                       **params, "_meta": {**META, **meta}}}


def read(answer):
    """The body of an answer, and the notifications an event stream
    brought before it."""
    if not answer.headers.get("content-type", "").startswith("text/event-stream"):
        return answer.json(), []
    messages = [json.loads(line[len("data: "):]) for line in answer.text.splitlines()
                if line.startswith("data: ")]
    return messages[-1], messages[:-1]


class Client:
    def __init__(self, instances):
        self.urls = {name: f"http://127.0.0.1:{i.port}/mcp" for name, i in instances.items()}
        self.http = httpx.Client(timeout=WAIT)
        self.steps = {}
        self.ids = iter(range(1, 100))

    def post(self, step, at, tool="s_ask", meta=None, **params):
        answer = self.http.post(self.urls[at], json=call(next(self.ids), tool, meta or {},
                                                         **params), headers={
            "Accept": "application/json, text/event-stream", "MCP-Protocol-Version": V,
            "Mcp-Method": "tools/call", "Mcp-Name": tool})
        body, notes = read(answer)
        self.steps[step] = {"status": answer.status_code, "body": body, "notes": notes}
        return body.get("result") or {}


def only_key(result):
    keys = list(result.get("inputRequests") or {"none": None})
    return keys[0]


def scenario(client, a):
    first = client.post("first", "a", meta={"progressToken": "a1"})
    state = first.get("requestState")
    client.post("wrong_tool", "b", tool="s_echo", requestState=state,
                inputResponses={only_key(first): ROOTS})
    asked = client.post("roots", "b", requestState=state, inputResponses={only_key(first): ROOTS},
                        meta={"io.modelcontextprotocol/logLevel": "info", "progressToken": "b1"})
    client.post("form", "b", requestState=asked.get("requestState", state),
                inputResponses={only_key(asked): FORM})
    client.post("again", "b", requestState=state, inputResponses={only_key(first): ROOTS})
    second = client.post("second", "a")
    a.kill()
    started = time.monotonic()
    client.post("after_kill", "b", requestState=second.get("requestState"),
                inputResponses={only_key(second): ROOTS})
    return round(time.monotonic() - started, 3)


def main(folder, store):
    folder = Path(folder)
    inner = folder / "inner.json"
    # The servers behind carry the mark this process was given, for the
    # test's look for processes left behind.
    server = scripted(env={MARK: os.environ.get(MARK, SESSION_MARK)})
    inner.write_text(json.dumps({"mcpServers": {"s": server}}))
    log = open(folder / "serve.log", "wb")
    instances = {}
    try:
        with (redis_server(folder) if store == "redis" else contextlib.nullcontext()) as url:
            instances = dict(zip("ab", (Instance(inner, port, url, log) for port in free_ports(2))))
            for instance in instances.values():
                instance.start()
            for instance in instances.values():
                instance.ready()
            client = Client(instances)
            after_kill_s = scenario(client, instances["a"])
            instances["b"].stop()
    finally:
        for instance in instances.values():
            if instance.process is not None and instance.process.poll() is None:
                instance.kill()
        log.close()
    print(json.dumps({"steps": client.steps, "after_kill_s": after_kill_s}))


def _exit_on_signal(signum, frame):
    raise SystemExit(128 + signum)  # the blocks still end the instances and services


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, _exit_on_signal)
    signal.signal(signal.SIGHUP, _exit_on_signal)
    main(sys.argv[1], sys.argv[2])
