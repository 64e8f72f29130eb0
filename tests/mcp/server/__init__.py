"""Tests of serve, the MCP server."""
