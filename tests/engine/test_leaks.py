"""Reference counts and memory over many calls: executions, bridge round
trips (answered, failed, invalid JSON, detached) and argument errors must
leave nothing behind. A warm-up window fills caches and allocator pools;
after it, two equal windows must not grow beyond a small tolerance.

The interpreter's total reference count is checked on a debug interpreter
only (sys.gettotalrefcount); the resident memory of the process everywhere
except under a sanitizer, whose allocator holds freed memory back on
purpose."""
import json
import pathlib
import sys
import threading
import time

import pytest

from _graphql import SchemaEngine
from conftest import catalogue

WAIT = 30  # seconds; only reached when something hangs
ITERATIONS = 10_000  # warm-up plus two measured windows
PAYLOAD = "p" * 2048  # makes a leaked argument or answer text visible in memory
PAGE = 4096


def resident_bytes():
    return int(pathlib.Path("/proc/self/statm").read_text().split()[1]) * PAGE


def under_sanitizer():
    maps = pathlib.Path("/proc/self/maps").read_text()
    return any(name in maps for name in ("libasan", "libtsan", "clang_rt.asan", "clang_rt.tsan"))


def total_refcount():
    return sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else None


class Host:
    """Serves one engine's bridge from a thread; how it answers is written in
    each call's arguments."""

    def __init__(self, engine):
        self.engine = engine
        self.stop = threading.Event()
        self.failures = []
        self.thread = threading.Thread(target=self.serve)

    def serve(self):
        engine = self.engine
        try:
            while not self.stop.is_set():
                text = engine.receive_tool_call(timeout_ms=20)
                if text is None:
                    continue
                request = json.loads(text)
                request_id, mode = request["request_id"], request["arguments"]["mode"]
                if mode == "ok":
                    assert engine.respond_tool_call(request_id, json.dumps(request["arguments"]))
                elif mode == "fail":
                    assert engine.fail_tool_call(request_id, "no " + request["arguments"]["payload"])
                elif mode == "invalid":
                    assert engine.respond_tool_call(request_id, "{" + request["arguments"]["payload"])
                else:  # detach: the waiting call fails, the late answer is refused;
                    # the executing thread attaches again once its call returned
                    engine.detach_call_bridge()
                    assert not engine.respond_tool_call(request_id, "1")
        except BaseException as error:  # noqa: BLE001 - reported by the test
            self.failures.append(error)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.stop.set()
        self.thread.join(WAIT)
        assert not self.thread.is_alive()


def one_iteration(bridged, detached, i):
    """One execution through the bridge (answered, failed and invalid fields),
    one detached execution, a detach every tenth time, argument errors."""
    p = PAYLOAD
    document = bridged.execute(
        "query($p: String) { a: s_t(mode: \"ok\", payload: $p) "
        "b: s_t(mode: \"fail\", payload: $p) c: s_t(mode: \"invalid\", payload: $p) __typename }",
        json.dumps({"p": p}))
    data = json.loads(document)["data"]
    assert data["a"]["payload"] == p and data["b"]["text"] == "no " + p
    assert data["c"]["text"].startswith("CallBridge returned invalid JSON: ")
    if i % 10 == 0:
        data = json.loads(bridged.execute('{ s_t(mode: "detach", payload: "") }'))["data"]
        assert data["s_t"]["text"] == "CallBridge is detached"
        bridged.attach_call_bridge()
    data = json.loads(detached.execute("{ s_t(payload: $p) search }", json.dumps({"p": p})))["data"]
    assert data["s_t"]["isError"] is True
    for call, error in ((lambda: bridged.execute(1), TypeError),
                        (lambda: bridged.execute("{ s_t }", variables_json=[p]), TypeError),
                        (lambda: bridged.respond_tool_call(None, p), TypeError),
                        (lambda: bridged.receive_tool_call(-1), OverflowError),
                        (lambda: bridged.fail_tool_call("tool-call-1", "\ud800" + p), UnicodeEncodeError),
                        (lambda: SchemaEngine.build("[" + p), ValueError)):
        with pytest.raises(error):
            call()
    assert bridged.respond_tool_call("tool-call-0", p) is False


def test_nothing_grows_over_ten_thousand_iterations():
    bridged = SchemaEngine(catalogue(("s", ["t"])))
    detached = SchemaEngine(catalogue(("s", ["t"])))
    bridged.attach_call_bridge()
    warm_up = ITERATIONS // 5
    window = (ITERATIONS - warm_up) // 2
    marks = []
    started = time.monotonic()
    with Host(bridged) as host:
        i = 0
        for count in (warm_up, window, window):
            for _ in range(count):
                one_iteration(bridged, detached, i)
                i += 1
            marks.append((total_refcount(), resident_bytes()))
    elapsed = time.monotonic() - started
    assert not host.failures, host.failures[0]
    (_, _), (refs_1, rss_1), (refs_2, rss_2) = marks
    print(f"\nleaks: {ITERATIONS} iterations in {elapsed:.1f} s; refcount "
          f"{[m[0] for m in marks]}, resident MB {[round(m[1] / 2**20, 1) for m in marks]}")
    if refs_1 is not None:
        # A leak of one reference per call would add thousands per window.
        assert refs_2 - refs_1 < 200, f"total reference count grew by {refs_2 - refs_1}"
    if not under_sanitizer():
        # A leaked payload per iteration would add window * 2 KiB (8 MiB).
        assert rss_2 - rss_1 < 2 * 2**20, f"resident memory grew by {(rss_2 - rss_1) / 2**20:.1f} MiB"
