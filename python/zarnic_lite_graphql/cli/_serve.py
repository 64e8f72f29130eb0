"""`python -m zarnic_lite_graphql serve --config FILE`: the engine as an MCP
server over stdio, with the servers of the config file behind it.

Standard output carries the protocol and nothing else: the command moves
the process's own standard output to standard error before anything can
print, and logs to standard error.
"""
from __future__ import annotations

import argparse
import asyncio
import logging
import os
import signal
import sys
from collections.abc import Coroutine
from typing import Any, BinaryIO

from ..mcp.client import ConfigError, FieldCollisionError, McpHost, ServerStartError
from ..mcp.server import serve_stdio

logger = logging.getLogger("zarnic_lite_graphql.mcp.serve")

USAGE_EPILOG = """\
An MCP client starts this command and speaks MCP on its standard input and
output; it offers the tools "graphql" (one query over every server of the
config) and "graphql_schema". It stops when its standard input closes,
shutting the servers behind it down first."""


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m zarnic_lite_graphql serve",
        description="Serve one GraphQL tool over the MCP servers of a config file, as an MCP "
                    "server on standard input and output.",
        epilog=USAGE_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--config", required=True, metavar="FILE",
                        help='the servers, as an {"mcpServers": {...}} JSON file')
    parser.add_argument("--http", type=int, metavar="PORT",
                        help="serve Streamable HTTP on this port instead of stdio")
    parser.add_argument("--host", default="127.0.0.1", metavar="H",
                        help="the address --http listens on (default 127.0.0.1)")
    parser.add_argument("--timeout", type=float, metavar="SECONDS",
                        help="the default time limit of one tool call")
    parser.add_argument("--skip-failed-servers", action="store_true",
                        help="serve the servers that start when others fail to")
    parser.add_argument("-v", "--verbose", action="count", default=0,
                        help="log more to standard error (twice for debug)")
    return parser


def main(argv: list[str]) -> int:
    """Runs the command; returns its exit status."""
    parser = _parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exit_:  # --help, or a usage error already printed
        return exit_.code if isinstance(exit_.code, int) else 2
    if args.http is not None and not 0 < args.http < 65536:
        parser.print_usage(sys.stderr)
        print(f"{parser.prog}: error: --http takes a port from 1 to 65535, not {args.http}",
              file=sys.stderr)
        return 2
    if args.http is not None:
        try:
            import starlette  # noqa: F401
            import uvicorn  # noqa: F401
        except ImportError as error:
            print(f"{parser.prog}: error: --http needs uvicorn and starlette ({error}); install them "
                  "with: pip install 'zarnic-lite-graphql[serve-http]'", file=sys.stderr)
            return 2
    if args.timeout is not None and not args.timeout > 0:
        print(f"{parser.prog}: error: --timeout must be a positive number of seconds",
              file=sys.stderr)
        return 2
    level = (logging.WARNING, logging.INFO, logging.DEBUG)[min(args.verbose, 2)]
    logging.basicConfig(stream=sys.stderr, level=level,
                        format="%(asctime)s %(name)s %(levelname)s: %(message)s")
    if not args.verbose:
        # A failed tool call reaches the client in its document already;
        # what goes wrong with the servers themselves does not.
        logging.getLogger("zarnic_lite_graphql").setLevel(logging.ERROR)
        logging.getLogger("zarnic_lite_graphql.mcp").setLevel(logging.WARNING)
    protocol_out = _take_stdout() if args.http is None else None
    try:
        return asyncio.run(_run(args, protocol_out))
    except KeyboardInterrupt:
        return 130


def _take_stdout() -> BinaryIO:
    """Keeps file descriptor 1 for the protocol and points 1 at standard
    error, so that a stray print (ours, or a library's) cannot corrupt a
    message. The kept descriptor is not inherited by the servers we start."""
    sys.stdout.flush()
    kept = os.dup(1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    return os.fdopen(kept, "wb", buffering=0)


async def _run(args: argparse.Namespace, protocol_out: BinaryIO | None) -> int:
    try:
        host = McpHost(args.config, skip_failed_servers=args.skip_failed_servers,
                       timeout=args.timeout)
    except ConfigError as error:
        return _refuse(error)
    # A signal stops what runs (starting, or serving); the shutdown of the
    # servers behind us then runs to its end, whatever arrives meanwhile.
    loop = asyncio.get_running_loop()
    current: list[asyncio.Task[None]] = []
    stopped = False

    def stop() -> None:
        nonlocal stopped
        stopped = True
        for task in current:
            task.cancel()

    for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        loop.add_signal_handler(signum, stop)
    try:
        try:
            await _step(current, host.start())
        except asyncio.CancelledError:
            return 1
        except (ServerStartError, FieldCollisionError) as error:
            return _refuse(error)
        if stopped:
            return 1
        try:
            if args.http is not None:
                from ..mcp.server._http import serve_http
                await _step(current, serve_http(host, args.host, args.http))
            else:
                assert protocol_out is not None
                await _step(current, serve_stdio(host, stdout=protocol_out))
        except asyncio.CancelledError:
            logger.info("stopping on a signal")
    finally:
        await host.aclose()
        logger.info("the servers behind us are shut down")
    return 0


def _refuse(error: Exception) -> int:
    print(f"python -m zarnic_lite_graphql serve: {' '.join(str(error).split())}", file=sys.stderr)
    return 2


async def _step(current: list[asyncio.Task[None]], work: Coroutine[Any, Any, None]) -> None:
    """Runs `work` as the task that a signal cancels."""
    task = asyncio.ensure_future(work)
    current[:] = [task]
    try:
        await task
    finally:
        current.clear()
