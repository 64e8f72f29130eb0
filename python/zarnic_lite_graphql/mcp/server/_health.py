"""Health of `serve --http` for load balancers and orchestrators.

    GET /healthz   200 while the process serves at all (liveness)
    GET /readyz    200 once every configured server has started and until a
                   shutdown begins; 503 otherwise (readiness)

A shutdown (SIGTERM) drops readiness first, so that a load balancer stops
sending new calls; `drain` then waits, within a bound, for the calls in
flight to end before the process stops serving.
"""
from __future__ import annotations

import asyncio
import logging
import time
from collections.abc import Callable, Sequence

from starlette.requests import Request
from starlette.responses import JSONResponse, Response
from starlette.routing import Route

logger = logging.getLogger("zarnic_lite_graphql.mcp.serve")

DRAIN_S = 10.0


class Health:
    def __init__(self, servers: Callable[[], Sequence[object]] | None = None) -> None:
        self.started = False
        self.draining = False
        self._servers = servers
        self._in_flight = 0
        self._idle = asyncio.Event()
        self._idle.set()

    def routes(self) -> list[Route]:
        return [Route("/healthz", self._alive, methods=["GET", "HEAD"]),
                Route("/readyz", self._ready, methods=["GET", "HEAD"])]

    def call_started(self) -> None:
        self._in_flight += 1
        self._idle.clear()

    def call_ended(self) -> None:
        self._in_flight -= 1
        if self._in_flight <= 0:
            self._in_flight = 0
            self._idle.set()

    @property
    def in_flight(self) -> int:
        return self._in_flight

    async def drain(self, bound: float = DRAIN_S) -> bool:
        """Drops readiness, then waits up to `bound` seconds for the calls
        in flight to end; True when they all did."""
        self.draining = True
        started = time.monotonic()
        try:
            async with asyncio.timeout(bound):
                await self._idle.wait()
        except TimeoutError:
            logger.warning("%d call%s still running after %g s of draining; stopping anyway",
                           self._in_flight, "s" if self._in_flight != 1 else "", bound)
            return False
        logger.info("drained in %.2f s", time.monotonic() - started)
        return True

    async def _alive(self, request: Request) -> Response:
        return JSONResponse({"status": "alive"})

    async def _ready(self, request: Request) -> Response:
        if self.draining:
            return JSONResponse({"status": "draining"}, status_code=503)
        if not self.started:
            return JSONResponse({"status": "starting"}, status_code=503)
        body: dict[str, object] = {"status": "ready", "in_flight": self._in_flight}
        if self._servers is not None:
            body["servers"] = [getattr(server, "name", "?") for server in self._servers()]
        return JSONResponse(body)
