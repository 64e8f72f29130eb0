"""The grants a sign-in may use at the token endpoint, as forms: the
authorization code, the refresh token, client credentials (for machines),
the JWT-bearer grant (RFC 7523: a workload's identity token, or an identity
assertion) and the token exchange (RFC 8693) that trades an enterprise
identity provider's ID token for such an assertion."""
import pathlib

from ._client_auth import ClientIdentity, authenticate
from ._dpop import DpopKey
from ._errors import OAuthError
from ._fetch import Fetcher
from ._settings import IdentityProvider, OAuthSettings
from ._token_endpoint import post_token_request
from ._urls import require_safe_endpoint

JWT_BEARER = "urn:ietf:params:oauth:grant-type:jwt-bearer"
TOKEN_EXCHANGE = "urn:ietf:params:oauth:grant-type:token-exchange"
ID_TOKEN_TYPE = "urn:ietf:params:oauth:token-type:id_token"
ID_JAG_TYPE = "urn:ietf:params:oauth:token-type:id-jag"


def _with(form: dict[str, str], scope: str | None, resource: str | None) -> dict[str, str]:
    if scope:
        form["scope"] = scope
    if resource:
        form["resource"] = resource
    return form


def code_grant(code: str, redirect_uri: str, verifier: str, resource: str) -> dict[str, str]:
    return _with({"grant_type": "authorization_code", "code": code,
                  "redirect_uri": redirect_uri, "code_verifier": verifier}, None, resource)


def refresh_grant(refresh_token: str, resource: str) -> dict[str, str]:
    return _with({"grant_type": "refresh_token", "refresh_token": refresh_token}, None,
                 resource)


def client_credentials_grant(scope: str | None, resource: str) -> dict[str, str]:
    return _with({"grant_type": "client_credentials"}, scope, resource)


def jwt_bearer_grant(assertion: str, scope: str | None, resource: str) -> dict[str, str]:
    return _with({"grant_type": JWT_BEARER, "assertion": assertion}, scope, resource)


def workload_assertion(settings: OAuthSettings) -> str:
    """The workload's identity token: the configured value, or the file's
    content read now (platforms rotate such files)."""
    if settings.assertion_file is not None:
        try:
            text = pathlib.Path(settings.assertion_file).expanduser().read_text().strip()
        except OSError as exc:
            raise OAuthError(f"the assertion file {settings.assertion_file} cannot be read "
                             f"({exc.strerror or type(exc).__name__})") from None
        if not text:
            raise OAuthError(f"the assertion file {settings.assertion_file} is empty")
        return text
    if not settings.assertion:
        raise OAuthError("the jwt_bearer grant needs \"oauth\".assertion or assertionFile")
    return settings.assertion


async def identity_assertion(fetcher: Fetcher, idp: IdentityProvider, audience: str,
                             resource: str, scope: str | None,
                             dpop: DpopKey | None = None) -> str:
    """Trades the user's ID token at the identity provider for an identity
    assertion for the authorization server `audience`."""
    endpoint = require_safe_endpoint("identity provider's token endpoint", idp.token_endpoint)
    identity = ClientIdentity(idp.issuer or endpoint, idp.client_id, idp.client_secret,
                              "client_secret_post" if idp.client_secret else "none", "config")
    form, headers = authenticate(identity, idp.issuer or endpoint, _with({
        "grant_type": TOKEN_EXCHANGE, "requested_token_type": ID_JAG_TYPE,
        "subject_token": idp.id_token, "subject_token_type": ID_TOKEN_TYPE,
        "audience": audience}, scope, resource))
    answer = await post_token_request(fetcher, endpoint, form, headers, None)
    token = answer.get("access_token")
    if answer.get("issued_token_type") != ID_JAG_TYPE or not isinstance(token, str) or \
            not token:
        raise OAuthError("the identity provider's answer holds no identity assertion")
    return token
