"""A guarded MCP server for bench_mcp_oauth.py: the sign-in tests'
authorization server and protected endpoint (tests/mcp/client/oauth), in a
process of its own on 127.0.0.1, that also accepts one static bearer token,
and revokes every token it issued on POST /revoke.

    python3 bench/mcp/guarded_server.py PORT_FILE STATIC_TOKEN
"""
import asyncio
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT)]

from starlette.requests import Request  # noqa: E402
from starlette.responses import Response  # noqa: E402

from tests.mcp.client.oauth.auth_server import AuthServer, Issued, running  # noqa: E402


async def main(port_file: pathlib.Path, static_token: str) -> None:
    server = AuthServer(mcp_tools=True)
    app = server.app()

    async def revoke(request: Request) -> Response:
        for token, issued in server.tokens.items():
            if token != static_token:
                issued.valid = False
        return Response(status_code=204)
    app.add_route("/revoke", revoke, methods=["POST"])
    server.app = lambda: app  # type: ignore[method-assign]
    server.tokens[static_token] = Issued([], "static", None)
    async with running(server):
        port_file.write_text(str(server.port))
        await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main(pathlib.Path(sys.argv[1]), sys.argv[2]))
