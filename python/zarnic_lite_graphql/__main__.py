"""`python -m zarnic_lite_graphql`: run a query on the tools of MCP servers,
or (`serve`) offer them to MCP clients as one graphql tool; `login` and
`logout` sign in to an HTTP server ahead of time and forget it again."""
import sys


def main() -> int:
    """Dispatches to the command the first argument names."""
    if sys.argv[1:2] == ["serve"]:
        from .cli._serve import main as serve
        return serve(sys.argv[2:])
    if sys.argv[1:2] in (["login"], ["logout"]):
        from .cli._login import main as login
        return login(sys.argv[1], sys.argv[2:])
    from .cli._query import main as query
    return query(sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
