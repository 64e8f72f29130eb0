"""One gateway config's policies and what each client may use under them:
the table that the policy's own tests and the gateway's tests (tools/list,
a direct call, a graphql field, { search }) all read. A row is
(client, server, tool, read_only, allowed)."""
from zarnic_lite_graphql.mcp.server.auth import Principal

POLICIES = {
    "readers": {"scopes": ["mcp:read"], "mutations": False},
    "writers": {"scopes": ["mcp:write"], "mutations": True,
                "tools": {"allow": ["*"], "deny": ["admin.*"]}},
    "ci": {"clients": ["ci-*"], "servers": ["notes"], "mutations": True,
           "tools": {"allow": ["notes.*"], "deny": ["notes.delete_*"]}},
    "ops": {"clients": ["ops"], "servers": {"allow": ["*"], "deny": ["notes"]},
            "mutations": True, "metrics": True},
}

CLIENTS = {
    "reader": Principal("reader", subject="reader", scopes=frozenset({"mcp:read"})),
    "writer": Principal("writer", scopes=frozenset({"mcp:read", "mcp:write"})),
    "ci-bot": Principal("ci-bot", kind="static"),
    "ops": Principal("ops", kind="static"),
    "nobody": Principal("nobody", scopes=frozenset({"other"})),
}

# The servers behind: notes (read, write, delete_all), admin (stats, reset).
TOOLS = [("notes", "read", True), ("notes", "write", False), ("notes", "delete_all", False),
         ("admin", "stats", True), ("admin", "reset", False)]

ALLOWED = {
    "reader": {"notes.read", "admin.stats"},
    "writer": {"notes.read", "notes.write", "notes.delete_all", "admin.stats"},
    "ci-bot": {"notes.read", "notes.write"},
    "ops": {"admin.stats", "admin.reset"},
    "nobody": set(),
}

ROWS = [(client, server, tool, read_only, f"{server}.{tool}" in ALLOWED[client])
        for client in CLIENTS for server, tool, read_only in TOOLS]
