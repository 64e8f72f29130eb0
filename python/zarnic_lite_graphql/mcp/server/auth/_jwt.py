"""Access tokens that are JWTs, checked here without asking anyone: the
signature against the issuer's published keys (its JWKS), then the issuer,
the audience (this gateway's resource URL), expiry and not-before.

The key set is fetched once and kept; it is fetched again when it is older
than `max_age`, or when a token names a key (`kid`) it does not hold: the
issuer has rotated its keys. Unknown keys cause at most one fetch per
`refresh_interval` seconds (the first one at once), so tokens with made-up
key ids cannot make us hammer the issuer. A token that passed is remembered until it expires (or
`cache_s` passes), so a client's next request costs one dictionary lookup.
"""
from __future__ import annotations

import asyncio
import base64
import binascii
import json
import logging
import time
from collections.abc import Callable, Collection
from typing import Any

import httpx
from joserfc import jwt
from joserfc.errors import JoseError
from joserfc.jwk import KeySet

from ._discovery import authorization_server_metadata, fetch_json, secure_url
from ._principal import AuthError, Principal, TokenServiceError, kept_until

logger = logging.getLogger("zarnic_lite_graphql.mcp.serve.auth")

# Asymmetric algorithms only: a shared-secret algorithm would let anyone who
# holds the public key sign.
DEFAULT_ALGORITHMS = ("RS256", "RS384", "RS512", "PS256", "PS384", "PS512",
                      "ES256", "ES384", "ES512", "EdDSA")
_REFUSED_ALGORITHMS = frozenset({"none", "HS256", "HS384", "HS512"})
MAX_CACHED = 10_000


def looks_like_jwt(token: str) -> bool:
    """Whether `token` has a JWS's three dot-separated parts."""
    return token.count(".") == 2


def _header(token: str) -> dict[str, Any]:
    head = token.split(".", 1)[0]
    try:
        header = json.loads(base64.urlsafe_b64decode(head + "=" * (-len(head) % 4)))
    except (binascii.Error, ValueError, UnicodeDecodeError):
        raise AuthError("invalid_token", "the token is not a well-formed JWT") from None
    if not isinstance(header, dict):
        raise AuthError("invalid_token", "the token is not a well-formed JWT")
    return header


def scopes_of(claims: dict[str, Any]) -> frozenset[str]:
    """The scopes a token grants: "scope" (space-separated), or "scp" (a list)."""
    scope = claims.get("scope")
    if isinstance(scope, str):
        return frozenset(scope.split())
    scp = claims.get("scp")
    if isinstance(scp, list):
        return frozenset(item for item in scp if isinstance(item, str))
    if isinstance(scp, str):
        return frozenset(scp.split())
    return frozenset()


def principal_of(claims: dict[str, Any], kind: str) -> Principal:
    """The client a token's claims describe: named by its client id
    ("client_id", else "azp"), else by its subject."""
    subject = claims.get("sub") if isinstance(claims.get("sub"), str) else None
    name = next((claims[key] for key in ("client_id", "azp")
                 if isinstance(claims.get(key), str) and claims[key]), subject)
    if not name:
        raise AuthError("invalid_token", "the token names no subject or client")
    exp = claims.get("exp")
    return Principal(name=name, subject=subject, scopes=scopes_of(claims), kind=kind,
                     expires_at=float(exp) if isinstance(exp, (int, float)) else None)


def check_claims(claims: dict[str, Any], *, issuer: str, audience: str, leeway: float,
                 now: float, require_exp: bool = True) -> None:
    """Raises AuthError("invalid_token") unless the claims are for this
    resource, from this issuer, and valid now."""
    if claims.get("iss") != issuer:
        raise AuthError("invalid_token", "the token was issued by another issuer")
    aud = claims.get("aud")
    audiences = [aud] if isinstance(aud, str) else aud if isinstance(aud, list) else []
    if audience not in audiences:
        raise AuthError("invalid_token", "the token was issued for another resource (audience)")
    exp = claims.get("exp")
    if exp is None:
        if require_exp:
            raise AuthError("invalid_token", "the token has no expiry")
    elif isinstance(exp, bool) or not isinstance(exp, (int, float)):
        raise AuthError("invalid_token", "the token's expiry is not a number")
    elif now > exp + leeway:
        raise AuthError("invalid_token", "the token has expired")
    nbf = claims.get("nbf")
    if nbf is not None:
        if isinstance(nbf, bool) or not isinstance(nbf, (int, float)):
            raise AuthError("invalid_token", "the token's not-before is not a number")
        if now + leeway < nbf:
            raise AuthError("invalid_token", "the token is not valid yet")


class JwtVerifier:
    """Checks JWT access tokens of one issuer for one audience."""

    def __init__(self, *, issuer: str, audience: str, jwks_uri: str | None = None,
                 algorithms: Collection[str] = DEFAULT_ALGORITHMS, leeway: float = 30.0,
                 max_age: float = 3600.0, refresh_interval: float = 10.0, cache_s: float = 300.0,
                 client: httpx.AsyncClient | None = None,
                 clock: Callable[[], float] = time.time) -> None:
        refused = _REFUSED_ALGORITHMS.intersection(algorithms)
        if refused:
            raise ValueError(f"the algorithms {sorted(refused)} are not accepted for access tokens")
        self.issuer = issuer
        self.audience = audience
        self._jwks_uri = jwks_uri
        self._algorithms = list(algorithms)
        self._leeway = leeway
        self._max_age = max_age
        self._refresh_interval = refresh_interval
        self._cache_s = cache_s
        self._own_client = client is None
        self._client = client if client is not None else httpx.AsyncClient()
        self._clock = clock
        self._keys: KeySet | None = None
        self._kids: frozenset[str] = frozenset()
        self._fetched_at = float("-inf")
        self._tried_at = float("-inf")
        self._kid_fetch_at = float("-inf")
        self._fetching: asyncio.Task[None] | None = None
        self._passed: dict[str, Principal] = {}
        self.fetches = 0
        """How many times the key set was fetched (for tests and metrics)."""

    async def aclose(self) -> None:
        if self._fetching is not None:
            self._fetching.cancel()
        if self._own_client:
            await self._client.aclose()

    async def verify(self, token: str) -> Principal:
        """The client `token` authenticates; AuthError when it does not,
        TokenServiceError when the issuer's keys cannot be had."""
        now = self._clock()
        known = self._passed.get(token)
        if known is not None:
            if known.expires_at is None or now <= known.expires_at:
                return known
            del self._passed[token]
        header = _header(token)
        alg = header.get("alg")
        if alg not in self._algorithms:
            raise AuthError("invalid_token", f"the token's algorithm {alg!r} is not accepted")
        kid = header.get("kid")
        if kid is not None and not isinstance(kid, str):
            raise AuthError("invalid_token", "the token's key id is not a string")
        may_fetch = now - self._tried_at >= self._refresh_interval
        if self._keys is None:
            if not may_fetch:
                raise TokenServiceError("the issuer's keys could not be fetched; trying again "
                                        f"within {self._refresh_interval:g} s")
            await self._refresh(required=True)
        elif kid is not None and kid not in self._kids:
            # At most one fetch per interval for unknown keys, counted from
            # the last such fetch: a rotation just after the start is seen.
            if now - self._kid_fetch_at >= self._refresh_interval:
                self._kid_fetch_at = now
                logger.info("a token names an unknown signing key; fetching the issuer's keys again")
                await self._refresh(required=False)
        elif may_fetch and now - self._fetched_at > self._max_age:
            await self._refresh(required=False)
        keys = self._keys
        assert keys is not None
        if kid is not None and kid not in self._kids:
            raise AuthError("invalid_token", "the token is signed with a key the issuer does not "
                            "publish")
        try:
            decoded = jwt.decode(token, keys, algorithms=self._algorithms)
        except JoseError:
            raise AuthError("invalid_token", "the token's signature is not valid") from None
        except (ValueError, TypeError):
            raise AuthError("invalid_token", "the token is not a well-formed JWT") from None
        claims = dict(decoded.claims)
        check_claims(claims, issuer=self.issuer, audience=self.audience, leeway=self._leeway,
                     now=now)
        principal = principal_of(claims, "jwt")
        if self._cache_s > 0:
            if len(self._passed) >= MAX_CACHED:
                self._passed.clear()
            self._passed[token] = kept_until(principal, now + self._cache_s)
        return principal

    async def _refresh(self, *, required: bool) -> None:
        """Fetches the key set (one fetch at a time; callers share it).
        When a fetch fails and older keys are at hand, they stay in use."""
        if self._fetching is None or self._fetching.done():
            self._fetching = asyncio.ensure_future(self._fetch())
        try:
            await asyncio.shield(self._fetching)
        except TokenServiceError as error:
            if required or self._keys is None:
                raise
            logger.warning("keeping the issuer's keys fetched before: %s", error)

    async def _fetch(self) -> None:
        try:
            if self._jwks_uri is None:
                metadata = await authorization_server_metadata(self._client, self.issuer)
                uri = metadata.get("jwks_uri")
                if not isinstance(uri, str):
                    raise TokenServiceError(f"the issuer {self.issuer} publishes no jwks_uri")
                if not secure_url(uri):  # its keys decide which tokens pass
                    raise TokenServiceError(f"the issuer {self.issuer} names the jwks_uri "
                                            f"{uri!r}, which is not https")
                self._jwks_uri = uri
            document = await fetch_json(self._client, self._jwks_uri, "JWKS")
            try:
                keys = KeySet.import_key_set(document)  # type: ignore[arg-type]
            except (JoseError, ValueError, TypeError, KeyError) as error:
                raise TokenServiceError(f"the JWKS at {self._jwks_uri} cannot be read: "
                                        f"{error}") from None
        finally:
            # A failed fetch counts too, so an issuer that is down is not
            # asked again for every request.
            self._tried_at = self._clock()
        self._fetched_at = self._tried_at
        self.fetches += 1
        self._keys = keys
        self._kids = frozenset(key.kid for key in keys.keys if key.kid)
        self._passed.clear()
