"""A small MCP server on stdio whose behaviour the tests choose, for what the
reference servers cannot be made to do: die on cue, write garbage, refuse
versions, page their listings, ask the client things, record what arrives.

    python scripted_server.py [--version V] [--garbage] [--twice] [--silent] [--exit CODE]
        [--stay] [--ignore-term] [--pages N] [--record FILE] [--pid-file FILE] [--once FILE]
"""
import argparse
import json
import os
import signal
import sys
import threading
import time

options = argparse.ArgumentParser()
options.add_argument("--version", default=None, help="answer initialize with this version")
options.add_argument("--garbage", action="store_true", help="write a non-JSON line before each answer")
options.add_argument("--twice", action="store_true", help="send every answer twice")
options.add_argument("--silent", action="store_true", help="never answer initialize")
options.add_argument("--exit", type=int, default=None, help="write to stderr and exit with this code")
options.add_argument("--stay", action="store_true", help="keep running when stdin ends")
options.add_argument("--ignore-term", action="store_true", help="ignore SIGTERM")
options.add_argument("--pages", type=int, default=1, help="list the tools over this many pages")
options.add_argument("--record", default=None, help="append every message received to this file")
options.add_argument("--pid-file", default=None)
options.add_argument("--once", default=None,
                     help="start only if this file does not exist (it is made then)")
args = options.parse_args()

if args.pid_file:
    with open(args.pid_file, "w") as file:
        file.write(str(os.getpid()))
if args.once:
    if os.path.exists(args.once):
        print("started once already", file=sys.stderr, flush=True)
        sys.exit(5)
    open(args.once, "w").close()
if args.ignore_term:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
print("scripted server starting", file=sys.stderr, flush=True)
if args.exit is not None:
    print("cannot open the database", file=sys.stderr, flush=True)
    sys.exit(args.exit)

out_lock = threading.Lock()
state_lock = threading.Lock()
appended = []
sleeping = [0, 0]  # now, most at once
appending = [0]
overlaps = [0]
waiting = {}  # id of our request -> (event, [answer])
next_id = [1000]


def send(message):
    with out_lock:
        if args.garbage:
            sys.stdout.write("this line is not JSON\n")
        sys.stdout.write(json.dumps(message) + "\n")
        if args.twice and "id" in message and "method" not in message:
            sys.stdout.write(json.dumps(message) + "\n")
        sys.stdout.flush()


def text(value):
    return {"content": [{"type": "text", "text": value}]}


TOOLS = [
    {"name": "echo", "description": "Echoes", "annotations": {"readOnlyHint": True},
     "inputSchema": {"type": "object", "properties": {"message": {"type": "string"}}}},
    {"name": "slow", "title": "Sleeps, then answers", "annotations": {"readOnlyHint": True}},
    {"name": "append", "description": "Appends a value (unannotated: it writes)"},
    {"name": "fail", "description": "Reports a failure", "annotations": {"readOnlyHint": True}},
    {"name": "rpc-error", "description": "Answers with a JSON-RPC error",
     "annotations": {"readOnlyHint": True}},
    {"name": "die", "description": "Exits mid-call"},
    {"name": "ask", "description": "Pings the client and asks for its roots (then, given "
     "\"log\", logs a line and reports progress, and given \"elicit\", asks for a form with "
     "that message)",
     "annotations": {"readOnlyHint": True}},
    {"name": "add-tool", "description": "Adds a tool and says so"},
    {"name": "mixed", "description": "Answers text and an image",
     "annotations": {"readOnlyHint": True}},
]


def ask(method, params=None):
    with state_lock:
        next_id[0] += 1
        request_id = next_id[0]
        entry = waiting[request_id] = (threading.Event(), [])
    send({"jsonrpc": "2.0", "id": request_id, "method": method,
          **({"params": params} if params is not None else {})})
    if not entry[0].wait(10):
        return "no answer"
    return entry[1][0]


def call(name, arguments, meta):
    if name == "echo":
        return text(arguments.get("message", ""))
    if name == "slow":
        with state_lock:
            sleeping[0] += 1
            sleeping[1] = max(sleeping)
        time.sleep(arguments.get("seconds", 1))
        with state_lock:
            sleeping[0] -= 1
            return {"content": [], "structuredContent": {"slept": arguments.get("seconds", 1),
                                                         "together": sleeping[1]}}
    if name == "append":
        with state_lock:
            appending[0] += 1
            if appending[0] > 1:
                overlaps[0] += 1
        time.sleep(0.005)
        with state_lock:
            appended.append(arguments["value"])
            appending[0] -= 1
            return {"content": [], "structuredContent": {"values": list(appended),
                                                         "overlaps": overlaps[0]}}
    if name == "fail":
        return {"content": [{"type": "text", "text": "the disk is full"}], "isError": True}
    if name == "rpc-error":
        raise LookupError("no such record")
    if name == "die":
        print("dying mid-call", file=sys.stderr, flush=True)
        os._exit(7)
    if name == "ask":
        asked = {"ping": ask("ping"), "roots": ask("roots/list")}
        if arguments.get("log"):
            send({"jsonrpc": "2.0", "method": "notifications/message",
                  "params": {"level": "info", "data": "the roots came"}})
            if "progressToken" in meta:
                send({"jsonrpc": "2.0", "method": "notifications/progress",
                      "params": {"progressToken": meta["progressToken"], "progress": 1,
                                 "message": "the roots came"}})
        if "elicit" in arguments:
            asked["form"] = ask("elicitation/create", {
                "mode": "form", "message": arguments["elicit"],
                "requestedSchema": {"type": "object", "properties": {"name": {"type": "string"}}}})
        return {"content": [], "structuredContent": asked}
    if name == "add-tool":
        with state_lock:
            TOOLS.append({"name": arguments["name"], "description": "added",
                          "annotations": {"readOnlyHint": True}})
        send({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"})
        return text("added")
    if name == "mixed":
        return {"content": [{"type": "text", "text": "a picture"},
                            {"type": "image", "data": "iVBORw0KGgo=", "mimeType": "image/png"}]}
    if any(tool["name"] == name for tool in TOOLS):
        return text(f"{name} called")
    raise KeyError(name)


def handle(message):
    request_id, method = message.get("id"), message.get("method")
    params = message.get("params") or {}
    try:
        if method == "initialize":
            if args.silent:
                return
            result = {"protocolVersion": args.version or params["protocolVersion"],
                      "capabilities": {"tools": {"listChanged": True}},
                      "serverInfo": {"name": "scripted", "version": "1.0"}}
        elif method == "tools/list":
            page = int(params.get("cursor", "0"))
            with state_lock:
                size = -(-len(TOOLS) // args.pages)
                result = {"tools": TOOLS[page * size:(page + 1) * size]}
            if page + 1 < args.pages:
                result["nextCursor"] = str(page + 1)
        elif method == "tools/call":
            result = call(params["name"], params.get("arguments") or {}, params.get("_meta") or {})
        elif method == "ping":
            result = {}
        else:
            send({"jsonrpc": "2.0", "id": request_id,
                  "error": {"code": -32601, "message": "Method not found"}})
            return
    except LookupError as error:
        send({"jsonrpc": "2.0", "id": request_id,
              "error": {"code": -32000, "message": f"lookup failed: {error}"}})
        return
    send({"jsonrpc": "2.0", "id": request_id, "result": result})


record = open(args.record, "a", buffering=1) if args.record else None
for line in sys.stdin:
    message = json.loads(line)
    if record:
        record.write(json.dumps(message) + "\n")
    if "method" not in message:
        entry = waiting.pop(message.get("id"), None)
        if entry:
            entry[1].append(message.get("result", message.get("error")))
            entry[0].set()
        continue
    if "id" in message:
        threading.Thread(target=handle, args=(message,), daemon=True).start()
if args.stay:
    while True:
        time.sleep(1)
