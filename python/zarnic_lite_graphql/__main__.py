"""`python -m zarnic_lite_graphql`: run a query on the tools of MCP servers,
or (`serve`) offer them to MCP clients as one graphql tool."""
import sys


def main() -> int:
    """Dispatches to the command the first argument names."""
    if sys.argv[1:2] == ["serve"]:
        from .cli._serve import main as serve
        return serve(sys.argv[2:])
    from .cli._query import main as query
    return query(sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
