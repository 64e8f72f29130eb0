"""`serve`: the engine offered to MCP clients as one `graphql` tool.

    _protocol (McpServer: the MCP protocol, no wire) <- _stdio (lines on stdin and stdout)
                                                     <- _http (Streamable HTTP; needs the
                                                        serve-http extra, imported on use)
    _forwarding (Forwarder: the servers' own tools, resources, prompts,
                 completions, logs, progress and requests of the client, passed
                 through beside the graphql tool; one for all sessions)

Errors form one tree under `McpServeError` (`_errors`).
"""
from ._errors import McpServeError, RequestError, ToolInputError
from ._protocol import McpServer, ServedHost
from ._stdio import serve_stdio

__all__ = ["McpServeError", "McpServer", "RequestError", "ServedHost", "ToolInputError", "serve_stdio"]
