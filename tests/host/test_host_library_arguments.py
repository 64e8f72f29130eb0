"""Tool arguments checked against their handler's type hints and converted to
them, served by `Host` and `AsyncHost`, to sync and async tools alike."""
import asyncio
import datetime
import enum
import functools
import json
from dataclasses import dataclass
from typing import Annotated, Any, Literal, TypedDict

import pytest
from pydantic import Field

from zarnic_lite_graphql import AsyncHost, Host, ToolRequest, ToolSet

WAIT = 10  # seconds; only reached when something hangs


@dataclass
class Point:
    x: float
    y: float = 0.0


class Color(enum.Enum):
    RED = "red"
    BLUE = "blue"


class Window(TypedDict):
    start: datetime.date
    days: int


def point(p: Point) -> str:
    return repr(p)


def color(c: Color = Color.RED) -> str:
    return repr(c)


def when(at: datetime.datetime) -> str:
    return f"{type(at).__name__} {at.isoformat()}"


def window(w: Window) -> str:
    return repr(w)


def mode(m: Literal["fast", "slow"]) -> str:
    return m


def count(n: Annotated[int, Field(ge=0, description="How many")] = 1) -> str:
    return repr(n)


def plain(a: int, b: str = "", c: list[float] | None = None) -> str:
    return repr((a, b, c))


def tags(name: str, **more: int) -> str:
    return repr((name, more))


def raw(request: ToolRequest) -> Any:
    return request["arguments"]  # unchecked: the whole request as it came


async def raw_async(request: ToolRequest) -> Any:
    return request["arguments"]


HANDLERS = [point, color, when, window, mode, count, plain, tags]


def async_twin(handler):
    """The same tool as `async def`; its signature is the handler's."""
    @functools.wraps(handler)
    async def twin(**arguments):
        await asyncio.sleep(0)
        return handler(**arguments)
    return twin


def make_tools():
    tools = ToolSet()
    for handler in HANDLERS:
        tools.add_tool(handler, "s")
        tools.add_tool(async_twin(handler), "a")
    tools.add_tool(raw, "s", pass_request=True)
    tools.add_tool(raw_async, "a", "raw", pass_request=True)
    return tools


@pytest.fixture(scope="module", params=["Host", "AsyncHost"])
def execute(request):
    """Runs a query on a host of the kind the parameter names and returns
    the one field's value."""
    if request.param == "Host":
        with Host(make_tools(), timeout=WAIT) as host:
            yield lambda query: only_value(host.execute(query))
        return
    with asyncio.Runner() as runner:
        host = AsyncHost(make_tools(), timeout=WAIT)
        runner.run(host.start())
        try:
            yield lambda query: only_value(runner.run(asyncio.wait_for(host.execute(query), WAIT)))
        finally:
            runner.run(asyncio.wait_for(host.aclose(), WAIT))


def only_value(text):
    document = json.loads(text)
    assert document["errors"] == [], document
    (value,) = document["data"].values()
    return value


def invalid(tool, *faults):
    return {"isError": True, "json": None,
            "text": f"TypeError: invalid arguments for tool {{kind}}.{tool}: {'; '.join(faults)}"}


CASES = [
    # Converted to the hinted types.
    ('point(p: {x: 1, y: "2.5"})', "Point(x=1.0, y=2.5)"),
    ("point(p: {x: -3})", "Point(x=-3.0, y=0.0)"),
    ('color(c: "blue")', "<Color.BLUE: 'blue'>"),
    ("color", "<Color.RED: 'red'>"),
    ('when(at: "2025-01-02T03:04:05+01:00")', "datetime 2025-01-02T03:04:05+01:00"),
    ('window(w: {start: "2025-01-02", days: "3"})', "{'start': datetime.date(2025, 1, 2), 'days': 3}"),
    ('mode(m: "slow")', "slow"),
    ("count", "1"),
    ("count(n: 5)", "5"),
    ('plain(a: "7", c: [1, 2.5])', "(7, '', [1.0, 2.5])"),
    ("plain(a: 7.0, c: null)", "(7, '', None)"),
    ('tags(name: "n", size: "2")', "('n', {'size': 2})"),
    ('raw(a: "notint", z: [1])', {"a": "notint", "z": [1]}),
    # Refused, naming each argument at fault and what it should be.
    ('point(p: {x: "q"})', invalid(
        "point", "p.x: Input should be a valid number, unable to parse string as a number (got 'q')")),
    ("point", invalid("point", "p: a required argument is missing")),
    ("point(p: {x: 1}, q: 2)", invalid("point", "q: the tool has no such parameter")),
    ('color(c: "green")', invalid("color", "c: Input should be 'red' or 'blue' (got 'green')")),
    ('when(at: "soon")', invalid(
        "when", "at: Input should be a valid datetime or date, input is too short (got 'soon')")),
    ('window(w: {start: "2025-01-02", end: 1})', invalid(
        "window", "w.days: a required field is missing", "w.end: no such field")),
    ('mode(m: "medium")', invalid("mode", "m: Input should be 'fast' or 'slow' (got 'medium')")),
    ("count(n: -1)", invalid("count", "n: Input should be greater than or equal to 0 (got -1)")),
    ("plain(a: 1.5, b: 5)", invalid(
        "plain", "a: Input should be a valid integer, got a number with a fractional part (got 1.5)",
        "b: Input should be a valid string (got 5)")),
    ('plain(a: 1, c: [1, "x"])', invalid(
        "plain", "c.1: Input should be a valid number, unable to parse string as a number (got 'x')")),
    ('tags(name: "n", size: "big")', invalid(
        "tags", "size: Input should be a valid integer, unable to parse string as an integer (got 'big')")),
]


@pytest.mark.parametrize("kind", ["s", "a"])
@pytest.mark.parametrize("call, expected", CASES)
def test_arguments_follow_the_type_hints(execute, kind, call, expected):
    got = execute(f"{{ {kind}_{call} }}")
    if isinstance(expected, dict) and "isError" in expected:
        expected = dict(expected, text=expected["text"].replace("{kind}", kind))
    assert got == expected


def test_a_long_list_of_faults_is_cut_short(execute):
    # One fault per item: the message names the first few and counts the rest.
    got = execute('{ s_plain(a: 1, c: [%s]) }' % ", ".join(['"x"'] * 20))
    assert got["text"].count("unable to parse string as a number") == 5
    assert got["text"].endswith("and 15 more")
