"""Who the client is at an authorization server, and how it proves it at
the token endpoint: `client_secret_basic`, `client_secret_post`, `none`
(Authlib's encoders) or `private_key_jwt` (an RFC 7523 assertion)."""
import urllib.parse
from dataclasses import dataclass, field
from typing import Any

from authlib.oauth2.auth import ClientAuth  # type: ignore[import-untyped]

from ._errors import OAuthError
from ._keys import Key, client_assertion

ASSERTION_TYPE = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"


@dataclass(frozen=True, slots=True)
class ClientIdentity:
    """A client id at one authorization server, with its secret (when it has
    one) and the method it authenticates with. `source` says where it came
    from: "config", "metadata_document" or "registered"."""
    issuer: str
    client_id: str
    client_secret: str | None = None
    auth_method: str = "none"
    source: str = "registered"
    redirect_uris: tuple[str, ...] = field(default=())

    def __repr__(self) -> str:
        return (f"ClientIdentity(issuer={self.issuer!r}, client_id={self.client_id!r}, "
                f"auth_method={self.auth_method!r}, source={self.source!r}"
                f"{', client_secret=<hidden>' if self.client_secret else ''})")

    def to_record(self) -> dict[str, Any]:
        return {"client_id": self.client_id, "client_secret": self.client_secret,
                "auth_method": self.auth_method, "source": self.source,
                "redirect_uris": list(self.redirect_uris)}

    @classmethod
    def from_record(cls, issuer: str, record: Any) -> "ClientIdentity | None":
        if not isinstance(record, dict) or not isinstance(record.get("client_id"), str):
            return None
        secret = record.get("client_secret")
        uris = record.get("redirect_uris")
        return cls(issuer, record["client_id"], secret if isinstance(secret, str) else None,
                   str(record.get("auth_method") or "none"),
                   str(record.get("source") or "registered"),
                   tuple(u for u in uris if isinstance(u, str)) if isinstance(uris, list)
                   else ())


def choose_method(supported: tuple[str, ...] | None, has_secret: bool, has_key: bool,
                  wanted: str | None = None) -> str:
    """The token endpoint authentication method: the one asked for, else the
    first that the client can use and the server supports (RFC 8414's
    default, client_secret_basic, where the server lists none)."""
    if wanted is not None:
        return wanted
    offered = supported if supported is not None else ("client_secret_basic",)
    usable = ([m for m in ("private_key_jwt",) if has_key] +
              [m for m in ("client_secret_basic", "client_secret_post") if has_secret])
    for method in usable:
        if method in offered:
            return method
    if usable and supported is None:
        return usable[0]
    if "none" in offered or not usable:
        return "none"
    return usable[0]


def authenticate(identity: ClientIdentity, audience: str, data: dict[str, str],
                 key: tuple[Key, str] | None = None) -> tuple[dict[str, str], dict[str, str]]:
    """The token request's form and headers with the client's authentication
    added."""
    method = identity.auth_method
    headers: dict[str, str] = {}
    if method == "private_key_jwt":
        if key is None:
            raise OAuthError("private_key_jwt needs \"oauth\".privateKeyFile")
        return ({**data, "client_id": identity.client_id,
                 "client_assertion_type": ASSERTION_TYPE,
                 "client_assertion": client_assertion(identity.client_id, audience, *key)},
                headers)
    if method in ("client_secret_basic", "client_secret_post") and not identity.client_secret:
        raise OAuthError(f"{method} needs a client secret")
    if method == "client_secret_basic":
        # RFC 6749 2.3.1: id and secret are form-encoded before Basic.
        auth = ClientAuth(urllib.parse.quote(identity.client_id, safe=""),
                          urllib.parse.quote(identity.client_secret or "", safe=""), method)
        _, headers, _ = auth.prepare("POST", "", {}, "")
        return dict(data), {"authorization": headers["Authorization"]}
    if method == "client_secret_post":
        auth = ClientAuth(identity.client_id, identity.client_secret, method)
        _, _, body = auth.prepare("POST", "", {}, urllib.parse.urlencode(data))
        return dict(urllib.parse.parse_qsl(body, keep_blank_values=True)), headers
    if method == "none":
        return {**data, "client_id": identity.client_id}, headers
    raise OAuthError(f"the token endpoint authentication method {method!r} is not supported")
