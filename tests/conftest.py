import json
import pathlib

import pytest

import _graphql

# Public conformance data lives beside the checkout; a user's clone may not
# have it, and the tests that read it skip then.
TESTDATA = pathlib.Path(__file__).resolve().parents[2] / "shared" / "testdata"

STUB = "SchemaEngine stub resolved {}.{} but CallBridge is not wired yet"


def stub(server, tool):
    return {"isError": True, "json": None, "text": STUB.format(server, tool)}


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
