"""MCP: the tools of MCP servers served through the engine (`client`), and
the engine offered to MCP clients (`server`, the `serve` command), over the
JSON-RPC both share (`_jsonrpc`).

The names users import stay here as they always were.
"""
from .client import (ConfigError, FieldCollisionError, FieldInfo, HttpServerConfig, McpClientError,
                     McpError, McpHost, ServerConfig, ServerInfo, ServerStartError,
                     StdioServerConfig, ToolCallError, TransportError, load_config)

__all__ = ["ConfigError", "FieldCollisionError", "FieldInfo", "HttpServerConfig", "McpClientError",
           "McpError", "McpHost", "ServerConfig", "ServerInfo", "ServerStartError",
           "StdioServerConfig", "ToolCallError", "TransportError", "load_config"]
