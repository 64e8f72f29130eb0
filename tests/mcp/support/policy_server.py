"""A small MCP server on stdio with the tools its command line names, for
the gateway's policy tests: each answers with what it was called with.

    python policy_server.py NAME TOOL[:ro] ...

A tool marked ":ro" is read-only. Every tool takes an optional "sleep"
(seconds) before it answers, and "fail" to answer with a tool error.
"""
import json
import sys
import threading
import time

name, *specs = sys.argv[1:]
tools = []
for spec in specs:
    tool, _, flag = spec.partition(":")
    tools.append({"name": tool, "description": f"{name} {tool}",
                  "inputSchema": {"type": "object"},
                  "annotations": {"readOnlyHint": flag == "ro"}})
lock = threading.Lock()


def send(message):
    with lock:
        sys.stdout.write(json.dumps({"jsonrpc": "2.0", **message}) + "\n")
        sys.stdout.flush()


def call(request_id, params):
    arguments = params.get("arguments") or {}
    if arguments.get("sleep"):
        time.sleep(float(arguments["sleep"]))
    value = {"server": name, "tool": params["name"], "arguments": arguments}
    send({"id": request_id, "result": {"content": [{"type": "text", "text": json.dumps(value)}],
                                       "structuredContent": value,
                                       "isError": bool(arguments.get("fail"))}})


for line in sys.stdin:
    message = json.loads(line)
    method, request_id = message.get("method"), message.get("id")
    if request_id is None:
        continue
    if method == "initialize":
        send({"id": request_id, "result": {
            "protocolVersion": message["params"]["protocolVersion"],
            "capabilities": {"tools": {}}, "serverInfo": {"name": name, "version": "1"}}})
    elif method == "tools/list":
        send({"id": request_id, "result": {"tools": tools}})
    elif method == "tools/call":
        threading.Thread(target=call, args=(request_id, message["params"]), daemon=True).start()
    elif method == "ping":
        send({"id": request_id, "result": {}})
    else:
        send({"id": request_id, "error": {"code": -32601, "message": f"no {method}"}})
