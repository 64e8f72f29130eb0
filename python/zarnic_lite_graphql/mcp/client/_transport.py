"""What a session needs from a connection to one MCP server.

A transport moves whole JSON-RPC messages and nothing else: it knows how to
frame them (a line on a pipe, an HTTP request), not what they mean. Matching
responses to requests, pings, time limits and cancellation belong to the
session, so a new transport adds only framing and its own way to end.
"""
from __future__ import annotations

from typing import Callable, Protocol

from .._jsonrpc import Message


class Transport(Protocol):
    server: str
    """The server's name in the config, for logs and errors."""

    answers_every_request: bool
    """Whether every request gets an answer of the transport's own even from
    a server that ignores it (HTTP: a status), so that silence never means
    a server of an older era (stdio: a line may go unanswered)."""

    async def open(self, on_message: Callable[[Message], None],
                   on_lost: Callable[[BaseException | None], None]) -> None:
        """Starts the connection (stdio: spawns the process).

        Messages the server sends arrive through `on_message` on the event
        loop, in order; `on_lost` is called once when the connection is gone
        for good (process died, stream broke), with the cause if one is known.
        """
        ...

    async def send(self, message: Message) -> None:
        """Carries one message.

        stdio writes a line. HTTP makes one POST and feeds the response (JSON,
        or an SSE stream that may carry server requests and notifications
        first) to `on_message` before returning. Failures raise
        `TransportError` naming the server and the HTTP status.
        """
        ...

    async def close(self) -> None:
        """Ends the connection within a stated bound (stdio: close stdin,
        wait, SIGTERM, wait, SIGKILL, reap; HTTP: DELETE the session, close
        the pool). Idempotent."""
        ...
