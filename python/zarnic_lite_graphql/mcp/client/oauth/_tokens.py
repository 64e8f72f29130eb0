"""The tokens a sign-in holds, read from a token endpoint's answer and kept
in a store's record. A repr shows when they expire, never what they are."""
import time
from dataclasses import dataclass
from typing import Any

from ._errors import OAuthError

# A token this close to its expiry (or half its lifetime, for a short-lived
# one) is refreshed before it is used.
REFRESH_MARGIN_S = 60.0


@dataclass(frozen=True, slots=True)
class Tokens:
    access_token: str
    token_type: str = "Bearer"
    expires_at: float | None = None
    refresh_token: str | None = None
    scope: str | None = None
    refresh_at: float | None = None

    def __repr__(self) -> str:
        return (f"Tokens(token_type={self.token_type!r}, expires_at={self.expires_at!r}, "
                f"refresh_token={'<hidden>' if self.refresh_token else None}, "
                f"scope={self.scope!r})")

    def fresh(self, now: float | None = None) -> bool:
        due = self.refresh_at if self.refresh_at is not None else (
            self.expires_at - REFRESH_MARGIN_S if self.expires_at is not None else None)
        return due is None or (now if now is not None else time.time()) < due

    @property
    def scopes(self) -> list[str]:
        return (self.scope or "").split()

    def to_record(self) -> dict[str, Any]:
        record: dict[str, Any] = {"access_token": self.access_token,
                                  "token_type": self.token_type}
        for name in ("expires_at", "refresh_token", "scope", "refresh_at"):
            if getattr(self, name) is not None:
                record[name] = getattr(self, name)
        return record

    @classmethod
    def from_record(cls, record: Any) -> "Tokens | None":
        if not isinstance(record, dict) or not isinstance(record.get("access_token"), str):
            return None
        expires = record.get("expires_at")
        refresh = record.get("refresh_token")
        scope = record.get("scope")
        due = record.get("refresh_at")
        return cls(record["access_token"], str(record.get("token_type") or "Bearer"),
                   float(expires) if isinstance(expires, (int, float)) else None,
                   refresh if isinstance(refresh, str) else None,
                   scope if isinstance(scope, str) else None,
                   float(due) if isinstance(due, (int, float)) else None)


def tokens_from_answer(answer: dict[str, Any], previous: Tokens | None = None,
                       requested_scope: str | None = None) -> Tokens:
    """The tokens of a successful token endpoint answer. A refresh that
    returns no new refresh token keeps the old one (RFC 6749, 6)."""
    access = answer.get("access_token")
    if not isinstance(access, str) or not access:
        raise OAuthError("the token endpoint's answer has no access_token")
    token_type = answer.get("token_type")
    if not isinstance(token_type, str) or token_type.lower() not in ("bearer", "dpop"):
        raise OAuthError("the token endpoint's answer has no supported token_type")
    expires_in = answer.get("expires_in")
    now = time.time()
    lifetime = (float(expires_in) if isinstance(expires_in, (int, float))
                and not isinstance(expires_in, bool) and expires_in >= 0 else None)
    expires_at = now + lifetime if lifetime is not None else None
    refresh_at = (now + lifetime - min(REFRESH_MARGIN_S, lifetime / 2)
                  if lifetime is not None else None)
    refresh = answer.get("refresh_token")
    if not isinstance(refresh, str) or not refresh:
        refresh = previous.refresh_token if previous is not None else None
    scope = answer.get("scope")
    if not isinstance(scope, str):
        scope = requested_scope if requested_scope is not None else (
            previous.scope if previous is not None else None)
    return Tokens(access, "DPoP" if token_type.lower() == "dpop" else "Bearer", expires_at,
                  refresh, scope, refresh_at)
