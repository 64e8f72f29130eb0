"""The list subscription is sent again after each end, with pauses
that grow while it keeps ending quickly and start over after one that
stayed open for long. A fake session and clock: nothing waits."""
import asyncio
import logging

from zarnic_lite_graphql.mcp.client import _subscriptions
from zarnic_lite_graphql.mcp.client._errors import TransportError


class Clock:
    def __init__(self):
        self.now = 1000.0

    def monotonic(self):
        return self.now


class FakeSession:
    """Each listen request lasts the next of `lasting` seconds (on the fake
    clock), then breaks; the session ends when they run out."""

    server = "fake"
    log = logging.getLogger("test")

    def __init__(self, clock, lasting):
        self.clock = clock
        self.lasting = list(lasting)
        self.alive = True

    async def request(self, method, params):
        assert method == "subscriptions/listen"
        assert params == {"notifications": {"toolsListChanged": True,
                                            "promptsListChanged": True}}
        self.clock.now += self.lasting.pop(0)
        if not self.lasting:
            self.alive = False
        raise TransportError("the stream broke")


def test_pauses_grow_while_the_subscription_fails_and_start_over_after_a_steady_one(
        monkeypatch):
    clock = Clock()
    pauses = []

    async def sleep(seconds):
        pauses.append(seconds)

    monkeypatch.setattr(_subscriptions, "time", clock)
    monkeypatch.setattr(_subscriptions, "sleep", sleep)
    steady = _subscriptions.STEADY_S
    session = FakeSession(clock, [0.1, 0.1, 0.1, steady + 1, 0.1, 0.1, 0.1])
    changes = []
    listener = _subscriptions.ListListener(
        session, lambda method, params: changes.append(method),
        _subscriptions.changing_lists({"tools": {"listChanged": True}, "resources": {},
                                       "prompts": {"listChanged": True}}))

    async def main():
        listener.start()
        await asyncio.wait_for(listener._task, 5)

    asyncio.run(main())
    assert pauses == [0.5, 1.0, 2.0, 0.5, 1.0, 2.0]
    # Every listen sent again may have missed changes: the lists are fetched anew.
    assert changes == ["notifications/tools/list_changed",
                       "notifications/prompts/list_changed"] * 5
