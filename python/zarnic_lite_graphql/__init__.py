"""Serve a `_graphql` engine's tool calls from Python functions, on threads
or on an asyncio event loop.

    from zarnic_lite_graphql import Host, ToolSet

    tools = ToolSet()

    @tools.tool("math", description="Add numbers")
    def add(numbers: list[float]) -> float:
        return sum(numbers)

    with Host(tools) as host:
        print(host.execute("{ math_add(numbers: [1, 2.5]) }"))

Tool failures are logged to the logger named after this package; it prints
nothing unless the program configures logging.
"""
import logging

from ._async_host import AsyncHost
from ._host import Host
from ._stats import CallCounts, HostStats
from ._tools import Tool, ToolRequest, ToolSet, UnhandledToolsError, field_name
from .mcp import FieldInfo, McpHost, ServerInfo

__all__ = ["AsyncHost", "CallCounts", "FieldInfo", "Host", "HostStats", "McpHost", "ServerInfo",
           "Tool", "ToolRequest", "ToolSet", "UnhandledToolsError", "field_name"]

logging.getLogger(__name__).addHandler(logging.NullHandler())
