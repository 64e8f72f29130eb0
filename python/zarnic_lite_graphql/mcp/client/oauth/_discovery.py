"""Finding who signs a server's users in: the server's protected resource
metadata (RFC 9728), then its authorization server's metadata (RFC 8414 or
OpenID Connect discovery), in the orders MCP gives.

The protected resource metadata is looked for at the URL of the server's
challenge, then at the path-based well-known URL, then at the root one. Its
`resource` must name the server. A server without one (MCP's 2025-03-26
revision) is its own authorization server: metadata at its origin, and
without that the default endpoints `/authorize`, `/token` and `/register`.
An issuer's metadata must name the issuer it was fetched for.
"""
import logging
import urllib.parse
from dataclasses import dataclass, field
from typing import Any

from ._errors import OAuthError
from ._fetch import Fetcher
from ._urls import (authorization_server_urls, canonical_resource, origin, origin_url,
                    protected_resource_urls, require_safe_endpoint, shown)

log = logging.getLogger("zarnic_lite_graphql.mcp.oauth")


@dataclass(frozen=True, slots=True)
class ResourceMetadata:
    resource: str
    authorization_servers: tuple[str, ...]
    scopes_supported: tuple[str, ...] | None = None
    dpop_bound: bool = False
    raw: dict[str, Any] = field(default_factory=dict, compare=False, repr=False)


@dataclass(frozen=True, slots=True)
class ServerMetadata:
    issuer: str
    authorization_endpoint: str | None
    token_endpoint: str
    registration_endpoint: str | None = None
    scopes_supported: tuple[str, ...] | None = None
    auth_methods: tuple[str, ...] | None = None
    signing_algorithms: tuple[str, ...] | None = None
    grant_types: tuple[str, ...] | None = None
    code_challenge_methods: tuple[str, ...] | None = None
    client_id_metadata_documents: bool = False
    iss_parameter_supported: bool = False
    dpop_algorithms: tuple[str, ...] | None = None
    from_defaults: bool = False    # no metadata: the 2025-03-26 default endpoints


def _strings(value: Any) -> tuple[str, ...] | None:
    if isinstance(value, list) and all(isinstance(item, str) for item in value):
        return tuple(value)
    return None


def resource_matches(named: str, server_url: str) -> bool:
    """Whether a metadata document's `resource` names the server: the same
    origin, and a path that is the server's or one of its parents."""
    try:
        if origin(named) != origin(server_url):
            return False
        have = urllib.parse.urlsplit(canonical_resource(named)).path.rstrip("/")
        want = urllib.parse.urlsplit(canonical_resource(server_url)).path.rstrip("/")
    except ValueError:
        return False
    return want == have or want.startswith(have + "/")


async def fetch_resource_metadata(fetcher: Fetcher, server_url: str,
                                  challenge_url: str | None) -> ResourceMetadata | None:
    """The server's protected resource metadata, or None when it has none."""
    candidates = protected_resource_urls(server_url)
    if challenge_url:
        try:
            require_safe_endpoint("protected resource metadata URL", challenge_url)
            candidates.insert(0, challenge_url)
        except OAuthError as exc:
            log.warning("server %s: ignoring its resource_metadata URL: %s", shown(server_url),
                        exc)
    for url in candidates:
        status, document = await fetcher.get_json(url)
        if document is None:
            log.debug("protected resource metadata at %s: HTTP %d", shown(url), status)
            continue
        resource = document.get("resource")
        if not isinstance(resource, str) or not resource_matches(resource, server_url):
            raise OAuthError(
                f"the protected resource metadata of {shown(server_url)} names another "
                f"resource ({shown(resource) if isinstance(resource, str) else 'none'}); "
                "refusing to sign in")
        servers = _strings(document.get("authorization_servers")) or ()
        return ResourceMetadata(resource, servers, _strings(document.get("scopes_supported")),
                                document.get("dpop_bound_access_tokens_required") is True,
                                document)
    return None


def _server_metadata(issuer: str, document: dict[str, Any]) -> ServerMetadata:
    token = require_safe_endpoint("token endpoint", document.get("token_endpoint"))
    authorization = document.get("authorization_endpoint")
    if authorization is not None:
        authorization = require_safe_endpoint("authorization endpoint", authorization)
    registration = document.get("registration_endpoint")
    if registration is not None:
        registration = require_safe_endpoint("registration endpoint", registration)
    return ServerMetadata(
        issuer=issuer, authorization_endpoint=authorization, token_endpoint=token,
        registration_endpoint=registration,
        scopes_supported=_strings(document.get("scopes_supported")),
        auth_methods=_strings(document.get("token_endpoint_auth_methods_supported")),
        signing_algorithms=_strings(
            document.get("token_endpoint_auth_signing_alg_values_supported")),
        grant_types=_strings(document.get("grant_types_supported")),
        code_challenge_methods=_strings(document.get("code_challenge_methods_supported")),
        client_id_metadata_documents=document.get(
            "client_id_metadata_document_supported") is True,
        iss_parameter_supported=document.get(
            "authorization_response_iss_parameter_supported") is True,
        dpop_algorithms=_strings(document.get("dpop_signing_alg_values_supported")))


async def fetch_server_metadata(fetcher: Fetcher, issuer: str,
                                legacy: bool = False) -> ServerMetadata | None:
    """The issuer's metadata from the first of its well-known URLs that has
    it, or None when none has. `legacy`: the metadata of a 2025-03-26
    server, fetched at its origin because no one named an issuer; its
    issuer then need only be of that origin."""
    require_safe_endpoint("authorization server", issuer)
    for url in authorization_server_urls(issuer):
        status, document = await fetcher.get_json(url)
        if document is None:
            log.debug("authorization server metadata at %s: HTTP %d", shown(url), status)
            continue
        named = document.get("issuer")
        if legacy and isinstance(named, str) and origin(named) == origin(issuer):
            return _server_metadata(named, document)
        if named != issuer:
            raise OAuthError(f"the authorization server metadata at {shown(url)} names the "
                             f"issuer {shown(named) if isinstance(named, str) else 'none'}, "
                             f"not {shown(issuer)}; refusing to sign in")
        return _server_metadata(issuer, document)
    return None


def default_endpoints(server_url: str) -> ServerMetadata:
    """The endpoints of a 2025-03-26 server that publishes no metadata."""
    base = origin_url(server_url)
    return ServerMetadata(issuer=base, authorization_endpoint=base + "/authorize",
                          token_endpoint=base + "/token", registration_endpoint=base + "/register",
                          code_challenge_methods=("S256",), from_defaults=True)


async def discover(fetcher: Fetcher, server_url: str, challenge_url: str | None,
                   preferred_issuer: str | None = None
                   ) -> tuple[ResourceMetadata | None, ServerMetadata]:
    """The server's resource metadata (when it has any) and the metadata of
    the authorization server to use: the configured one when the resource
    names it, else the first it names."""
    resource = await fetch_resource_metadata(fetcher, server_url, challenge_url)
    if resource is None:
        legacy = await fetch_server_metadata(fetcher, origin_url(server_url), legacy=True)
        return None, legacy or default_endpoints(server_url)
    issuers = list(resource.authorization_servers)
    if not issuers:
        raise OAuthError(f"the protected resource metadata of {shown(server_url)} names no "
                         "authorization server")
    if preferred_issuer is not None and preferred_issuer in issuers:
        issuers.remove(preferred_issuer)
        issuers.insert(0, preferred_issuer)
    metadata = await fetch_server_metadata(fetcher, issuers[0])
    if metadata is None:
        raise OAuthError(f"the authorization server {shown(issuers[0])} publishes no metadata")
    return resource, metadata
