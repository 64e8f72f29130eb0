"""The parts of a gateway built from its settings: the authenticator, the
limits, the resource metadata; and the rule on where a gateway without
authentication may listen."""
from __future__ import annotations

from typing import Any

import httpx

from ._authenticator import Authenticator
from ._challenge import metadata_url, protected_resource_metadata
from ._config import AuthSettings, GatewaySettings, LimitSettings
from ._discovery import is_loopback_host
from ._introspection import Introspector
from ._jwt import JwtVerifier
from ._limits import ClientLimits
from ._static_tokens import StaticTokens


class ExposureError(Exception):
    """The gateway would listen beyond this machine with nobody checked."""


def check_exposure(address: str, *, authenticated: bool, allow_open: bool) -> str | None:
    """Refuses (ExposureError) to serve a non-loopback `address` without
    authentication unless `allow_open`; then returns the warning to print."""
    if authenticated or is_loopback_host(address):
        return None
    if not allow_open:
        raise ExposureError(
            f"refusing to serve {address} without authentication: anyone who can reach it could "
            "call every tool; configure \"auth\" in the config, or pass "
            "--allow-unauthenticated to do it anyway")
    return (f"WARNING: serving {address} without authentication; anyone who can reach it may "
            "call every tool of every server")


def build_authenticator(settings: AuthSettings | None, *,
                        client: httpx.AsyncClient | None = None) -> Authenticator | None:
    """The authenticator of the "auth" section, or None without one."""
    if settings is None:
        return None
    static = StaticTokens(settings.static_tokens) if settings.static_tokens else None
    jwt = introspector = None
    if settings.issuer is not None:
        assert settings.audience is not None
        if settings.introspection is None or settings.jwks_uri is not None:
            jwt = JwtVerifier(issuer=settings.issuer, audience=settings.audience,
                              jwks_uri=settings.jwks_uri, algorithms=settings.algorithms,
                              leeway=settings.leeway_s, client=client)
        if settings.introspection is not None:
            introspector = Introspector(
                issuer=settings.issuer, audience=settings.audience,
                client_id=settings.introspection.client_id,
                client_secret=settings.introspection.client_secret,
                endpoint=settings.introspection.endpoint, leeway=settings.leeway_s, client=client)
    return Authenticator(static=static, jwt=jwt, introspector=introspector,
                         required_scopes=settings.required_scopes)


def build_limits(settings: LimitSettings) -> ClientLimits:
    return ClientLimits(settings.default, settings.clients)


def resource_metadata(settings: GatewaySettings) -> dict[str, Any] | None:
    """The protected resource metadata to publish; None unless an issuer
    is configured (static tokens alone are not OAuth)."""
    auth = settings.auth
    if auth is None or auth.issuer is None or auth.resource is None:
        return None
    scopes = auth.scopes_supported
    if scopes is None:
        scopes = tuple(sorted(set(auth.required_scopes) | set(settings.policies.scopes())))
    return protected_resource_metadata(auth.resource, [auth.issuer], scopes)


def resource_metadata_url(settings: GatewaySettings) -> str | None:
    auth = settings.auth
    if auth is None or auth.issuer is None or auth.resource is None:
        return None
    return metadata_url(auth.resource)
