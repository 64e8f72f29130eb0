import json
import pathlib

import pytest

import _graphql

# Public conformance data lives beside the checkout; a user's clone may not
# have it, and the tests that read it skip then.
TESTDATA = pathlib.Path(__file__).resolve().parents[2] / "shared" / "testdata"

STUB = "SchemaEngine stub resolved {}.{} but CallBridge is not wired yet"


def tool_error(text):
    """A field's value when its tool gives no answer: the tool error response."""
    return {"isError": True, "json": None, "text": text}


def stub(server, tool):
    return tool_error(STUB.format(server, tool))


DETACHED = tool_error("CallBridge is detached")


def data(text):
    """The "data" of a response document that carries no errors."""
    document = json.loads(text)
    assert document["errors"] == [], document
    return document["data"]


def catalogue(*servers):
    """A catalogue text: each server is (name, [tool names or tool dicts])."""
    doc = []
    for name, tools in servers:
        doc.append({"server": name,
                    "tools": [t if isinstance(t, dict) else {"name": t} for t in tools]})
    return json.dumps(doc)


@pytest.fixture
def engine():
    return _graphql.SchemaEngine(catalogue(("docs", ["find", {"name": "write", "readOnly": False}]),
                                           ("math", ["add"])))


def run_isolated(script, timeout=60):
    """Runs `script` in a fresh interpreter, for scenarios that could hang or
    kill a process (fork, signals, races that used to hang). Returns its
    standard output; a time-out or a non-zero exit fails the test with what
    the script printed."""
    import os
    import subprocess
    import sys
    import textwrap

    import signal

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    with subprocess.Popen([sys.executable, "-X", "faulthandler", "-c", textwrap.dedent(script)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env) as process:
        try:
            stdout, stderr = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            # SIGABRT makes faulthandler write every thread's stack: where it hangs.
            process.send_signal(signal.SIGABRT)
            try:
                stdout, stderr = process.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                stdout, stderr = process.communicate()
            pytest.fail(f"still running after {timeout} s; output so far:\n{stdout}\n{stderr}")
    assert process.returncode == 0, f"exit {process.returncode}\n{stdout}\n{stderr}"
    return stdout
