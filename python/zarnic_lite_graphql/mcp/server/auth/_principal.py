"""Who is calling: the client a request was authenticated as, and the
errors that refuse a request before anything runs."""
from __future__ import annotations

from dataclasses import dataclass, field, replace


@dataclass(frozen=True, slots=True)
class Principal:
    """An authenticated client.

    `name` is what policies and the audit log know it by: a static client's
    name, or a token's `client_id` (else its subject). `subject` is the
    token's `sub` when there is one. `scopes` are the scopes the token
    grants (a static client has none).
    """

    name: str
    subject: str | None = None
    scopes: frozenset[str] = frozenset()
    kind: str = "token"
    """"static", "jwt" or "introspection": how it was authenticated."""
    expires_at: float | None = field(default=None, compare=False)
    """When its token expires (seconds since the epoch), if known."""


def kept_until(principal: Principal, limit: float) -> Principal:
    """The copy of `principal` that a cache of checked tokens keeps: valid
    until its token expires or until `limit`, whichever comes first."""
    expires = principal.expires_at
    return replace(principal, expires_at=limit if expires is None else min(expires, limit))


class AuthError(Exception):
    """A request is refused before it runs.

    `error` is the OAuth error code that goes into `WWW-Authenticate`:
    "invalid_request" (no usable Authorization header), "invalid_token"
    (bad, expired, or for another resource; HTTP 401) or
    "insufficient_scope" (HTTP 403, with the scope it needs). The message
    says why, and never holds the token.
    """

    def __init__(self, error: str, message: str, *, scope: str | None = None) -> None:
        super().__init__(message)
        self.error = error
        self.message = message
        self.scope = scope

    @property
    def status(self) -> int:
        return 403 if self.error == "insufficient_scope" else 401


class TokenServiceError(Exception):
    """The authorization server could not be asked (its JWKS or its
    introspection endpoint is unreachable or answers nonsense): not the
    client's fault, so it is answered 503, not 401."""
