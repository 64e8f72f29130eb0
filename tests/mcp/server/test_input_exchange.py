"""The questions of a server behind serve, put to a stateless client round
by round: questions that arrive one by one go out together, and each round
has a token of its own. Every wait is bounded."""
import asyncio

import pytest

from zarnic_lite_graphql.mcp.server import _input_exchange
from zarnic_lite_graphql.mcp.server._errors import RequestError
from zarnic_lite_graphql.mcp.server._input_exchange import Exchange, find


async def turns(count):
    for _ in range(count):
        await asyncio.sleep(0)


def test_rounds_gather_questions_and_each_has_its_own_token(monkeypatch):
    # Far longer than a few loop turns, even on a loaded machine.
    monkeypatch.setattr(_input_exchange, "GATHER_QUIET_S", 0.5)

    async def call():
        name = await exchange.ask("elicitation/create", {"message": "name?"})
        await turns(20)  # the next ones come in later, one at a time
        first = asyncio.ensure_future(exchange.ask("sampling/createMessage", {}))
        await turns(20)
        second = asyncio.ensure_future(exchange.ask("roots/list", {}))
        return {"name": name, "more": [await first, await second]}

    async def test():
        exchange.start(call())
        one = await exchange.next()
        assert one["resultType"] == "input_required"
        [(key, asked)] = one["inputRequests"].items()
        assert asked["method"] == "elicitation/create"
        find(one["requestState"], "tools/call", "t", None).answer({key: {"action": "decline"}})
        two = await exchange.next()
        assert sorted(q["method"] for q in two["inputRequests"].values()) == [
            "roots/list", "sampling/createMessage"]
        assert two["requestState"] != one["requestState"]
        with pytest.raises(RequestError, match="not known here"):
            find(one["requestState"], "tools/call", "t", None)
        find(two["requestState"], "tools/call", "t", None).answer(
            {key: {"n": i} for i, key in enumerate(two["inputRequests"])})
        done = await exchange.next()
        assert done == {"name": {"action": "decline"}, "more": [{"n": 0}, {"n": 1}]}
        with pytest.raises(RequestError, match="not known here"):
            find(two["requestState"], "tools/call", "t", None)

    exchange = Exchange("tools/call", "t", None)
    asyncio.run(asyncio.wait_for(test(), 20))
