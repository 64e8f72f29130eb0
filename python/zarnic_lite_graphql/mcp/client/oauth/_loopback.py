"""The redirect listener of the authorization code flow (RFC 8252): a small
HTTP server on 127.0.0.1 that waits for the browser to come back to
`/callback` and hands over the URL it came back to."""
import asyncio
import contextlib
import logging

from ._errors import OAuthError

log = logging.getLogger("zarnic_lite_graphql.mcp.oauth")

CALLBACK_PATH = "/callback"
MAX_REQUEST_BYTES = 16 * 1024
READ_BOUND_S = 10.0
_PAGE = (b"<!doctype html><meta charset=utf-8><title>Signed in</title>"
         b"<p>The sign-in is done; this window may be closed.</p>")


class LoopbackListener:
    """Listens on 127.0.0.1:`port` (0: any free port) until closed."""

    def __init__(self, port: int = 0) -> None:
        self._wanted_port = port
        self._server: asyncio.Server | None = None
        self._arrived: asyncio.Future[str] | None = None
        self.port = 0

    @property
    def redirect_uri(self) -> str:
        return f"http://127.0.0.1:{self.port}{CALLBACK_PATH}"

    async def start(self) -> None:
        self._arrived = asyncio.get_running_loop().create_future()
        try:
            self._server = await asyncio.start_server(self._serve, "127.0.0.1",
                                                      self._wanted_port)
        except OSError as exc:
            raise OAuthError(f"the sign-in's redirect listener cannot listen on 127.0.0.1:"
                             f"{self._wanted_port} ({exc.strerror or exc}); set another "
                             "\"oauth\".redirectPort") from None
        self.port = self._server.sockets[0].getsockname()[1]

    async def wait(self) -> str:
        assert self._arrived is not None
        return await asyncio.shield(self._arrived)

    async def close(self) -> None:
        server, self._server = self._server, None
        if server is not None:
            server.close()
            with contextlib.suppress(Exception):
                await asyncio.wait_for(server.wait_closed(), 2.0)
        if self._arrived is not None and not self._arrived.done():
            self._arrived.cancel()

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            async with asyncio.timeout(READ_BOUND_S):
                head = await reader.readuntil(b"\r\n\r\n")
            if len(head) > MAX_REQUEST_BYTES:
                raise ValueError("too long")
            verb, target, _ = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ", 2)
            path = target.partition("?")[0]
            if verb != "GET" or path != CALLBACK_PATH:
                writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                             b"Connection: close\r\n\r\n")
                return
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                         b"Cache-Control: no-store\r\nConnection: close\r\nContent-Length: "
                         + str(len(_PAGE)).encode() + b"\r\n\r\n" + _PAGE)
            if self._arrived is not None and not self._arrived.done():
                self._arrived.set_result(f"http://127.0.0.1:{self.port}{target}")
        except (ValueError, TimeoutError, asyncio.IncompleteReadError,
                asyncio.LimitOverrunError, ConnectionError):
            log.debug("the redirect listener dropped a request it could not read")
        finally:
            with contextlib.suppress(Exception):
                await writer.drain()
                writer.close()
