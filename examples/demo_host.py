"""A demo host: binds Python functions to the tools of a sample catalogue,
serves them on threads with the host library, and prints the response
documents.

Run it with `tools/dev demo`.
"""
import datetime
import pathlib
import time

import _graphql
from zarnic_lite_graphql import Host, ToolSet

CATALOGUE = (pathlib.Path(__file__).with_name("sample_catalogue.json")).read_text()

NOTES = {"shopping": "eggs, flour", "ideas": "a faster GraphQL engine"}

# The catalogue describes the tools; the set binds a handler to each.
tools = ToolSet.from_catalogue(CATALOGUE)


@tools.tool("notes")
def list_notes() -> list[str]:
    return sorted(NOTES)


@tools.tool("notes")
def read_note(title: str) -> dict[str, str]:
    if title not in NOTES:
        raise KeyError(f"no note titled {title!r}")
    return {"title": title, "text": NOTES[title]}


@tools.tool("notes")
def write_note(title: str, text: str) -> dict[str, object]:
    NOTES[title] = text
    return {"title": title, "written": True}


@tools.tool("math")
def add(numbers: list[float]) -> float:
    return sum(numbers)


@tools.tool("math", timeout=0.2)
def divide(a: float, b: float) -> float:
    if a == b == 0:
        time.sleep(1)  # thinks too long: the host fails the call at its limit
    return a / b


@tools.tool("clock")
def now() -> str:
    return datetime.datetime.now(datetime.UTC).isoformat(timespec="seconds")


def show(host: Host, title: str, query: str, variables: dict[str, object] | None = None) -> None:
    print(f"# {title}")
    print(query.strip())
    if variables is not None:
        print(f"variables: {variables}")
    print("->", host.execute(query, variables))
    print()


def main() -> None:
    print(_graphql.graphql_stub())
    with Host(tools) as host:
        print(host.engine.describe(), "-", host.engine.tool_count(), "tools")
        print()
        show(host, "reserved fields", "{ __typename servers }")
        show(host, "concurrent tool fields with aliases",
             "{ titles: notes_list_notes  sum: math_add(numbers: [1, 2, 3.5])  time: clock_now }")
        show(host, "variables", "query Read($t: String) { notes_read_note(title: $t) }", {"t": "ideas"})
        show(host, "failing tools", '{ math_divide(a: 1, b: 0) notes_read_note(title: "nope") }')
        show(host, "a tool past its time limit", "{ math_divide(a: 0, b: 0) }")
        show(host, 'a mutating tool (operation "mutation" on the bridge)',
             'mutation { notes_write_note(title: "todo", text: "ship it") }')
        show(host, "an error document", "{ notes_delete_everything }")
        total = host.stats().total
        print(f"calls: {total.answered} answered, {total.failed} failed, {total.timed_out} timed out")


if __name__ == "__main__":
    main()
