"""Engines across fork(): a child keeps its inherited engines working
(detached executes, and bridged calls that a thread of the child serves),
drops them and exits normally, and new engines work there too. The
parent's calls in flight stay the parent's. Each scenario runs in its own
interpreter, bounded in time, so that a hang fails the test."""
import pytest

from conftest import run_isolated

PRELUDE = """
import json, os, sys, threading, time, warnings
from _graphql import SchemaEngine
# Forking a process with threads (the engine's workers) is what this tests.
warnings.simplefilter("ignore", DeprecationWarning)
CATALOGUE = json.dumps([{"server": "s", "tools": [{"name": "a"}]}])

def serve_one(engine, answer):
    text = engine.receive_tool_call(timeout_ms=10_000)
    assert text is not None, "no request came"
    assert engine.respond_tool_call(json.loads(text)["request_id"], answer)

def bridged(engine, answer):
    host = threading.Thread(target=serve_one, args=(engine, answer))
    host.start()
    document = json.loads(engine.execute("{ s_a }"))
    host.join(10)
    assert not host.is_alive()
    return document["data"]["s_a"]

# Whether `thread` sleeps inside the one call of `target`, its target, a
# lambda that calls into the engine: its Python frame is at that call (past
# the frame's start), it lets this thread run (so it holds no interpreter
# lock and is past the engine's release of it), and the kernel has it
# asleep, which there means waiting for a request or an answer.
def asleep_in_call(thread, target):
    frame = sys._current_frames().get(thread.ident)
    if frame is None or frame.f_code is not target.__code__ or frame.f_lasti == 0:
        return False
    with open(f"/proc/self/task/{thread.native_id}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] == "S"

def wait_until(condition, what):
    deadline = time.monotonic() + 10
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.001)

def child_exits(pid):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    raise AssertionError("the child did not exit")
"""


@pytest.mark.parametrize("child", [
    # interpreter exit with the inherited engine still alive
    "pass",
    # the engine dropped before exit
    "del engine",
    # executes detached, then bridged with a host thread of the child, and a
    # new engine made and dropped there
    """
    document = json.loads(engine.execute("{ s_a __typename }"))
    assert document["data"]["__typename"] == "Query"
    engine.attach_call_bridge()
    assert bridged(engine, '"child"') == "child"
    other = SchemaEngine(CATALOGUE)
    other.attach_call_bridge()
    assert bridged(other, "7") == 7
    del other, engine
    """,
], ids=["exit", "drop", "execute"])
def test_child_uses_drops_and_exits(child):
    body = "\n    ".join(line.strip() for line in child.strip().splitlines())
    out = run_isolated(PRELUDE + f"""
engine = SchemaEngine(CATALOGUE)
pid = os.fork()
if pid == 0:
    {body}
    print("child done", flush=True)
    sys.exit(0)
assert child_exits(pid) == 0
print("parent done")
""")
    assert out.splitlines() == ["child done", "parent done"]


def test_fork_while_parent_threads_wait_on_the_bridge():
    """One parent thread waits in receive_tool_call (holding the receiver
    lock), another in execute with a call queued: the child's bridge starts
    with neither, serves its own calls, and the parent finishes both."""
    out = run_isolated(PRELUDE + """
engine = SchemaEngine(CATALOGUE)
engine.attach_call_bridge()
results = {}
executing = threading.Thread(target=lambda: results.update(execute=engine.execute("{ x: s_a }")))
executing.start()
deadline = time.monotonic() + 10
while time.monotonic() < deadline and (text := engine.receive_tool_call(timeout_ms=0)) is None:
    time.sleep(0.001)
first = json.loads(text)                      # tool-call-1, taken by the parent
receive = lambda: results.update(receive=engine.receive_tool_call(timeout_ms=5_000))
receiving = threading.Thread(target=receive)
receiving.start()
wait_until(lambda: asleep_in_call(receiving, receive), "the receive never waited")  # lock held

pid = os.fork()
if pid == 0:
    assert engine.receive_tool_call(timeout_ms=0) is None
    assert engine.receive_tool_call(timeout_ms=20) is None
    assert engine.respond_tool_call(first["request_id"], "1") is False  # the parent's call
    assert bridged(engine, '"child"') == "child"
    engine.detach_call_bridge()
    print("child done", flush=True)
    sys.exit(0)

assert child_exits(pid) == 0
assert engine.respond_tool_call(first["request_id"], '"parent"')
executing.join(10)
assert json.loads(results["execute"])["data"] == {"x": "parent"}
second = threading.Thread(target=lambda: results.update(second=engine.execute("{ y: s_a }")))
second.start()
receiving.join(10)
assert not receiving.is_alive() and results["receive"] is not None
assert engine.respond_tool_call(json.loads(results["receive"])["request_id"], "2")
second.join(10)
assert json.loads(results["second"])["data"] == {"y": 2}
print("parent done")
""")
    assert out.splitlines() == ["child done", "parent done"]


def test_child_receives_none_of_the_parents_queued_requests():
    """Requests queued in the parent at the fork belong to the parent's
    execution: a child that received one would run that call a second
    time. The parent still receives and answers both afterwards."""
    out = run_isolated(PRELUDE + """
engine = SchemaEngine(CATALOGUE)
engine.attach_call_bridge()
results = {}
execute = lambda: results.update(execute=engine.execute("{ x: s_a y: s_a }"))
executing = threading.Thread(target=execute, daemon=True)  # a failed run ends without it
executing.start()
# Asleep inside execute: both requests are queued, and the execute waits.
wait_until(lambda: asleep_in_call(executing, execute), "the execute never waited")

pid = os.fork()
if pid == 0:
    assert engine.receive_tool_call(timeout_ms=0) is None
    assert engine.receive_tool_call(timeout_ms=20) is None
    print("child done", flush=True)
    sys.exit(0)

assert child_exits(pid) == 0
for answer in ("1", "2"):
    text = engine.receive_tool_call(timeout_ms=0)  # queued since before the fork
    assert text is not None
    assert engine.respond_tool_call(json.loads(text)["request_id"], answer)
executing.join(10)
assert json.loads(results["execute"])["data"] == {"x": 1, "y": 2}
print("parent done")
""")
    assert out.splitlines() == ["child done", "parent done"]
