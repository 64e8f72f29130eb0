"""How many sync tools that wait a host lets wait at once by default, and
when its pool wakes more workers for them."""
import threading
import types

import pytest
from conftest import data
from zarnic_lite_graphql import Host, ToolSet, _workers

WAIT = 20  # seconds; only reached when something hangs
WAITING_AT_ONCE = 64


def test_by_default_64_sync_tools_wait_at_once():
    # Each call waits until all are inside: with fewer workers than calls,
    # the barrier breaks after WAIT and every call fails.
    barrier = threading.Barrier(WAITING_AT_ONCE, timeout=WAIT)
    tools = ToolSet()

    @tools.tool("s")
    def meet(i: int) -> int:
        barrier.wait()
        return i

    query = "{ %s }" % " ".join(f"f{k}: s_meet(i: {k})" for k in range(WAITING_AT_ONCE))
    with Host(tools, timeout=2 * WAIT) as host:
        assert data(host.execute(query)) == {f"f{k}": k for k in range(WAITING_AT_ONCE)}


class StalledPool:
    """A worker pool on a hand-driven clock whose workers are counters: the
    test takes items for them."""

    def __init__(self, monkeypatch: pytest.MonkeyPatch, size: int) -> None:
        self.now = 1000.0
        monkeypatch.setattr(_workers, "time", types.SimpleNamespace(monotonic=lambda: self.now))
        self.pool: _workers.WorkerPool[int] = _workers.WorkerPool(size, lambda: lambda item: None)
        self.pool.start(lambda target, name: None)

    def take(self, count: int) -> None:
        for _ in range(count):
            self.pool.pending.popleft()
            self.pool.taken += 1

    def check(self, after_s: float = 0.001) -> int:
        """Workers the receiving thread's idle check woke."""
        self.now += after_s
        awake = self.pool.awake
        self.pool.check(idle=True)
        return self.pool.awake - awake


def test_the_first_check_of_a_burst_counts_progress_from_its_start(monkeypatch):
    stalled = StalledPool(monkeypatch, size=64)
    for k in range(40):  # calls that the awake worker serves as they come
        stalled.pool.add(k)
        stalled.take(1)
    for k in range(10):
        stalled.pool.add(k)
    stalled.take(1)  # then it is stuck in a tool: the first check wakes another
    assert stalled.check() == 1


def test_a_false_alarm_after_a_stall_has_passed_wakes_one_worker(monkeypatch):
    # A false alarm: the awake worker was not scheduled, or its tool
    # computes for a while. It must stay cheap however long a stall before
    # it lasted, once the work has run smoothly since.
    stalled = StalledPool(monkeypatch, size=1024)
    for k in range(2000):
        stalled.pool.add(k)
    assert sum(stalled.check() for _ in range(8)) > 100  # a real stall ramps up
    stalled.take(len(stalled.pool.pending))
    for _ in range(40):  # then calls flow, and every check sees progress
        for k in range(10):
            stalled.pool.add(k)
        stalled.take(8)
        assert stalled.check(after_s=0.005) == 0
        stalled.take(2)
    for k in range(10):
        stalled.pool.add(k)
    assert stalled.check() == 1
