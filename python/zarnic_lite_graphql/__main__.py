"""`python -m zarnic_lite_graphql`: run a query on the tools of MCP servers,
or (`serve`) offer them to MCP clients as one graphql tool."""
import sys

from .mcp._query_command import main

if __name__ == "__main__":
    if sys.argv[1:2] == ["serve"]:
        from .mcp._serve_command import main as serve
        sys.exit(serve(sys.argv[2:]))
    sys.exit(main(sys.argv[1:]))
