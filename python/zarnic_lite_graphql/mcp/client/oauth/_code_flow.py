"""The authorization code flow with PKCE (S256) and `state`: the
authorization request's URL, and the checks on the redirect that answers
it (state, RFC 9207 `iss`, the error the server may send instead of a
code)."""
import secrets
import urllib.parse
from dataclasses import dataclass

from authlib.oauth2.rfc7636 import create_s256_code_challenge  # type: ignore[import-untyped]

from ._discovery import ServerMetadata
from ._errors import OAuthError
from ._urls import require_safe_endpoint, shown


@dataclass(frozen=True, slots=True)
class CodeRequest:
    """One authorization request: its URL and what checking its answer and
    redeeming its code need. The verifier and state stay out of a repr."""
    url: str
    redirect_uri: str
    state: str
    verifier: str

    def __repr__(self) -> str:
        return f"CodeRequest(url={shown(self.url)!r}, redirect_uri={self.redirect_uri!r})"


def require_pkce(metadata: ServerMetadata) -> None:
    """MCP clients refuse an authorization server that does not say it
    supports PKCE with S256."""
    methods = metadata.code_challenge_methods
    if not metadata.from_defaults and (methods is None or "S256" not in methods):
        raise OAuthError(f"the authorization server {shown(metadata.issuer)} does not "
                         "advertise PKCE with S256; refusing to sign in")


def code_request(metadata: ServerMetadata, client_id: str, redirect_uri: str,
                 scope: str | None, resource: str) -> CodeRequest:
    endpoint = require_safe_endpoint("authorization endpoint", metadata.authorization_endpoint)
    verifier = secrets.token_urlsafe(48)
    state = secrets.token_urlsafe(24)
    params = {"response_type": "code", "client_id": client_id, "redirect_uri": redirect_uri,
              "state": state, "code_challenge": create_s256_code_challenge(verifier),
              "code_challenge_method": "S256", "resource": resource}
    if scope:
        params["scope"] = scope
    parts = urllib.parse.urlsplit(endpoint)
    query = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
    query = [(k, v) for k, v in query if k not in params] + list(params.items())
    url = urllib.parse.urlunsplit(parts._replace(query=urllib.parse.urlencode(query)))
    return CodeRequest(url, redirect_uri, state, verifier)


def read_redirect(request: CodeRequest, metadata: ServerMetadata, redirect: str) -> str:
    """The code of the redirect that answered `request`, after its checks."""
    try:
        parts = urllib.parse.urlsplit(redirect)
    except ValueError:
        raise OAuthError("the sign-in's redirect is not a valid URL") from None
    params: dict[str, str] = {}
    for name, value in urllib.parse.parse_qsl(parts.query, keep_blank_values=True):
        if name in params:
            raise OAuthError(f"the sign-in's redirect repeats the parameter {name!r}")
        params[name] = value
    if not secrets.compare_digest(params.get("state", ""), request.state):
        raise OAuthError("the sign-in's redirect does not carry this sign-in's state; "
                         "refusing it")
    # RFC 9207: a present iss is compared as a string, whether or not the
    # server said it sends one; a server that said so must send it.
    iss = params.get("iss")
    if iss is not None and iss != metadata.issuer:
        raise OAuthError(f"the sign-in's redirect names the issuer {shown(iss)}, not "
                         f"{shown(metadata.issuer)}; refusing it")
    if iss is None and metadata.iss_parameter_supported:
        raise OAuthError(f"the sign-in's redirect has no iss, which {shown(metadata.issuer)} "
                         "promises; refusing it")
    error = params.get("error")
    if error is not None:
        description = params.get("error_description", "")
        raise OAuthError(f"the authorization server refused the sign-in: {error[:100]}"
                         + (f" ({description[:200]})" if description else ""))
    code = params.get("code")
    if not code:
        raise OAuthError("the sign-in's redirect carries no code")
    return code
