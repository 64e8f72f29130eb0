"""Type stubs for the _graphql extension module."""
from typing import final

__all__ = ["SchemaEngine", "graphql_stub"]

def graphql_stub() -> str: ...

@final
class SchemaEngine:
    """Minimal GraphQL schema engine exposed to Python."""

    def __new__(cls, catalogue_json: str | None = None) -> SchemaEngine: ...
    @classmethod
    def build(cls, catalogue_json: str) -> SchemaEngine: ...
    @classmethod
    def from_tool_metadata(cls, catalogue_json: str) -> SchemaEngine: ...
    def describe(self) -> str: ...
    def tool_count(self) -> int: ...
    def attach_call_bridge(self) -> None: ...
    def detach_call_bridge(self) -> None:
        """Switches the bridge off and fails every waiting call with
        "CallBridge is detached"; calls that register afterwards end the same
        way at once, so no execute is left waiting for a host that stopped."""
    def receive_tool_call(self, timeout_ms: int = 100) -> str | None:
        """The oldest queued request as JSON text, or None after `timeout_ms`.

        Receivers are served one at a time: a receive holds the bridge's
        receiver lock for its whole wait, so that each request goes to exactly
        one receiver in queue order, and its time-out counts from when it
        holds that lock, not from the call.

        Every request taken must be answered, with `respond_tool_call` or
        `fail_tool_call`: the engine never times a call out. An answer these
        refuse (a text with a lone surrogate raises UnicodeEncodeError before
        anything happens) answers nothing, and the call waits until it is
        answered or the bridge is detached.

        On the main thread, signal handlers run while the receive waits; if
        one raises (KeyboardInterrupt on Ctrl-C), the receive raises that
        exception and the request it had not yet taken stays queued.
        """
    def respond_tool_call(self, request_id: str, result_json: str) -> bool: ...
    def fail_tool_call(self, request_id: str, message: str) -> bool: ...
    def execute(self, query: str, variables_json: str | None = None) -> str:
        """Runs one operation and returns its response document as JSON text.

        Query, variables and tool problems come back inside the document,
        never as exceptions. The only exceptions besides argument errors are
        those that the program's own signal handlers raise: on the main
        thread, handlers run while execute waits for tool calls, and one that
        raises (KeyboardInterrupt on Ctrl-C) ends execute with that exception.
        The interrupted execution's calls are abandoned: requests still queued
        are withdrawn, and answers to those already received return False.
        """
