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
import sys
import signal
from typing import TYPE_CHECKING, Any, BinaryIO

from ..mcp.client import ConfigError, FieldCollisionError, McpHost, ServerStartError
from ..mcp.client._config import EXPOSE_CHOICES
from ..mcp.server import serve_stdio
from ..mcp.server._forwarding import DEFAULT_EXPOSE, Forwarder
from ..mcp.server._stdio import StdinReader
from ._signals import Stopper

if TYPE_CHECKING:
    from ..mcp.server._gateway import Gateway


class ExposureRefused(Exception):
    """`serve --http` would listen beyond this machine with nobody checked."""

logger = logging.getLogger("zarnic_lite_graphql.mcp.serve")

USAGE_EPILOG = """\
An MCP client starts this command and speaks MCP on its standard input and
output; it offers the tools "graphql" (one query over every server of the
config) and "graphql_schema", and passes through what each server's
"expose" (else --expose) names: "graphql" nothing more, "tools" its tools
one by one (named NAME_tool, or by its "prefix"), "all" its tools,
resources, prompts and completions. It stops when its standard input
closes (also while the servers still start), or on SIGINT, SIGTERM or
SIGHUP, shutting the servers behind it down first: stdin closed, SIGTERM,
SIGKILL to each server's process group, each after a bounded wait.

With --http it serves Streamable HTTP at /mcp instead; the config's "auth",
"policies", "audit" and "limits" sections then say who may call what, where
each call is recorded and how much each client may run (see the README).
SIGHUP then reloads the policies, static tokens and limits without ending any
session."""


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
    parser.add_argument("--drain-seconds", type=float, default=10.0, metavar="SECONDS",
                        help="with --http: on SIGTERM, how long calls in flight may take to end "
                             "after readiness drops (default 10)")
    parser.add_argument("--session-store", metavar="URL",
                        help="with --http: where handshake sessions are kept: \"memory\" (the "
                             "default, this process only) or a redis:// URL shared by several "
                             "instances")
    parser.add_argument("--allow-unauthenticated", action="store_true",
                        help="with --http on an address other than this machine's, serve even "
                             "though the config has no \"auth\" section (anyone who reaches "
                             "the port may call every tool)")
    parser.add_argument("--metrics-port", type=int, metavar="PORT",
                        help="with --http, also serve /metrics without authentication on this "
                             "port (of --metrics-host)")
    parser.add_argument("--metrics-host", default="127.0.0.1", metavar="H",
                        help="the address --metrics-port listens on (default 127.0.0.1)")
    parser.add_argument("--timeout", type=float, metavar="SECONDS",
                        help="the default time limit of one tool call")
    parser.add_argument("--expose", choices=EXPOSE_CHOICES, default=DEFAULT_EXPOSE,
                        help="what is passed through of a server whose entry has no \"expose\" "
                             f"(default {DEFAULT_EXPOSE})")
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
    for flag, port in (("--metrics-port", args.metrics_port),):
        if port is not None and (args.http is None or not 0 < port < 65536 or port == args.http):
            parser.print_usage(sys.stderr)
            print(f"{parser.prog}: error: {flag} takes a port from 1 to 65535 other than "
                  "--http's, and needs --http", file=sys.stderr)
            return 2
    if args.http is not None:
        try:
            import httpx  # noqa: F401
            import joserfc  # noqa: F401
            import prometheus_client  # noqa: F401
            import starlette  # noqa: F401
            import uvicorn  # noqa: F401
        except ImportError as error:
            print(f"{parser.prog}: error: --http needs uvicorn, starlette, httpx, joserfc and "
                  f"prometheus-client ({error}); install them "
                  "with: pip install 'zarnic-lite-graphql[serve-http]'", file=sys.stderr)
            return 2
    store = None
    if args.session_store is not None:
        if args.http is None:
            print(f"{parser.prog}: error: --session-store needs --http", file=sys.stderr)
            return 2
        from ..mcp.server._session_store import open_store
        try:
            store = open_store(args.session_store)
        except ValueError as error:
            print(f"{parser.prog}: error: --session-store: {error}", file=sys.stderr)
            return 2
    args.store = store
    if not args.drain_seconds >= 0:
        print(f"{parser.prog}: error: --drain-seconds must be zero or more seconds",
              file=sys.stderr)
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
    finally:
        if protocol_out is not None:
            protocol_out.close()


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
    forwarder = Forwarder(args.expose)
    try:
        host = McpHost(args.config, skip_failed_servers=args.skip_failed_servers,
                       timeout=args.timeout, **forwarder.relays())
        gateway = None if args.http is None else _gateway(args, host)
    except (ConfigError, ExposureRefused) as error:
        return _refuse(error)
    # A signal, or the end of the input, stops what runs (starting, or
    # serving); the shutdown of the servers behind us then runs to its end,
    # whatever arrives meanwhile.
    stopper = Stopper()
    reader = None
    watching: asyncio.Future[Any] | None = None
    if args.http is None:
        # Read from the start: a client that goes away while the servers
        # still start ends the command at once, not when they have started.
        reader = StdinReader(0)
        watching = asyncio.ensure_future(reader.ended.wait())
        watching.add_done_callback(lambda done: None if done.cancelled() else stopper.stop())
    if gateway is not None:
        # Over HTTP, SIGHUP reloads the policies, static tokens and limits.
        asyncio.get_running_loop().add_signal_handler(signal.SIGHUP, gateway.reload)
    try:
        try:
            await stopper.step(host.start())
            await stopper.step(forwarder.start(host))
        except asyncio.CancelledError:
            if not stopper.stopped:
                raise
            logger.info("stopping while the servers start")
            return 0 if stopper.received is None else 1
        except (ServerStartError, FieldCollisionError) as error:
            return _refuse(error)
        if watching is not None:
            watching.cancel()  # serving watches the input itself
        try:
            if args.http is not None:
                from ..mcp.server._http import serve_http
                metrics = None if args.metrics_port is None else (args.metrics_host,
                                                                   args.metrics_port)
                # The HTTP server takes SIGTERM over from here: readiness
                # drops and the calls in flight drain before it stops.
                asyncio.get_running_loop().remove_signal_handler(signal.SIGTERM)
                await stopper.step(serve_http(host, args.host, args.http, forwarder=forwarder,
                                              gateway=gateway, metrics_address=metrics,
                                              drain=args.drain_seconds, store=args.store))
            else:
                assert protocol_out is not None
                await stopper.step(serve_stdio(host, stdout=protocol_out, reader=reader,
                                               forwarder=forwarder))
        except asyncio.CancelledError:
            if not stopper.stopped:
                raise
            logger.info("stopping on a signal")
    finally:
        if watching is not None:
            watching.cancel()
        await host.aclose()
        if gateway is not None:
            await gateway.aclose()
        logger.info("the servers behind us are shut down")
    return 0


def _gateway(args: argparse.Namespace, host: McpHost) -> Gateway:
    """The gateway of the config's "auth", "policies", "audit" and "limits"
    sections; refuses (ExposureError) to serve beyond this machine without
    authentication unless told to."""
    # Imported here: stdio needs none of the gateway's libraries.
    from ..mcp.server._gateway import Gateway
    from ..mcp.server.auth import ExposureError, check_exposure, read_gateway_settings
    settings = read_gateway_settings(args.config)
    try:
        warning = check_exposure(args.host, authenticated=settings.auth is not None,
                                 allow_open=args.allow_unauthenticated)
    except ExposureError as error:
        raise ExposureRefused(str(error)) from None
    if warning is not None:
        print(f"python -m zarnic_lite_graphql serve: {warning}", file=sys.stderr)
    return Gateway(host, settings, config_path=args.config)


def _refuse(error: Exception) -> int:
    print(f"python -m zarnic_lite_graphql serve: {' '.join(str(error).split())}", file=sys.stderr)
    return 2
