"""The command lines of `python -m zarnic_lite_graphql`: a query on the
tools of MCP servers (`_query`), `serve` (`_serve`), and `login` and
`logout` (`_login`)."""
