import subprocess
import sys
import weakref

import pytest

import _graphql
from _graphql import SchemaEngine

METHODS = [
    ("build", "($cls, catalogue_json)"),
    ("from_tool_metadata", "($cls, catalogue_json)"),
    ("describe", "($self)"),
    ("tool_count", "($self)"),
    ("attach_call_bridge", "($self)"),
    ("detach_call_bridge", "($self)"),
    ("receive_tool_call", "($self, timeout_ms=...)"),
    ("respond_tool_call", "($self, request_id, result_json)"),
    ("fail_tool_call", "($self, request_id, message)"),
    ("execute", "($self, query, variables_json=None)"),
]


def test_module_surface():
    assert _graphql.__doc__ == ""
    assert _graphql.__all__ == ["SchemaEngine", "graphql_stub"]
    assert type(_graphql.__all__) is list


def test_graphql_stub():
    stub = _graphql.graphql_stub
    assert stub() == "zarnic-lite _graphql extension loaded"
    assert stub.__text_signature__ == "()"
    assert stub.__doc__ is None
    assert stub.__module__ == "_graphql"
    assert stub.__self__ is _graphql
    with pytest.raises(TypeError):
        stub(1)


def test_class_properties():
    assert SchemaEngine.__name__ == SchemaEngine.__qualname__ == "SchemaEngine"
    assert SchemaEngine.__module__ == "builtins"
    assert SchemaEngine.__text_signature__ == "(catalogue_json=None)"
    assert SchemaEngine.__doc__.startswith("Minimal GraphQL schema engine exposed to Python.\n\n")
    second = SchemaEngine.__doc__.split("\n\n", 1)[1]
    assert len(second.split("\n")) == 3 and second.endswith(".") and "ADR-0011" in second
    assert "interpreter lock" in second and "one-shot" in second
    SchemaEngine.extra = 1  # the type itself is mutable
    del SchemaEngine.extra


def test_class_refuses_subclass_attributes_and_weakrefs():
    with pytest.raises(TypeError):
        type("Derived", (SchemaEngine,), {})
    engine = SchemaEngine()
    with pytest.raises(AttributeError):
        engine.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(engine)
    assert not hasattr(engine, "__dict__")


def test_method_table_order_and_signatures():
    names = [name for name, _ in METHODS]
    own = [n for n in SchemaEngine.__dict__ if n in names]
    assert own == names
    for name, signature in METHODS:
        method = getattr(SchemaEngine, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__ is None, name


def test_same_type_across_module_objects():
    import importlib.util
    import sys

    spec = importlib.util.find_spec("_graphql")
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again.SchemaEngine is SchemaEngine
    assert again is not sys.modules["_graphql"]


# Run in a child interpreter process: a sub-interpreter that goes wrong can
# take its whole process down.
SUBINTERPRETERS = r"""
import _interpreters
import _graphql

_graphql.SchemaEngine.marker = "set in main"
CODE = '''
try:
    import _graphql
    engine = _graphql.SchemaEngine('[{"server": "s", "name": "x"}]')
    print(_graphql.SchemaEngine.marker, engine.tool_count())
except ImportError as error:
    print("ImportError:", error)
'''
for kind in ("legacy", "isolated"):
    interpreter = _interpreters.create(_interpreters.new_config(kind))
    try:
        _interpreters.run_string(interpreter, CODE)
    finally:
        _interpreters.destroy(interpreter)
"""


def test_subinterpreters_share_the_class_or_refuse_the_import():
    # One sharing the main interpreter lock gets the very class (a mark set
    # on it in the main interpreter shows); one with its own lock cannot
    # import the module.
    child = subprocess.run([sys.executable, "-c", SUBINTERPRETERS], capture_output=True, text=True,
                           timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == [
        "set in main 1", "ImportError: module _graphql does not support loading in subinterpreters"]
