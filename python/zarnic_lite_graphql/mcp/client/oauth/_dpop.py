"""DPoP (RFC 9449): proofs that bind tokens to a key of the client's own.

Each request to the token endpoint or to the server carries a fresh proof,
signed with the sign-in's key (ES256, kept with its tokens so that tokens
stay usable across runs): the method, the URL without query or fragment,
the time, a unique id, the server's latest nonce for that origin, and at the
server a hash of the access token."""
import base64
import hashlib
import secrets
import time
import urllib.parse
from typing import Any

from joserfc.jwk import ECKey

from ._keys import sign
from ._urls import origin

ALGORITHM = "ES256"


def _htu(url: str) -> str:
    parts = urllib.parse.urlsplit(url)
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, parts.path, "", ""))


class DpopKey:
    """One sign-in's proof key and the nonces its servers gave."""

    def __init__(self, key: ECKey | None = None) -> None:
        self._key = key if key is not None else ECKey.generate_key("P-256")
        self._public = self._key.as_dict(private=False)
        self._nonces: dict[tuple[str, str, int | None], str] = {}

    def __repr__(self) -> str:
        return f"DpopKey(thumbprint={self.thumbprint()!r})"

    def thumbprint(self) -> str:
        return str(self._key.thumbprint())

    def to_record(self) -> dict[str, Any]:
        return dict(self._key.as_dict(private=True))

    @classmethod
    def from_record(cls, record: Any) -> "DpopKey | None":
        if not isinstance(record, dict):
            return None
        try:
            return cls(ECKey.import_key(record))
        except Exception:  # noqa: BLE001 - an unreadable key is replaced
            return None

    def take_nonce(self, url: str, nonce: str | None) -> bool:
        """Keeps a server's nonce; True when it is a new one."""
        if not nonce:
            return False
        where = origin(url)
        if self._nonces.get(where) == nonce:
            return False
        self._nonces[where] = nonce
        return True

    def proof(self, method: str, url: str, access_token: str | None = None) -> str:
        claims: dict[str, Any] = {"jti": secrets.token_urlsafe(16), "htm": method.upper(),
                                  "htu": _htu(url), "iat": int(time.time())}
        nonce = self._nonces.get(origin(url))
        if nonce is not None:
            claims["nonce"] = nonce
        if access_token is not None:
            digest = hashlib.sha256(access_token.encode("ascii")).digest()
            claims["ath"] = base64.urlsafe_b64encode(digest).rstrip(b"=").decode()
        return sign(claims, self._key, ALGORITHM, {"typ": "dpop+jwt", "jwk": self._public})
