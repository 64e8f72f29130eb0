"""Signals while execute or receive_tool_call waits on the main thread: a
handler runs during the wait; if it raises, the call ends with that
exception (an interrupted execute abandons its calls, an interrupted receive
loses no request); if it returns, the wait goes on. Each scenario runs in
its own interpreter, bounded in time, so that a signal that is never seen
fails the test instead of blocking it."""
import pytest

from conftest import run_isolated

PRELUDE = """
import json, os, signal, sys, threading, time
from _graphql import SchemaEngine
CATALOGUE = json.dumps([{"server": "s", "tools": [{"name": "a"}]}])

def signal_soon(signum, delay=0.2):
    threading.Timer(delay, os.kill, (os.getpid(), signum)).start()

def wait_for(condition, what, seconds=10):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.001)
"""


@pytest.mark.parametrize("signum, handler, expected", [
    ("signal.SIGINT", "signal.default_int_handler", "KeyboardInterrupt"),
    ("signal.SIGTERM", "lambda *_: sys.exit(3)", "SystemExit"),
    ("signal.SIGUSR1", "raise_lookup", "LookupError"),
])
@pytest.mark.parametrize("call", ["execute", "receive"])
def test_a_raising_handler_ends_the_wait_with_its_exception(call, signum, handler, expected):
    waiting = {"execute": 'engine.execute("{ x: s_a y: s_a }")',
               "receive": "engine.receive_tool_call(timeout_ms=2**64 - 1)"}[call]
    out = run_isolated(PRELUDE + f"""
def raise_lookup(*_):
    raise LookupError("from the handler")
signal.signal({signum}, {handler})
engine = SchemaEngine(CATALOGUE)
engine.attach_call_bridge()
signal_soon({signum})
try:
    {waiting}
except BaseException as error:
    print(type(error).__name__)
else:
    print("returned")
""")
    assert out.split() == [expected]


def test_interrupted_execute_abandons_its_calls():
    """Of the interrupted execute's two calls, the one the host took can no
    longer be answered and the one still queued is never handed out; the
    engine then serves the next execute as usual."""
    out = run_isolated(PRELUDE + """
engine = SchemaEngine(CATALOGUE)
engine.attach_call_bridge()
taken = []
def take_one_then_interrupt():
    def take():
        text = engine.receive_tool_call(timeout_ms=0)
        if text is not None:
            taken.append(text)
        return taken
    wait_for(take, "a request")
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=take_one_then_interrupt).start()
try:
    engine.execute("{ x: s_a y: s_a }")
except KeyboardInterrupt:
    pass
first = json.loads(taken[0])
assert first["request_id"] == "tool-call-1"
assert engine.receive_tool_call(timeout_ms=50) is None          # tool-call-2 was withdrawn
assert engine.respond_tool_call("tool-call-1", "1") is False      # its call is gone
assert engine.fail_tool_call("tool-call-2", "no") is False

def serve():
    text = engine.receive_tool_call(timeout_ms=10_000)
    engine.respond_tool_call(json.loads(text)["request_id"], json.dumps(json.loads(text)["request_id"]))
host = threading.Thread(target=serve)
host.start()
print(engine.execute("{ z: s_a }"))
host.join(10)
""")
    assert out.strip() == '{"data":{"z":"tool-call-3"},"errors":[]}'


@pytest.mark.parametrize("call", ["execute", "receive"])
def test_a_returning_handler_leaves_the_wait_undisturbed(call):
    """The handler runs while the call still waits (before the host answers
    or anything is queued), and the call then finishes normally."""
    out = run_isolated(PRELUDE + f"""
ran = []
signal.signal(signal.SIGUSR1, lambda *_: ran.append(time.monotonic()))
engine = SchemaEngine(CATALOGUE)
engine.attach_call_bridge()
results = []

def host():
    signal_soon(signal.SIGUSR1, 0.05)
    wait_for(lambda: ran, "the handler to run during the wait")
    if {call == "execute"}:
        for answer in ("1", "2"):
            text = engine.receive_tool_call(timeout_ms=10_000)
            engine.respond_tool_call(json.loads(text)["request_id"], answer)
    else:
        results.append(engine.execute("{{ s_a }}"))
helper = threading.Thread(target=host)
helper.start()
if {call == "execute"}:
    print(engine.execute("{{ x: s_a y: s_a }}"))
else:
    text = engine.receive_tool_call(timeout_ms=2**64 - 1)
    print(json.loads(text)["request_id"])
    engine.respond_tool_call("tool-call-1", "0")
helper.join(10)
assert len(ran) == 1
""")
    expected = {"execute": '{"data":{"x":1,"y":2},"errors":[]}', "receive": "tool-call-1"}[call]
    assert out.strip() == expected
