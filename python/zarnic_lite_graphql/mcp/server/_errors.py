"""The errors of `serve`'s MCP server, one tree under `McpServeError`.

    McpServeError          anything the server layer raises
    ├── RequestError       ends one request with a JSON-RPC error (`code`, `message`,
    │                      `data`) instead of a result; the server answers it and
    │                      serves on, so it never reaches whoever runs the server
    └── ToolInputError     the arguments of one of serve's own tools do not fit it:
                           answered as that tool's error (`isError`), so that the
                           model that called it reads why and calls again

Faults of the servers behind the gateway are the client's errors
(`mcp.client`); what the server cannot serve at all (a port in use, say)
stops `serve` with one line on stderr.
"""
from __future__ import annotations


class McpServeError(Exception):
    """Anything the MCP server of `serve` raises."""


class RequestError(McpServeError):
    """Ends a request with a JSON-RPC error instead of a result."""

    def __init__(self, code: int, message: str, data: object = None) -> None:
        super().__init__(message)
        self.code = code
        self.message = message
        self.data = data


class ToolInputError(McpServeError):
    """The arguments of `graphql` or `graphql_schema` do not fit the tool."""
