"""Signing keys: the client's own (`privateKeyFile`, for private_key_jwt)
and signed JWTs made with them, through joserfc."""
import pathlib
import secrets
import time
from typing import Any

from joserfc import jwt
from joserfc.jwk import ECKey, OKPKey, RSAKey

from ._errors import OAuthError

Key = ECKey | RSAKey | OKPKey
ASSERTION_LIFETIME_S = 300


def load_private_key(path: str, algorithm: str | None) -> tuple[Key, str]:
    """The key of a PEM file and the algorithm it signs with (the given one,
    else the usual one of its kind)."""
    try:
        pem = pathlib.Path(path).expanduser().read_bytes()
    except OSError as exc:
        raise OAuthError(f"the private key file {path} cannot be read "
                         f"({exc.strerror or type(exc).__name__})") from None
    for kind in (ECKey, RSAKey, OKPKey):
        try:
            key: Key = kind.import_key(pem)
        except Exception:  # noqa: BLE001 - each kind refuses the others in its own way
            continue
        if not key.is_private:
            raise OAuthError(f"the key file {path} holds a public key, not a private one")
        if algorithm is None:
            if isinstance(key, ECKey):
                algorithm = {"P-256": "ES256", "P-384": "ES384", "P-521": "ES512"}.get(
                    key.curve_name, "ES256")
            elif isinstance(key, RSAKey):
                algorithm = "RS256"
            else:
                algorithm = "EdDSA"
        return key, algorithm
    raise OAuthError(f"the key file {path} holds no private key in PEM form")


def sign(claims: dict[str, Any], key: Key, algorithm: str,
         header: dict[str, Any] | None = None) -> str:
    return jwt.encode({"alg": algorithm, **(header or {})}, claims, key,
                      algorithms=[algorithm])


def client_assertion(client_id: str, audience: str, key: Key, algorithm: str) -> str:
    """An RFC 7523 client assertion: the client's id as issuer and subject,
    the authorization server's issuer as audience, short-lived, never
    reused."""
    now = int(time.time())
    return sign({"iss": client_id, "sub": client_id, "aud": audience, "iat": now,
                 "exp": now + ASSERTION_LIFETIME_S, "jti": secrets.token_urlsafe(16)},
                key, algorithm, {"typ": "JWT"})
