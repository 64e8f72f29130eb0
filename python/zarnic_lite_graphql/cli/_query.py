"""The command line that runs one query on the tools of configured MCP
servers, or lists their fields."""
from __future__ import annotations

import argparse
import asyncio
import json
import logging
import sys
from typing import Any

from ..mcp._jsonrpc import document_failed
from ._signals import Stopper
from ..mcp.client import (DEFAULT_CALL_TIMEOUT_S, ConfigError, FieldCollisionError, McpHost,
                          ServerStartError)

DESCRIPTION = """\
Start the MCP servers of a config file, run one GraphQL query on their tools
and print the response document.

The config is the JSON file that MCP clients share:
  {"mcpServers": {"NAME": {"command": "...", "args": [...], "env": {...}, "cwd": "..."}}}
Each server's tool T is the field NAME_T (characters other than letters,
digits and "_" become "_"). Two keys of our own may stand in a server's entry:
"timeout", the limit of each of its calls in seconds, and "readOnly", a list
of tool names to serve as queries although the server does not say they only
read. Tools the server does not mark read-only are mutations; calls of
mutations to one server run one at a time, in the order of the query.
"""

EPILOG = """\
The field's value is the call's "structuredContent" when the result has one,
the text when the content is one text item, and the content list as it came
otherwise. A failed call's field holds a tool error: {"isError": true,
"json": null, "text": "..."}.

exit status:
  0  the document has no errors and no field holds a tool error
  1  the document has errors, or a field holds a tool error
  2  the config is unusable or a server cannot start (one line on stderr)
  130, 143, 129  stopped by SIGINT (Ctrl-C), SIGTERM or SIGHUP: the servers
     are shut down first (stdin closed, SIGTERM, SIGKILL, each bounded)

examples:
  python -m zarnic_lite_graphql --config mcp.json '{ everything_echo(message: "hi") }'
  echo 'query ($m: String) { everything_echo(message: $m) }' |
      python -m zarnic_lite_graphql --config mcp.json --variables '{"m": "hi"}' -
  python -m zarnic_lite_graphql --config mcp.json --fields
"""


def parser() -> argparse.ArgumentParser:
    command = argparse.ArgumentParser(
        prog="python -m zarnic_lite_graphql", description=DESCRIPTION, epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    command.add_argument("--config", required=True, metavar="FILE",
                         help="the MCP servers' config file")
    command.add_argument("--variables", metavar="JSON",
                         help="the query's variables, a JSON object")
    command.add_argument("--fields", action="store_true",
                         help="print every field with its server, description and read-only "
                              "flag instead of running a query")
    command.add_argument("--timeout", type=float, metavar="SECONDS",
                         default=DEFAULT_CALL_TIMEOUT_S,
                         help="the limit of each tool call where the server's entry has no "
                              "\"timeout\" (default: %(default)g; inf: no limit)")
    command.add_argument("-v", "--verbose", action="count", default=0,
                         help="log to stderr: once for the servers' stderr and restarts, "
                              "twice for the protocol's details")
    command.add_argument("query", nargs="?", metavar="QUERY",
                         help="the GraphQL query; - reads it from stdin")
    return command


def main(argv: list[str]) -> int:
    command = parser()
    options = command.parse_args(argv)
    if options.fields == (options.query is not None):
        command.error("give a QUERY or --fields (not both)")
    if not options.timeout > 0:
        command.error("--timeout must be a positive number of seconds")
    logging.basicConfig(
        level=(logging.WARNING, logging.INFO, logging.DEBUG)[min(options.verbose, 2)],
        format="%(name)s: %(levelname)s: %(message)s", stream=sys.stderr)
    if not options.verbose:
        # A failed call is in the document already; what goes wrong with
        # the servers themselves is not.
        logging.getLogger("zarnic_lite_graphql").setLevel(logging.ERROR)
        logging.getLogger("zarnic_lite_graphql.mcp").setLevel(logging.WARNING)
    query = None
    if options.query is not None:
        query = sys.stdin.read() if options.query == "-" else options.query
    try:
        host = McpHost(options.config, timeout=options.timeout)
    except ConfigError as error:
        return _refuse(error)
    try:
        return asyncio.run(_run(host, query, options.variables))
    except (ServerStartError, FieldCollisionError) as error:
        return _refuse(error)
    except KeyboardInterrupt:
        return 130


async def _run(host: McpHost, query: str | None, variables: str | None) -> int:
    stopper = Stopper()
    try:
        return await stopper.step(_query(host, query, variables))
    except asyncio.CancelledError:
        if not stopper.stopped:
            raise
        return stopper.exit_status


async def _query(host: McpHost, query: str | None, variables: str | None) -> int:
    async with host:
        if query is None:
            _print_fields(host)
            return 0
        document = await host.execute(query, variables)
    print(document)
    return 1 if document_failed(json.loads(document)) else 0


def _print_fields(host: McpHost) -> None:
    for info in host.fields():
        kind = "query" if info.read_only else "mutation"
        description = " ".join(info.description.split())
        print(f"{info.field_name}\t{info.server}\t{kind}\t{description}")



def _refuse(error: Exception) -> int:
    print(f"python -m zarnic_lite_graphql: {' '.join(str(error).split())}", file=sys.stderr)
    return 2
