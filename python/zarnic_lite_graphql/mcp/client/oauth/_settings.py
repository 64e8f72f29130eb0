"""The `"oauth"` object of an HTTP server's config entry, read and checked.

    "oauth": {"clientId": "app", "clientSecret": "${APP_SECRET}",
              "scopes": ["files:read"], "redirectPort": 8765}

Values that are secrets (`clientSecret`, `assertion`, the identity
provider's `clientSecret` and `idToken`) may be `${NAME}` references to
environment variables, resolved by `resolve`; no value is ever shown in a
repr or an error. Every key is optional: an empty object (or none at all)
signs in with what the servers' metadata offers.
"""
import os
import re
from collections.abc import Mapping
from dataclasses import dataclass, replace
from typing import Any

from ._errors import OAuthError

GRANTS = ("authorization_code", "client_credentials", "jwt_bearer", "token_exchange")
AUTH_METHODS = ("client_secret_basic", "client_secret_post", "none", "private_key_jwt")
SIGNING_ALGORITHMS = ("ES256", "ES384", "RS256", "PS256", "EdDSA")
DEFAULT_CONSENT_TIMEOUT_S = 300.0
_ENV_REFERENCE = re.compile(r"\$\{([^}]*)\}")

_KEYS = frozenset({
    "clientId", "clientSecret", "clientMetadataUrl", "clientName", "scopes", "redirectPort",
    "grant", "tokenEndpointAuthMethod", "privateKeyFile", "signingAlgorithm", "dpop",
    "assertion", "assertionFile", "identityProvider", "consentTimeout", "authorizationServer",
})
_IDP_KEYS = frozenset({"tokenEndpoint", "clientId", "clientSecret", "idToken", "issuer"})
_SECRETS = ("client_secret", "assertion")


@dataclass(frozen=True, slots=True)
class IdentityProvider:
    """The enterprise identity provider of the `token_exchange` grant: its
    token endpoint trades the user's ID token for an identity assertion that
    the server's authorization server accepts (JWT-bearer)."""
    token_endpoint: str
    client_id: str
    client_secret: str | None = None
    id_token: str = ""
    issuer: str | None = None

    def __repr__(self) -> str:
        return f"IdentityProvider(token_endpoint={self.token_endpoint!r})"


@dataclass(frozen=True, slots=True)
class OAuthSettings:
    client_id: str | None = None
    client_secret: str | None = None
    client_metadata_url: str | None = None
    client_name: str = "zarnic-lite-graphql"
    scopes: tuple[str, ...] | None = None
    redirect_port: int = 0
    grant: str = "authorization_code"
    token_endpoint_auth_method: str | None = None
    private_key_file: str | None = None
    signing_algorithm: str | None = None
    dpop: bool = False
    assertion: str | None = None
    assertion_file: str | None = None
    identity_provider: IdentityProvider | None = None
    consent_timeout: float = DEFAULT_CONSENT_TIMEOUT_S
    authorization_server: str | None = None

    def __repr__(self) -> str:
        shown = [f"grant={self.grant!r}"]
        if self.client_id is not None:
            shown.append(f"client_id={self.client_id!r}")
        for name in ("client_secret", "assertion"):
            if getattr(self, name) is not None:
                shown.append(f"{name}=<hidden>")
        if self.scopes is not None:
            shown.append(f"scopes={list(self.scopes)!r}")
        if self.dpop:
            shown.append("dpop=True")
        return f"OAuthSettings({', '.join(shown)})"

    @property
    def interactive(self) -> bool:
        """Whether signing in needs a person's consent."""
        return self.grant == "authorization_code"


def read_settings(about: str, value: Any) -> OAuthSettings:
    """Reads an entry's `"oauth"` value (`about` names the server)."""
    if value is True:
        return OAuthSettings()
    if not isinstance(value, Mapping):
        raise OAuthError(f"{about}: \"oauth\" must be an object")
    unknown = sorted(set(value) - _KEYS)
    if unknown:
        raise OAuthError(f"{about}: \"oauth\" has unknown keys: {', '.join(unknown)}")

    def text(key: str, source: Mapping[str, Any] = value) -> str | None:
        item = source.get(key)
        if item is not None and (not isinstance(item, str) or not item):
            raise OAuthError(f"{about}: \"oauth\".{key} must be a non-empty string")
        return item

    scopes = value.get("scopes")
    if scopes is not None:
        if isinstance(scopes, str):
            scopes = scopes.split()
        if not isinstance(scopes, list) or not all(
                isinstance(s, str) and s and " " not in s for s in scopes):
            raise OAuthError(f"{about}: \"oauth\".scopes must be a list of scope names")
    port = value.get("redirectPort", 0)
    if isinstance(port, bool) or not isinstance(port, int) or not 0 <= port <= 65535:
        raise OAuthError(f"{about}: \"oauth\".redirectPort must be a port number (0: any free)")
    grant = value.get("grant", "authorization_code")
    if grant not in GRANTS:
        raise OAuthError(f"{about}: \"oauth\".grant must be one of {', '.join(GRANTS)}")
    method = text("tokenEndpointAuthMethod")
    if method is not None and method not in AUTH_METHODS:
        raise OAuthError(f"{about}: \"oauth\".tokenEndpointAuthMethod must be one of "
                         f"{', '.join(AUTH_METHODS)}")
    algorithm = text("signingAlgorithm")
    if algorithm is not None and algorithm not in SIGNING_ALGORITHMS:
        raise OAuthError(f"{about}: \"oauth\".signingAlgorithm must be one of "
                         f"{', '.join(SIGNING_ALGORITHMS)}")
    dpop = value.get("dpop", False)
    if not isinstance(dpop, bool):
        raise OAuthError(f"{about}: \"oauth\".dpop must be true or false")
    timeout = value.get("consentTimeout", DEFAULT_CONSENT_TIMEOUT_S)
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout > 0:
        raise OAuthError(f"{about}: \"oauth\".consentTimeout must be a positive number of "
                         "seconds")
    idp_value = value.get("identityProvider")
    idp = None
    if idp_value is not None:
        if not isinstance(idp_value, Mapping) or set(idp_value) - _IDP_KEYS:
            raise OAuthError(f"{about}: \"oauth\".identityProvider must be an object with "
                             f"the keys {', '.join(sorted(_IDP_KEYS))}")
        endpoint = text("tokenEndpoint", idp_value)
        client_id = text("clientId", idp_value)
        id_token = text("idToken", idp_value)
        if endpoint is None or client_id is None or id_token is None:
            raise OAuthError(f"{about}: \"oauth\".identityProvider needs tokenEndpoint, "
                             "clientId and idToken")
        idp = IdentityProvider(endpoint, client_id, text("clientSecret", idp_value), id_token,
                               text("issuer", idp_value))
    settings = OAuthSettings(
        client_id=text("clientId"), client_secret=text("clientSecret"),
        client_metadata_url=text("clientMetadataUrl"),
        client_name=text("clientName") or "zarnic-lite-graphql",
        scopes=tuple(scopes) if scopes is not None else None, redirect_port=port, grant=grant,
        token_endpoint_auth_method=method, private_key_file=text("privateKeyFile"),
        signing_algorithm=algorithm, dpop=dpop, assertion=text("assertion"),
        assertion_file=text("assertionFile"), identity_provider=idp,
        consent_timeout=float(timeout), authorization_server=text("authorizationServer"))
    if settings.client_secret is not None and settings.client_id is None:
        raise OAuthError(f"{about}: \"oauth\".clientSecret needs a clientId")
    if grant == "client_credentials" and settings.client_id is None:
        raise OAuthError(f"{about}: the client_credentials grant needs \"oauth\".clientId")
    if grant == "client_credentials" and settings.client_secret is None and \
            settings.private_key_file is None:
        raise OAuthError(f"{about}: the client_credentials grant needs clientSecret or "
                         "privateKeyFile")
    if grant == "jwt_bearer" and settings.assertion is None and settings.assertion_file is None:
        raise OAuthError(f"{about}: the jwt_bearer grant needs \"oauth\".assertion or "
                         "assertionFile")
    if grant == "token_exchange" and idp is None:
        raise OAuthError(f"{about}: the token_exchange grant needs \"oauth\".identityProvider")
    if settings.client_metadata_url is not None and \
            not settings.client_metadata_url.startswith("https://"):
        raise OAuthError(f"{about}: \"oauth\".clientMetadataUrl must be an https:// URL")
    return settings


def resolve(about: str, settings: OAuthSettings,
            environ: Mapping[str, str] | None = None) -> OAuthSettings:
    """The settings with every `${NAME}` in a secret replaced by that
    environment variable; a missing one is an error naming it, not a value."""
    env = os.environ if environ is None else environ

    def sub(key: str, template: str | None) -> str | None:
        if template is None:
            return None

        def take(match: re.Match[str]) -> str:
            variable = match.group(1)
            found = env.get(variable)
            if found is None:
                raise OAuthError(f"{about}: \"oauth\".{key} needs the environment variable "
                                 f"{variable}, which is not set")
            return found
        return _ENV_REFERENCE.sub(take, template)
    idp = settings.identity_provider
    if idp is not None:
        idp = replace(idp, client_secret=sub("identityProvider.clientSecret", idp.client_secret),
                      id_token=sub("identityProvider.idToken", idp.id_token) or "")
    return replace(settings, client_secret=sub("clientSecret", settings.client_secret),
                   assertion=sub("assertion", settings.assertion), identity_provider=idp)


__all__ = ["AUTH_METHODS", "GRANTS", "IdentityProvider", "OAuthSettings", "read_settings",
           "resolve"]
