"""From an `Authorization` header to a client: a static client's token, a
JWT checked against the issuer's keys, or an opaque token asked about by
introspection, in that order."""
from __future__ import annotations

import re
from collections.abc import Sequence

from ._introspection import Introspector
from ._jwt import JwtVerifier, looks_like_jwt
from ._principal import AuthError, Principal
from ._static_tokens import StaticTokens

# RFC 6750's b64token.
_TOKEN = re.compile(r"[A-Za-z0-9\-._~+/]+=*")
MAX_TOKEN_CHARS = 16 * 1024


def bearer_token(authorization: str | None) -> str:
    """The token of an `Authorization: Bearer ...` header; AuthError
    ("invalid_request" when there is none, "invalid_token" when it is
    malformed)."""
    if authorization is None or not authorization.strip():
        raise AuthError("invalid_request", "no access token: send Authorization: Bearer <token>")
    scheme, _, token = authorization.strip().partition(" ")
    if scheme.lower() != "bearer":
        raise AuthError("invalid_request", "the Authorization header must use the Bearer scheme")
    token = token.strip()
    if len(token) > MAX_TOKEN_CHARS or _TOKEN.fullmatch(token) is None:
        raise AuthError("invalid_token", "the access token is malformed")
    return token


class Authenticator:
    """Authenticates requests for one gateway.

    `required_scopes` are the scopes every OAuth token must grant (a token
    without one of them gets 403 insufficient_scope naming it); static
    clients need none.
    """

    def __init__(self, *, static: StaticTokens | None = None, jwt: JwtVerifier | None = None,
                 introspector: Introspector | None = None,
                 required_scopes: Sequence[str] = ()) -> None:
        if static is None and jwt is None and introspector is None:
            raise ValueError("an authenticator needs static tokens, an issuer or introspection")
        self.static = static
        self.jwt = jwt
        self.introspector = introspector
        self.required_scopes = tuple(required_scopes)

    def replace_static(self, static: StaticTokens | None) -> None:
        """New static clients (a reload): the next request sees them."""
        self.static = static

    async def aclose(self) -> None:
        if self.jwt is not None:
            await self.jwt.aclose()
        if self.introspector is not None:
            await self.introspector.aclose()

    async def authenticate(self, authorization: str | None) -> Principal:
        """The client the header authenticates, or AuthError (or
        TokenServiceError when the authorization server cannot be asked)."""
        token = bearer_token(authorization)
        if self.static is not None:
            principal = self.static.match(token)
            if principal is not None:
                return principal
        if self.jwt is not None and (looks_like_jwt(token) or self.introspector is None):
            principal = await self.jwt.verify(token)
        elif self.introspector is not None:
            principal = await self.introspector.verify(token)
        else:
            raise AuthError("invalid_token", "the access token is not valid")
        for scope in self.required_scopes:
            if scope not in principal.scopes:
                raise AuthError("insufficient_scope", f"the token lacks the scope {scope!r}",
                                scope=" ".join(self.required_scopes))
        return principal
