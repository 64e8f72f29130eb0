"""The exchange that holds a call while its server behind waits for a
stateless client's answers: retries that wait side by side."""
import asyncio

from zarnic_lite_graphql.mcp.server._input_exchange import Exchange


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
