"""The gateway's part of the HTTP endpoint: each request authenticated
(401 with a `WWW-Authenticate` challenge naming the resource metadata, 403
insufficient_scope, 503 when the authorization server cannot be asked),
the resource metadata at its well-known path, `/metrics`, and each
client's limits (429 with `Retry-After`)."""
from __future__ import annotations

import logging
import time
from typing import TYPE_CHECKING, Any

from starlette.requests import Request
from starlette.responses import JSONResponse, Response
from starlette.routing import BaseRoute, Route

from .._jsonrpc import INVALID_REQUEST
from ._gateway import Caller, Gateway

if TYPE_CHECKING:
    from ._forwarding import Forwarder
from .auth import (METRICS_CONTENT_TYPE, WELL_KNOWN, AuthError, LimitExceeded, Slot,
                   TokenServiceError, bearer_challenge, metadata_path)

logger = logging.getLogger("zarnic_lite_graphql.mcp.serve")

METRICS_PATH = "/metrics"
UNLIMITED = frozenset({"initialize", "ping"})  # what a client's limits never refuse
SERVICE_RETRY_S = 5


def _error(status: int, message: str, headers: dict[str, str] | None = None) -> Response:
    return JSONResponse({"jsonrpc": "2.0", "id": None,
                         "error": {"code": INVALID_REQUEST, "message": message}},
                        status_code=status, headers=headers)


def challenge(gateway: Gateway, error: AuthError) -> Response:
    """The 401 or 403 answer to a request refused for its credentials."""
    auth = gateway.settings.auth
    scope = error.scope
    if scope is None and auth is not None and auth.required_scopes:
        scope = " ".join(auth.required_scopes)
    missing = error.error == "invalid_request"  # no bearer token at all
    header = bearer_challenge(resource_metadata=gateway.metadata_url,
                              error=None if missing else error.error,
                              description=None if missing else error.message, scope=scope)
    status = error.status
    title = "Forbidden" if status == 403 else "Unauthorized"
    return _error(status, f"{title}: {error.message}", {"WWW-Authenticate": header})


async def authenticate(gateway: Gateway | None, request: Request) -> tuple[Caller | None,
                                                                          Response | None]:
    """The request's caller, or the answer that refuses it."""
    if gateway is None:
        return None, None
    if gateway.authenticator is None:
        return gateway.caller(None), None
    try:
        principal = await gateway.authenticator.authenticate(request.headers.get("authorization"))
    except AuthError as error:
        gateway.metrics.auth_failures.labels(error.error).inc()
        return None, challenge(gateway, error)
    except TokenServiceError as error:
        gateway.metrics.auth_failures.labels("unavailable").inc()
        logger.warning("cannot check an access token: %s", error)
        return None, _error(503, "Service Unavailable: the authorization server cannot be "
                                 "reached to check the access token",
                            {"Retry-After": str(SERVICE_RETRY_S)})
    return gateway.caller(principal), None


def acquire(gateway: Gateway | None, caller: Caller | None,
            method: object) -> tuple[Slot | None, Response | None]:
    """A place in the caller's limits for one request, or the 429."""
    if gateway is None or caller is None or caller.name is None or method in UNLIMITED:
        return None, None
    try:
        return gateway.limits.acquire(caller.name), None
    except LimitExceeded as error:
        gateway.metrics.limited.labels(error.limit).inc()
        return None, _error(429, f"Too Many Requests: {error}",
                            {"Retry-After": error.retry_after_header})


def step_up(gateway: Gateway | None, forwarder: Forwarder | None, caller: Caller | None,
            message: Any) -> Response | None:
    """The 403 insufficient_scope for a direct call of a tool passed through
    that the caller's token does not allow but another scope would: the
    client can ask for that scope and call again. None otherwise (the call
    then fails as any refused call does)."""
    if (gateway is None or forwarder is None or caller is None or caller.principal is None
            or not isinstance(message, dict) or message.get("method") != "tools/call"):
        return None
    params = message.get("params")
    route = forwarder.route(params.get("name") if isinstance(params, dict) else None)
    if route is None:
        return None
    server, tool, read_only = route
    if caller.view.allows_tool(server, tool, read_only):
        return None
    scope = gateway.step_up_scope(caller, server, tool, read_only)
    if scope is None:
        return None
    # The scopes held stay in the request, so that asking anew loses none.
    wanted = " ".join(sorted(caller.principal.scopes | {scope}))
    refusal = AuthError("insufficient_scope", f"calling {server}.{tool} needs the scope {scope!r}",
                        scope=wanted)
    arguments = params.get("arguments") if isinstance(params, dict) else None
    gateway.record_request(caller, "tools/call", server=server, tool=tool,
                           arguments=arguments if isinstance(arguments, dict) else None,
                           started=time.monotonic(), outcome="denied", error=refusal.message)
    return challenge(gateway, refusal)


def routes(gateway: Gateway | None) -> list[BaseRoute]:
    """The well-known metadata (when an issuer is configured) and /metrics."""
    if gateway is None:
        return []
    found: list[BaseRoute] = []
    metadata = gateway.metadata
    if metadata is not None:
        async def resource_metadata(request: Request) -> Response:
            return JSONResponse(metadata, headers={"Access-Control-Allow-Origin": "*",
                                                   "Cache-Control": "max-age=3600"})
        paths = {metadata_path(metadata["resource"]), WELL_KNOWN}
        found += [Route(path, resource_metadata, methods=["GET"]) for path in sorted(paths)]

    async def metrics(request: Request) -> Response:
        caller, refusal = await authenticate(gateway, request)
        if refusal is not None:
            return refusal
        if caller is not None and not caller.view.allows_metrics():
            return _error(403, "Forbidden: the policy of this client does not allow /metrics")
        return Response(gateway.metrics.render(), media_type=METRICS_CONTENT_TYPE)

    found.append(Route(METRICS_PATH, metrics, methods=["GET"]))
    return found


def open_metrics_routes(gateway: Gateway) -> list[BaseRoute]:
    """/metrics without authentication, for a separate address."""
    async def metrics(request: Request) -> Response:
        return Response(gateway.metrics.render(), media_type=METRICS_CONTENT_TYPE)
    return [Route(METRICS_PATH, metrics, methods=["GET"])]
