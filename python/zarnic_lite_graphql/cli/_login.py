"""`login` and `logout`: signing in to one HTTP server of a config ahead of
time, so that `serve` and queries find its tokens in the user's token
store, and forgetting them again."""
from __future__ import annotations

import argparse
import asyncio
import json
import logging
import sys

from ..mcp.client import ConfigError, HttpServerConfig, load_config

DESCRIPTION = {
    "login": """\
Sign in to the MCP server NAME of a config file: the server's authorization
server is found from its metadata, the system browser opens its sign-in page
(or the URL is printed here when there is no browser), and the tokens are
kept in the token store ($XDG_STATE_HOME/zarnic-lite-graphql/oauth, or
~/.local/state/... without it) for later runs, which renew them on their own.
""",
    "logout": """\
Forget the tokens and client registrations kept for the MCP server NAME of
a config file; the next use signs in again.
"""}

EPILOG = """\
exit status:
  0  done
  1  signing in failed (one line on stderr says why)
  2  the config is unusable, or NAME is not an HTTP server of it that may sign in
"""

PROBE_TIMEOUT_S = 30.0


def parser(command: str) -> argparse.ArgumentParser:
    result = argparse.ArgumentParser(prog=f"python -m zarnic_lite_graphql {command}",
                                     description=DESCRIPTION[command], epilog=EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    result.add_argument("--config", required=True, metavar="FILE",
                        help="the MCP servers' config file")
    result.add_argument("name", metavar="NAME", help="the server's name in the config")
    return result


def _server(config: str, name: str) -> HttpServerConfig:
    for server in load_config(config):
        if server.name == name:
            if not isinstance(server, HttpServerConfig):
                raise ConfigError(f"server {name!r} is not an HTTP server; only those sign in")
            if server.oauth is None:
                raise ConfigError(f"server {name!r} does not sign in (its entry sends an "
                                  "Authorization header, or says \"oauth\": false)")
            return server
    raise ConfigError(f"the config has no server {name!r}")


async def _probe(server: HttpServerConfig) -> tuple[int, list[str]]:
    """The server's answer to an initialize without a token: its status and
    its challenges."""
    import httpx

    from ..mcp.client._config import resolve_headers
    headers = {k: v for k, v in resolve_headers(server).items()
               if k.lower() != "authorization"}
    body = {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
        "protocolVersion": "2025-11-25", "capabilities": {},
        "clientInfo": {"name": "zarnic-lite-graphql", "version": "0.1.0"}}}
    async with httpx.AsyncClient(trust_env=False, timeout=PROBE_TIMEOUT_S) as client:
        response = await client.post(server.url, content=json.dumps(body), headers={
            **headers, "content-type": "application/json",
            "accept": "application/json, text/event-stream"})
        await response.aclose()
    return response.status_code, response.headers.get_list("www-authenticate")


async def _login(server: HttpServerConfig) -> str:
    from ..mcp.client.oauth import FileTokenStore, ServerSignIn
    assert server.oauth is not None
    try:
        status, challenges = await _probe(server)
    except Exception as error:  # noqa: BLE001 - any failure to reach it is one line
        raise ConnectionError(f"server {server.name!r} cannot be reached "
                              f"({type(error).__name__})") from None
    if status not in (401, 403) and server.oauth.interactive:
        return f"server {server.name!r} answered without asking for a sign-in (HTTP {status})"
    sign_in = ServerSignIn(server.name, server.url, server.oauth, store=FileTokenStore(),
                           interactive=True)
    try:
        await sign_in.login(challenges)
    finally:
        await sign_in.close()
    return f"signed in to {server.name!r}"


def main(command: str, argv: list[str]) -> int:
    args = parser(command).parse_args(argv)
    logging.basicConfig(level=logging.WARNING, format="%(name)s: %(message)s")
    try:
        server = _server(args.config, args.name)
        if command == "logout":
            from ..mcp.client.oauth import FileTokenStore, ServerSignIn
            assert server.oauth is not None
            ServerSignIn(server.name, server.url, server.oauth, store=FileTokenStore()).logout()
            print(f"signed out of {server.name!r}", file=sys.stderr)
            return 0
        print(asyncio.run(_login(server)), file=sys.stderr)
        return 0
    except ConfigError as error:
        print(f"{parser(command).prog}: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"{parser(command).prog}: interrupted", file=sys.stderr)
        return 130
    except Exception as error:  # noqa: BLE001 - OAuthError, OSError: one line says why
        print(f"{parser(command).prog}: {error}", file=sys.stderr)
        return 1
