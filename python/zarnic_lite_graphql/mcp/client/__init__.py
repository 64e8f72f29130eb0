"""The MCP client: the servers of a config file, reached over stdio or
Streamable HTTP, their tools served by the engine through `McpHost`.

    config (_config) -> transports (_stdio, _http with _sse) -> _session
      -> one server's link (_server_link) -> McpHost (_host, _execute_scopes)

Errors form one tree under `McpClientError` (`_errors`).
"""
from ._config import HttpServerConfig, ServerConfig, StdioServerConfig, load_config
from ._errors import (ConfigError, ConnectionLost, FieldCollisionError, McpClientError, McpError,
                      ServerStartError, SessionExpired, SseError, ToolCallError, TransportError)
from ._host import (DEFAULT_CALL_TIMEOUT_S, DEFAULT_START_TIMEOUT_S, CallObserver, FieldInfo, McpHost,
                    ServedTool, ServerInfo)

__all__ = ["DEFAULT_CALL_TIMEOUT_S", "DEFAULT_START_TIMEOUT_S", "CallObserver", "ConfigError", "ConnectionLost",
           "FieldCollisionError", "FieldInfo", "HttpServerConfig", "McpClientError", "McpError",
           "McpHost", "ServedTool", "ServerConfig", "ServerInfo", "ServerStartError", "SessionExpired", "SseError",
           "StdioServerConfig", "ToolCallError", "TransportError", "load_config"]
