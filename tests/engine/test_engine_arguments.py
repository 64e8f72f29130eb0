"""Construction and the argument rules shared by every SchemaEngine method."""
import pytest

from _graphql import SchemaEngine

DESCRIBE = "zarnic-lite GraphQL schema engine stub ({} tool fields)"


@pytest.mark.parametrize("make", [
    lambda: SchemaEngine(),
    lambda: SchemaEngine(None),
    lambda: SchemaEngine(catalogue_json=None),
    lambda: SchemaEngine(""),
    lambda: SchemaEngine(" \n\t "),
    lambda: SchemaEngine("\u3000\u00a0"),
    lambda: SchemaEngine.build("[]"),
    lambda: SchemaEngine.build("{}"),
    lambda: SchemaEngine.build("42"),
    lambda: SchemaEngine.from_tool_metadata("null"),
])
def test_empty_engines(make):
    engine = make()
    assert type(engine) is SchemaEngine
    assert engine.tool_count() == 0
    assert engine.describe() == DESCRIBE.format(0)


@pytest.mark.parametrize("count", [1, 2, 3])
def test_describe_counts_duplicates(count):
    text = "[" + ",".join(['{"server":"s","name":"t"}'] * count) + "]"
    engine = SchemaEngine.build(text)
    assert engine.tool_count() == count
    assert engine.describe() == DESCRIBE.format(count)


def test_class_methods_ignore_the_class_argument():
    class Fake:
        build = SchemaEngine.build
    assert type(Fake.build("[]")) is SchemaEngine
    assert type(SchemaEngine.from_tool_metadata(catalogue_json="[]")) is SchemaEngine


def test_str_subclass_is_accepted():
    class Text(str):
        pass
    assert SchemaEngine(Text('[{"server":"s","name":"t"}]')).tool_count() == 1


@pytest.mark.parametrize("text,error", [
    ("x", "expected value at line 1 column 1"),
    ("[" * 128, "recursion limit exceeded at line 1 column 128"),
    ("{", "EOF while parsing an object at line 1 column 1"),
    ("[] x", "trailing characters at line 1 column 4"),
])
def test_invalid_catalogue_raises_value_error(text, error):
    with pytest.raises(ValueError) as raised:
        SchemaEngine.build(text)
    assert str(raised.value) == "invalid catalogue JSON: " + error
    with pytest.raises(ValueError):
        SchemaEngine(text)


E = SchemaEngine("[]")

# (call, exception type, message, note or None)
ARGUMENT_ERRORS = [
    (lambda: SchemaEngine.build(), TypeError,
     "SchemaEngine.build() missing 1 required positional argument: 'catalogue_json'", None),
    (lambda: SchemaEngine.build(None), TypeError,
     "'None' is not an instance of 'str'", "catalogue_json"),
    (lambda: SchemaEngine.from_tool_metadata(b"[]"), TypeError,
     "'bytes' object is not an instance of 'str'", "catalogue_json"),
    (lambda: SchemaEngine.build("[]", "[]"), TypeError,
     "SchemaEngine.build() takes 1 positional arguments but 2 were given", None),
    (lambda: SchemaEngine.build(text="[]"), TypeError,
     "SchemaEngine.build() got an unexpected keyword argument 'text'", None),
    (lambda: SchemaEngine.build("[]", catalogue_json="[]"), TypeError,
     "SchemaEngine.build() got multiple values for argument 'catalogue_json'", None),
    (lambda: SchemaEngine(1), TypeError, "'int' object is not an instance of 'str'", "catalogue_json"),
    (lambda: SchemaEngine("[]", 2), TypeError,
     "SchemaEngine.__new__() takes from 0 to 1 positional arguments but 2 were given", None),
    (lambda: SchemaEngine(catalog="[]"), TypeError,
     "SchemaEngine.__new__() got an unexpected keyword argument 'catalog'", None),
    (lambda: SchemaEngine("\ud800"), UnicodeEncodeError, None, "catalogue_json"),
    (lambda: E.respond_tool_call("tool-call-1"), TypeError,
     "SchemaEngine.respond_tool_call() missing 1 required positional argument: 'result_json'", None),
    (lambda: E.respond_tool_call(), TypeError,
     "SchemaEngine.respond_tool_call() missing 2 required positional arguments: "
     "'request_id' and 'result_json'", None),
    (lambda: E.fail_tool_call("a", "b", "c"), TypeError,
     "SchemaEngine.fail_tool_call() takes 2 positional arguments but 3 were given", None),
    (lambda: E.fail_tool_call("a", message=3), TypeError,
     "'int' object is not an instance of 'str'", "message"),
    (lambda: E.execute("{a}", None, None), TypeError,
     "SchemaEngine.execute() takes from 1 to 2 positional arguments but 3 were given", None),
    (lambda: E.execute(), TypeError,
     "SchemaEngine.execute() missing 1 required positional argument: 'query'", None),
    (lambda: E.execute(None), TypeError, "'None' is not an instance of 'str'", "query"),
    (lambda: E.execute("{a}", variables_json=1.5), TypeError,
     "'float' object is not an instance of 'str'", "variables_json"),
    (lambda: E.execute("{a}", "{}", query="x"), TypeError,
     "SchemaEngine.execute() got multiple values for argument 'query'", None),
    (lambda: E.execute("{a}", "\udfff"), UnicodeEncodeError, None, "variables_json"),
    (lambda: E.receive_tool_call(None), TypeError, None, "timeout_ms"),
    (lambda: E.receive_tool_call(-1), OverflowError, None, "timeout_ms"),
    (lambda: E.receive_tool_call(2**64), OverflowError, None, "timeout_ms"),
    (lambda: E.receive_tool_call(1.0), TypeError, None, "timeout_ms"),
    (lambda: E.receive_tool_call("5"), TypeError, None, "timeout_ms"),
    (lambda: E.receive_tool_call(1, 2), TypeError,
     "SchemaEngine.receive_tool_call() takes from 0 to 1 positional arguments but 2 were given", None),
    (lambda: E.receive_tool_call(timeout=1), TypeError,
     "SchemaEngine.receive_tool_call() got an unexpected keyword argument 'timeout'", None),
    (lambda: E.describe(1), TypeError, None, None),
    (lambda: E.tool_count(x=1), TypeError, None, None),
]


@pytest.mark.parametrize("call,kind,message,note", ARGUMENT_ERRORS)
def test_argument_errors(call, kind, message, note):
    with pytest.raises(BaseException) as raised:
        call()
    assert type(raised.value) is kind
    if message is not None:
        assert str(raised.value) == message
    notes = getattr(raised.value, "__notes__", [])
    assert notes == ([f"while processing '{note}'"] if note else [])


def test_missing_names_are_joined_like_python():
    # Three missing names need a method with three required parameters,
    # which the engine has not; the two-name form is covered above.
    with pytest.raises(TypeError, match=r"missing 2 required positional arguments: "
                                        r"'request_id' and 'message'$"):
        E.fail_tool_call()


def test_timeout_accepts_index_objects():
    class Index:
        def __index__(self):
            return 0
    assert E.receive_tool_call(Index()) is None
    assert E.receive_tool_call(timeout_ms=False) is None
