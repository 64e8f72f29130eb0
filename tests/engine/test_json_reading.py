"""JSON reading rules, seen through the catalogue constructor (every text is
read whole) and through tool answers' round trip in `search`."""
import pytest

from _graphql import SchemaEngine
from conftest import TESTDATA

PARSING = TESTDATA / "json-test-suite" / "test_parsing"
WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) \
    + "\u2028\u2029\u202f\u205f\u3000"


def conformance_cases(prefix):
    if not PARSING.is_dir():
        return [pytest.param(None, marks=pytest.mark.skip(reason="conformance data not present"))]
    cases = []
    for path in sorted(PARSING.glob(prefix + "*.json")):
        try:
            text = path.read_bytes().decode("utf-8")
        except UnicodeDecodeError:
            continue  # a Python str cannot carry it
        cases.append(pytest.param(text, id=path.name))
    return cases


@pytest.mark.parametrize("text", conformance_cases("y_"))
def test_accepted(text):
    SchemaEngine.build(text)


@pytest.mark.parametrize("text", conformance_cases("n_"))
def test_refused(text):
    if not text.strip(WHITE_SPACE):
        pytest.skip("a blank catalogue is an empty one, not JSON")
    with pytest.raises(ValueError, match="^invalid catalogue JSON: .* at line [0-9]+ column [0-9]+$"):
        SchemaEngine.build(text)


@pytest.mark.parametrize("text", conformance_cases("i_"))
def test_implementation_defined_never_crash(text):
    try:
        SchemaEngine.build(text)
    except ValueError as error:
        assert str(error).startswith("invalid catalogue JSON: ")


# Reading errors with their positions: line = 1 + line feeds before the error
# byte; column = bytes of that line up to and including it (at the end of the
# input: the bytes on the last line).
READING_ERRORS = [
    ("x", "expected value at line 1 column 1"),
    ("\ufeff{}", "expected value at line 1 column 1"),
    ("{", "EOF while parsing an object at line 1 column 1"),
    ("[", "EOF while parsing a list at line 1 column 1"),
    ('"abc', "EOF while parsing a string at line 1 column 4"),
    ("-", "EOF while parsing a value at line 1 column 1"),
    ("[1,", "EOF while parsing a value at line 1 column 3"),
    ("[] x", "trailing characters at line 1 column 4"),
    ("[1,]", "trailing comma at line 1 column 4"),
    ('{"a":1,}', "trailing comma at line 1 column 8"),
    ('{"a" 1}', "expected `:` at line 1 column 6"),
    ("[1 2]", "expected `,` or `]` at line 1 column 4"),
    ('{"a":1 "b":2}', "expected `,` or `}` at line 1 column 8"),
    ("tru", "EOF while parsing a value at line 1 column 3"),
    ("trux", "expected ident at line 1 column 4"),
    ("nul", "EOF while parsing a value at line 1 column 3"),
    ('"\\q"', "invalid escape at line 1 column 3"),
    ("01", "invalid number at line 1 column 2"),
    ("1.", "EOF while parsing a value at line 1 column 2"),
    ("1.x", "invalid number at line 1 column 3"),
    ("1e", "EOF while parsing a value at line 1 column 2"),
    ("1e400", "number out of range at line 1 column 5"),
    ("-1e400", "number out of range at line 1 column 6"),
    ('"a\tb"', "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"),
    ('"a\nb"', "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"),
    ("{1:2}", "key must be a string at line 1 column 2"),
    ('"\\ud800"', "unexpected end of hex escape at line 1 column 8"),
    ('"\\ud800\\u0041"', "lone leading surrogate in hex escape at line 1 column 13"),
    ('"\\ud800x"', "unexpected end of hex escape at line 1 column 8"),
    ('"\\u12x4"', "invalid escape at line 1 column 6"),
    ("[" * 128, "recursion limit exceeded at line 1 column 128"),
    ("[\n[\n  x", "expected value at line 3 column 3"),
]


@pytest.mark.parametrize("text,error", READING_ERRORS)
def test_reading_errors(text, error):
    with pytest.raises(ValueError) as raised:
        SchemaEngine.build(text)
    assert str(raised.value) == "invalid catalogue JSON: " + error


def test_nesting_limit_is_127_levels():
    SchemaEngine.build("[" * 127 + "]" * 127)
    SchemaEngine.build('{"a":' * 127 + "1" + "}" * 127)
