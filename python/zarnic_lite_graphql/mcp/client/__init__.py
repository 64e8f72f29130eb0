"""The MCP client: the connections to configured MCP servers, and signing in
to the servers that ask for it (`oauth`)."""
