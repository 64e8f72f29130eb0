"""Three `serve --http` instances behind HAProxy, one killed with SIGKILL
mid-run and started again (support/scale_out.py, in a process of its own
with a bound): every call ends with its result or an error naming the
cause, calls started after the kill succeed, handshake sessions carry on
across instances with the Redis store and fail cleanly without it, and no
process is left."""
import contextlib
import json
import os
import pathlib
import secrets
import signal
import subprocess
import sys

from ..support.serve_process import child_env
from ..support.services import need

SCENARIO = pathlib.Path(__file__).parent.parent / "support" / "scale_out.py"
BOUND_S = 240
MARKER = "ZARNIC_SCALE_OUT_RUN"
CAUSES = ("TransportError: ", "McpError: ", "ConnectionLost: ", "ServerStartError: ",
          "SessionExpired: ", "StreamBroken: ", "HttpStatusError: ")


def marked_processes(tag):
    """Processes whose environment carries this run's marker."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            if f"{MARKER}={tag}".encode() in (entry / "environ").read_bytes().split(b"\0"):
                found.append(int(entry.name))
        except OSError:
            continue
    return found


def run_scenario(tmp_path, store, calls):
    need("haproxy")
    need("redis-server")
    tag = secrets.token_hex(8)
    env = {**child_env(), MARKER: tag}
    scenario = subprocess.Popen([sys.executable, str(SCENARIO), str(tmp_path), store, str(calls)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        try:
            out, err = scenario.communicate(timeout=BOUND_S)
        except subprocess.TimeoutExpired:
            scenario.terminate()  # on a signal it still ends its instances and services
            out, err = scenario.communicate(timeout=60)
            raise AssertionError(f"the scenario did not end within {BOUND_S} s: {err[-4000:]}")
    finally:
        scenario.kill()
        scenario.wait()
        left = marked_processes(tag)
        for pid in left:  # whatever happened, nothing of this run outlives it
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
    assert scenario.returncode == 0, err[-4000:]
    assert left == [], f"processes left behind: {left}"
    return json.loads(out.strip().splitlines()[-1])


def assert_causes_named(errors):
    for message in errors:
        assert message.startswith(CAUSES) and len(message) > 30, message


def test_five_thousand_calls_in_both_eras_survive_a_killed_instance(tmp_path):
    summary = run_scenario(tmp_path, "redis", 5000)
    assert summary["calls"] == 5000
    for era in ("modern", "legacy"):
        result = summary["eras"][era]
        assert_causes_named(result["errors"])
        # Only calls in flight on the killed instance may fail: at most
        # every client's calls in flight at once.
        assert result["ok"] >= result["calls"] - 50, result
    assert summary["failed_after_kill"] == 0
    assert summary["first_success_after_kill_s"] is not None


def test_without_a_shared_store_handshake_sessions_fail_cleanly(tmp_path):
    summary = run_scenario(tmp_path, "memory", 400)
    legacy, modern = summary["eras"]["legacy"], summary["eras"]["modern"]
    assert_causes_named(legacy["errors"])
    assert legacy["ok"] < legacy["calls"]
    # A client that happens to start (its handshake all on one instance) has
    # its later calls refused for the session; calls in flight on the killed
    # instance fail for that.
    assert any("session" in message for message in legacy["errors"]), legacy["errors"]
    assert modern["ok"] >= modern["calls"] - 50, modern
