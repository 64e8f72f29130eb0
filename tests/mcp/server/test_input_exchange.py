"""The exchange that holds a call while its server behind waits for a
stateless client's answers: retries that wait side by side, the token of
each round."""
import asyncio

import pytest

from zarnic_lite_graphql.mcp.server._errors import RequestError
from zarnic_lite_graphql.mcp.server._input_exchange import Exchange, find


def test_a_retry_sent_twice_while_the_first_waits_answers_both():
    async def test():
        exchange = Exchange("tools/call", "t", None)
        asked = asyncio.Event()

        async def work():
            name = await exchange.ask("elicitation/create", {"message": "name?"})
            asked.set()
            await asyncio.sleep(0.05)  # still running when both retries wait
            return {"content": [{"type": "text", "text": name["content"]["name"]}]}

        exchange.start(work())
        first = await exchange.next()
        assert first["resultType"] == "input_required" and list(first["inputRequests"]) == ["q1"]
        exchange.answer({"q1": {"action": "accept", "content": {"name": "Ada"}}})
        both = await asyncio.wait_for(asyncio.gather(exchange.next(), exchange.next()), 10)
        assert both == [{"content": [{"type": "text", "text": "Ada"}]}] * 2
        assert asked.is_set()

    asyncio.run(test())


def test_each_round_has_a_token_of_its_own_and_the_same_questions_keep_theirs():
    async def test():
        exchange = Exchange("tools/call", "t", None)

        async def work():
            first = await exchange.ask("roots/list", None)
            second = await exchange.ask("elicitation/create", {"message": "name?"})
            return {"content": [], "asked": [first, second]}

        exchange.start(work())
        first = await exchange.next()
        exchange.answer({})  # a retry that answers nothing: the same questions again
        again = await exchange.next()
        assert again == first
        exchange.answer({"q1": {"roots": []}})
        second = await exchange.next()
        assert list(second["inputRequests"]) == ["q2"]
        assert second["requestState"] != first["requestState"]
        with pytest.raises(RequestError, match="not known here"):
            find(first["requestState"], "tools/call", "t", None)
        exchange.answer({"q2": {"action": "decline"}})
        assert (await exchange.next())["asked"] == [{"roots": []}, {"action": "decline"}]
        with pytest.raises(RequestError, match="not known here"):
            find(second["requestState"], "tools/call", "t", None)

    asyncio.run(asyncio.wait_for(test(), 10))
