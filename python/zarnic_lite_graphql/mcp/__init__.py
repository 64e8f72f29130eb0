"""Serving the tools of MCP servers through the engine."""
from ._config import ConfigError, ServerConfig, StdioServerConfig, load_config
from ._http_config import HttpServerConfig
from ._host import FieldCollisionError, FieldInfo, McpHost, ServerInfo
from ._server import ServerStartError, ToolCallError
from ._session import McpError

__all__ = ["ConfigError", "FieldCollisionError", "FieldInfo", "HttpServerConfig", "McpError", "McpHost",
           "ServerConfig", "ServerInfo", "ServerStartError", "StdioServerConfig", "ToolCallError",
           "load_config"]
