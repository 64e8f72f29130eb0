"""A stateless client's retries reach whichever instance of `serve --http`
the load balancer picks: with a shared Redis store the instance that holds
the waiting call answers them through the other, and a killed one is named
as gone; without one the retry is refused as unknown. The scenario
(support/input_relay.py) runs in a process of its own with a bound, and
leaves no process."""
import asyncio
import json
import pathlib
import subprocess
import sys

import pytest

from ..support import MARK
from ..support.processes import left_behind, new_mark
from ..support.serve_process import WAIT, child_env
from ..support.services import need, redis_server
from zarnic_lite_graphql.mcp.server._errors import RequestError
from zarnic_lite_graphql.mcp.server._input_relay import RedisRelay

SCENARIO = pathlib.Path(__file__).parent.parent / "support" / "input_relay.py"
BOUND_S = 120


def run_scenario(tmp_path, store):
    need("redis-server")
    mark = new_mark()
    try:
        done = subprocess.run([sys.executable, str(SCENARIO), str(tmp_path), store],
                              capture_output=True, text=True, timeout=BOUND_S,
                              env={**child_env(), MARK: mark})
    finally:
        left = left_behind(mark)
    assert done.returncode == 0, done.stderr[-4000:]
    assert left == {}, f"processes left behind: {left}"
    return json.loads(done.stdout.strip().splitlines()[-1])["steps"]


def error_of(step):
    return step["body"]["error"]


def test_with_redis_every_retry_on_another_instance_reaches_the_call(tmp_path):
    steps = run_scenario(tmp_path, "redis")
    first = steps["first"]["body"]["result"]
    assert first["resultType"] == "input_required"
    assert [q["method"] for q in first["inputRequests"].values()] == ["roots/list"]
    # The owner checks the binding: the token does not serve another tool.
    assert "belongs to another request" in error_of(steps["wrong_tool"])["message"]
    # The next question comes back through B, after the call's log line and
    # its progress under the retry's token, and then the result.
    assert [(n["method"], n["params"]) for n in steps["roots"]["notes"]] == [
        ("notifications/message", {"level": "info", "data": "the roots came"}),
        ("notifications/progress", {"progressToken": "b1", "progress": 1,
                                    "message": "the roots came"})]
    asked = steps["roots"]["body"]["result"]
    assert asked["resultType"] == "input_required", asked
    (question,) = asked["inputRequests"].values()
    assert question["method"] == "elicitation/create"
    assert question["params"]["message"] == "Who are you?"
    done = steps["form"]["body"]["result"]
    assert done["resultType"] == "complete", done
    assert done["structuredContent"]["roots"] == {
        "roots": [{"uri": "file:///work", "name": "work"}]}
    assert done["structuredContent"]["form"] == {"action": "accept", "content": {"name": "Ada"}}
    # Spent, the token is unknown to its owner, which says so through B.
    assert "not known here" in error_of(steps["again"])["message"]
    # The owner killed while its call waits: the retry is told, not left hanging.
    gone = error_of(steps["after_kill"])
    assert gone["code"] == -32602
    assert "the instance of serve that held this request has gone" in gone["message"]
    assert "without requestState" in gone["message"]


def test_without_a_shared_store_a_retry_elsewhere_is_refused_as_unknown(tmp_path):
    steps = run_scenario(tmp_path, "memory")
    assert steps["first"]["body"]["result"]["resultType"] == "input_required"
    refused = error_of(steps["roots"])
    assert refused["code"] == -32602 and "not known here" in refused["message"]
    assert "not known here" in error_of(steps["after_kill"])["message"]


@pytest.mark.parametrize("reachable, message", [
    (True, "the instance of serve that held this request has gone"),
    (False, "the session store at redis://127.0.0.1:1 is unreachable"),
])
def test_a_retry_for_an_instance_that_cannot_answer_is_refused_at_once(tmp_path, reachable,
                                                                       message):
    """No instance listens for the token's owner (it never ran, or Redis
    is down): the retry is refused without waiting for the owner."""
    with redis_server(tmp_path) as url:
        relay = RedisRelay(url if reachable else "redis://127.0.0.1:1/0",
                           "redis://127.0.0.1:1", "0" * 16)

        async def retry():
            try:
                with pytest.raises(RequestError, match=message):
                    await relay.carry("f" * 16, "zarnic-input." + "f" * 16 + ".x", "tools/call",
                                      "s_ask", None, {})
            finally:
                await relay.aclose()
        asyncio.run(asyncio.wait_for(retry(), WAIT))
