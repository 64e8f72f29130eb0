"""`python -m zarnic_lite_graphql`: run a query on the tools of MCP servers."""
import sys

from .mcp._query_command import main

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
