"""Opaque access tokens, checked by asking the authorization server (token
introspection, RFC 7662): the gateway authenticates to it as a client of
its own and learns whether the token is active, for whom and for what.
The answer is remembered until the token expires or `cache_s` passes, so
a client's requests do not each cost a round trip."""
from __future__ import annotations

import logging
import time
from collections.abc import Callable
from typing import Any

import httpx

from ._discovery import (FETCH_TIMEOUT_S, MAX_DOCUMENT_BYTES, authorization_server_metadata,
                         secure_url)
from ._jwt import check_claims, principal_of
from ._principal import AuthError, Principal, TokenServiceError, kept_until

logger = logging.getLogger("zarnic_lite_graphql.mcp.serve.auth")

MAX_CACHED = 10_000


class Introspector:
    """Asks one issuer's introspection endpoint about tokens."""

    def __init__(self, *, issuer: str, audience: str, client_id: str, client_secret: str,
                 endpoint: str | None = None, leeway: float = 30.0, cache_s: float = 60.0,
                 client: httpx.AsyncClient | None = None,
                 clock: Callable[[], float] = time.time) -> None:
        self.issuer = issuer
        self.audience = audience
        self._endpoint = endpoint
        self._auth = httpx.BasicAuth(client_id, client_secret)
        self._leeway = leeway
        self._cache_s = cache_s
        self._own_client = client is None
        self._client = client if client is not None else httpx.AsyncClient()
        self._clock = clock
        self._answers: dict[str, Principal] = {}
        self.requests = 0
        """How many introspection requests were sent."""

    async def aclose(self) -> None:
        if self._own_client:
            await self._client.aclose()

    async def verify(self, token: str) -> Principal:
        """The client `token` authenticates; AuthError when it is not
        active or not for this resource, TokenServiceError when the
        authorization server cannot be asked."""
        now = self._clock()
        known = self._answers.get(token)
        if known is not None:
            if known.expires_at is not None and now <= known.expires_at:
                return known
            del self._answers[token]
        claims = await self._ask(token)
        if claims.get("active") is not True:
            raise AuthError("invalid_token", "the token is not active")
        # The issuer is implied when the answer does not name it.
        claims.setdefault("iss", self.issuer)
        check_claims(claims, issuer=self.issuer, audience=self.audience, leeway=self._leeway,
                     now=now, require_exp=False)
        principal = principal_of(claims, "introspection")
        if self._cache_s > 0:
            if len(self._answers) >= MAX_CACHED:
                self._answers.clear()
            self._answers[token] = kept_until(principal, now + self._cache_s)
        return principal

    async def _ask(self, token: str) -> dict[str, Any]:
        if self._endpoint is None:
            metadata = await authorization_server_metadata(self._client, self.issuer)
            endpoint = metadata.get("introspection_endpoint")
            if not isinstance(endpoint, str):
                raise TokenServiceError(f"the issuer {self.issuer} publishes no "
                                        "introspection_endpoint")
            if not secure_url(endpoint):  # our secret and the callers' tokens go there
                raise TokenServiceError(f"the issuer {self.issuer} names the introspection "
                                        f"endpoint {endpoint!r}, which is not https")
            self._endpoint = endpoint
        self.requests += 1
        try:
            response = await self._client.post(
                self._endpoint, data={"token": token, "token_type_hint": "access_token"},
                auth=self._auth, headers={"Accept": "application/json"},
                timeout=FETCH_TIMEOUT_S, follow_redirects=False)
        except httpx.HTTPError as error:
            raise TokenServiceError(f"cannot reach the introspection endpoint: {error}") from None
        if response.status_code != 200:
            raise TokenServiceError(f"the introspection endpoint answered HTTP "
                                    f"{response.status_code}")
        if len(response.content) > MAX_DOCUMENT_BYTES:
            raise TokenServiceError("the introspection endpoint's answer is too long")
        try:
            claims = response.json()
        except ValueError:
            raise TokenServiceError("the introspection endpoint's answer is not JSON") from None
        if not isinstance(claims, dict):
            raise TokenServiceError("the introspection endpoint's answer is not a JSON object")
        return claims
