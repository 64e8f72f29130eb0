"""The errors of the MCP client, one tree under `McpClientError`.

    McpClientError                  anything the client layer raises
    ├── ConfigError                 the config cannot be used: fix the file (also a ValueError)
    ├── FieldCollisionError         two tools would share one field: rename a server, or set
    │                               its "prefix" (also a ValueError)
    ├── ServerStartError            a server did not start: read its exit status and stderr
    │                               in the message, or start with skip_failed_servers=True
    │                               (also a RuntimeError)
    ├── McpError                    the server answered with a JSON-RPC error: `code`, `message`
    │                               and `data` say why; the request may be corrected and sent again
    ├── ToolCallError               the server ran the tool and reported a failure (`isError`)
    └── TransportError              the connection failed to carry a message: a later call
        │                           tries again (the text names the server, and the HTTP status)
        ├── ConnectionLost          the connection ended while a request waited
        ├── SessionExpired          the server forgot our session: the session initializes
        │                           again once and resends, so callers rarely see it
        ├── HttpStatusError         the server refused the POST with an HTTP status (`status`)
        ├── StreamBroken            an answer's event stream broke before its response; a
        │                           stateless request is sent again once
        └── SseError                an event stream broke the format's bounds (also a ValueError)

A tool call that fails inside an execute never raises: its field holds the
tool error. These reach a caller of `McpHost` at start (config, collisions,
start) and in what the host's own methods raise.
"""
from __future__ import annotations

from typing import Any


class McpClientError(Exception):
    """Anything the MCP client raises."""


class ConfigError(McpClientError, ValueError):
    """The config cannot be used; the message is one line that names the file
    (when there is one), the server and the key."""


class FieldCollisionError(McpClientError, ValueError):
    """Two tools would be served under one field name; the message names both."""


class ServerStartError(McpClientError, RuntimeError):
    """A server could not be started: the message names it and says why (its
    exit status and last stderr lines, where there are some)."""


class McpError(McpClientError):
    """The server answered a request with a JSON-RPC error."""

    def __init__(self, server: str, method: str, code: int, message: str,
                 data: Any = None) -> None:
        self.server = server
        self.method = method
        self.code = code
        self.message = message
        self.data = data
        super().__init__(f"MCP server {server!r} refused {method}: {message} (code {code})")


class ToolCallError(McpClientError):
    """The server ran the tool and reported a failure (`isError`)."""


class TransportError(McpClientError):
    """The transport failed to carry a message; the text names the server (and
    the HTTP status where there is one)."""


class ConnectionLost(TransportError):
    """The connection ended while a request waited for its response, or
    before the request could be sent."""


class SessionExpired(TransportError):
    """The server no longer knows our session (HTTP 404, or 400 for a known
    session id): the session initializes again once and resends."""


class HttpStatusError(TransportError):
    """The server answered a POST with an HTTP status that is not success
    and without a JSON-RPC response to it."""

    def __init__(self, message: str, status: int = 0) -> None:
        super().__init__(message)
        self.status = status


class StreamBroken(TransportError):
    """An answer's event stream broke before its response arrived."""


class SseError(TransportError, ValueError):
    """An event stream broke the format's bounds."""
