"""`serve`: the engine offered to MCP clients as an MCP server."""
