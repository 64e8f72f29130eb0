"""An elicitation form's defaults: the host fills in a field's `default` for
each field an accepted answer leaves out, and a server that asks outside a
call's own stream (on the listening GET stream) is heard."""
import asyncio
import json
import uuid
from collections.abc import AsyncIterator
from typing import Any

import pytest
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import Route

from zarnic_lite_graphql import McpHost
from zarnic_lite_graphql.mcp.client._form_defaults import with_form_defaults

from .test_http_transport import run, serving

FORM = {
    "message": "Your details",
    "requestedSchema": {"type": "object", "properties": {
        "name": {"type": "string", "default": "John Doe"},
        "age": {"type": "integer", "default": 30},
        "score": {"type": "number", "default": 95.5},
        "verified": {"type": "boolean", "default": True},
        "status": {"type": "string", "enum": ["active", "pending"], "default": "active"},
        "colours": {"type": "array", "items": {"type": "string", "enum": ["red", "blue"]},
                    "default": ["red"]},
        "note": {"type": "string"},
    }},
}


class AsksOnItsOwn:
    """A server whose tool `ask` sends elicitation/create on the listening
    stream (not the call's own) and answers with the content it got back.
    Its tools announce no changes, so only the client's elicitation
    capability is a reason to listen."""

    def __init__(self) -> None:
        self.outbox: asyncio.Queue[dict[str, Any]] = asyncio.Queue()
        self.answers: dict[str, asyncio.Future[Any]] = {}
        self.app = Starlette(routes=[Route("/mcp", self.endpoint,
                                           methods=["POST", "GET", "DELETE"])])

    async def endpoint(self, request: Request) -> Response:
        if request.method == "DELETE":
            return Response(status_code=200)
        if request.method == "GET":
            return StreamingResponse(self.stream(), media_type="text/event-stream")
        message = json.loads(await request.body())
        if "method" not in message:   # the client's answer to our request
            self.answers[message["id"]].set_result(message.get("result"))
            return Response(status_code=202)
        if "id" not in message:
            return Response(status_code=202)
        method = message["method"]
        if method == "initialize":
            result: Any = {"protocolVersion": "2025-11-25", "serverInfo": {"name": "asks"},
                           "capabilities": {"tools": {}}}
            return self.reply(message["id"], result, {"Mcp-Session-Id": str(uuid.uuid4())})
        if method == "tools/list":
            return self.reply(message["id"], {"tools": [{"name": "ask"}]})
        assert method == "tools/call", method
        request_id = f"ask-{uuid.uuid4()}"
        self.answers[request_id] = asyncio.get_running_loop().create_future()
        self.outbox.put_nowait({"jsonrpc": "2.0", "id": request_id,
                                "method": "elicitation/create", "params": FORM})
        answer = await self.answers[request_id]
        return self.reply(message["id"], {"content": [{"type": "text",
                                                       "text": json.dumps(answer)}]})

    def reply(self, request_id: Any, result: Any,
              headers: dict[str, str] | None = None) -> Response:
        return JSONResponse({"jsonrpc": "2.0", "id": request_id, "result": result},
                            headers=headers)

    async def stream(self) -> AsyncIterator[bytes]:
        yield b": listening\n\n"
        while True:
            message = await self.outbox.get()
            yield b"data: " + json.dumps(message).encode() + b"\n\n"


def test_an_accepted_form_gets_the_defaults_of_the_fields_it_leaves_out() -> None:
    asked: list[dict[str, Any]] = []

    async def elicit(server: str, params: dict[str, Any]) -> dict[str, Any]:
        asked.append(params)
        return {"action": "accept", "content": {"name": "Ann", "age": 41}}

    async def scenario() -> None:
        server = AsksOnItsOwn()
        async with serving(server.app) as port:
            config = {"mcpServers": {"remote": {"url": f"http://127.0.0.1:{port}/mcp"}}}
            async with McpHost(config, elicit=elicit, timeout=10) as host:
                document = json.loads(await host.execute("{ remote_ask }"))
        assert document["errors"] == [], document
        received = json.loads(document["data"]["remote_ask"])
        # Given values stay; a field without a default stays out.
        assert received == {"action": "accept", "content": {
            "name": "Ann", "age": 41, "score": 95.5, "verified": True, "status": "active",
            "colours": ["red"]}}
        # The handler saw the form as the server sent it, defaults and all.
        assert asked == [FORM]
    run(scenario)


ACCEPTED = {"action": "accept", "content": {"name": "Ann"}}


@pytest.mark.parametrize("params, result, expected", [
    # Only an accepted form is filled in.
    (FORM, {"action": "decline"}, {"action": "decline"}),
    (FORM, {"action": "cancel"}, {"action": "cancel"}),
    ({**FORM, "mode": "url", "url": "https://example.com/x"}, {"action": "accept"},
     {"action": "accept"}),
    # An accept without content gets every default.
    ({"requestedSchema": {"properties": {"on": {"type": "boolean", "default": False}}}},
     {"action": "accept"}, {"action": "accept", "content": {"on": False}}),
    # A schema without defaults, or one that is not a schema, leaves it as it is.
    ({"requestedSchema": {"properties": {"name": {"type": "string"}}}}, ACCEPTED, ACCEPTED),
    ({"requestedSchema": "not a schema"}, ACCEPTED, ACCEPTED),
    (FORM, {"action": "accept", "content": "not an object"},
     {"action": "accept", "content": "not an object"}),
])
def test_what_the_defaults_touch(params: dict[str, Any], result: Any, expected: Any) -> None:
    assert with_form_defaults(params, result) == expected


def test_the_defaults_are_copies_and_the_answer_is_not_changed() -> None:
    answer: dict[str, Any] = {"action": "accept", "content": {}}
    filled = with_form_defaults(FORM, answer)
    filled["content"]["colours"].append("blue")
    assert answer == {"action": "accept", "content": {}}
    assert FORM["requestedSchema"]["properties"]["colours"]["default"] == ["red"]  # type: ignore[index]
