"""How many sync tools that wait a host lets wait at once by default."""
import threading

from conftest import data
from zarnic_lite_graphql import Host, ToolSet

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
