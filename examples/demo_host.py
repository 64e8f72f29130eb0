"""A demo host: builds an engine from a sample catalogue, serves its tool
calls from a Python thread, and prints the response documents.

Run it with `tools/dev demo`.
"""
import datetime
import json
import pathlib
import threading

import _graphql

CATALOGUE = (pathlib.Path(__file__).with_name("sample_catalogue.json")).read_text()

NOTES = {"shopping": "eggs, flour", "ideas": "a faster GraphQL engine"}


def list_notes():
    return sorted(NOTES)


def read_note(title):
    if title not in NOTES:
        raise KeyError(f"no note titled {title!r}")
    return {"title": title, "text": NOTES[title]}


def write_note(title, text):
    NOTES[title] = text
    return {"title": title, "written": True}


def add(numbers):
    return sum(numbers)


def divide(a, b):
    return a / b


def now():
    return datetime.datetime.now(datetime.UTC).isoformat(timespec="seconds")


TOOLS = {("notes", "list_notes"): list_notes, ("notes", "read_note"): read_note,
         ("notes", "write_note"): write_note, ("math", "add"): add,
         ("math", "divide"): divide, ("clock", "now"): now}


def serve(engine, stop):
    """The host loop: take a request, run the tool, answer by id."""
    while not stop.is_set():
        text = engine.receive_tool_call(timeout_ms=50)
        if text is None:
            continue
        request = json.loads(text)
        tool = TOOLS[(request["server"], request["tool"])]
        try:
            result = tool(**request["arguments"])
        except Exception as error:  # the tool failed: the field gets a tool error
            engine.fail_tool_call(request["request_id"], f"{type(error).__name__}: {error}")
        else:
            engine.respond_tool_call(request["request_id"], json.dumps(result))


def show(engine, title, query, variables=None):
    print(f"# {title}")
    print(query.strip())
    if variables is not None:
        print(f"variables: {variables}")
    print("->", engine.execute(query, variables))
    print()


def main():
    print(_graphql.graphql_stub())
    engine = _graphql.SchemaEngine.build(CATALOGUE)
    print(engine.describe(), "-", engine.tool_count(), "tools")
    print()

    show(engine, "reserved fields", "{ __typename servers }")
    show(engine, "a tool field before the bridge is attached", "{ clock_now }")

    engine.attach_call_bridge()
    stop = threading.Event()
    host = threading.Thread(target=serve, args=(engine, stop), name="tool-host")
    host.start()
    try:
        show(engine, "concurrent tool fields with aliases",
             '{ titles: notes_list_notes  sum: math_add(numbers: [1, 2, 3.5])  time: clock_now }')
        show(engine, "variables", "query Read($t: String) { notes_read_note(title: $t) }",
             '{"t": "ideas"}')
        show(engine, "a failing tool", "{ math_divide(a: 1, b: 0) notes_read_note(title: \"nope\") }")
        show(engine, "a mutating tool (operation \"mutation\" on the bridge)",
             'mutation { notes_write_note(title: "todo", text: "ship it") }')
        show(engine, "an error document", "{ notes_delete_everything }")
    finally:
        stop.set()
        host.join()
        engine.detach_call_bridge()


if __name__ == "__main__":
    main()
