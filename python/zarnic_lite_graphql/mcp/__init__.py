"""Serving the tools of MCP servers through the engine."""
