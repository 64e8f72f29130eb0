"""The authorization server's metadata (RFC 8414, or OpenID Connect
discovery as the fallback), read once to find its JWKS and introspection
endpoints; and the rule that keeps token traffic off plain HTTP except on
this machine."""
from __future__ import annotations

import ipaddress
from typing import Any
from urllib.parse import urlsplit

import httpx

from ._principal import TokenServiceError

FETCH_TIMEOUT_S = 10.0
MAX_DOCUMENT_BYTES = 1 << 20


def is_loopback_host(host: str) -> bool:
    """Whether `host` (a name or an address, brackets allowed) is this machine."""
    host = host.strip("[]").lower()
    if host == "localhost" or host.endswith(".localhost"):
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def secure_url(url: str) -> bool:
    """Whether `url` is https, or http to this machine."""
    parts = urlsplit(url)
    return parts.scheme == "https" or (parts.scheme == "http"
                                       and is_loopback_host(parts.hostname or ""))


def metadata_urls(issuer: str) -> list[str]:
    """Where the metadata of `issuer` may be, in the order they are tried:
    RFC 8414's well-known path inserted before the issuer's path, then
    OpenID Connect's, inserted and appended."""
    parts = urlsplit(issuer.rstrip("/"))
    origin = f"{parts.scheme}://{parts.netloc}"
    path = parts.path
    urls = [f"{origin}/.well-known/oauth-authorization-server{path}",
            f"{origin}/.well-known/openid-configuration{path}"]
    if path:
        urls.append(f"{origin}{path}/.well-known/openid-configuration")
    return urls


async def fetch_json(client: httpx.AsyncClient, url: str, what: str) -> dict[str, Any]:
    """GETs a JSON object; TokenServiceError naming `what` otherwise."""
    try:
        response = await client.get(url, headers={"Accept": "application/json"},
                                    timeout=FETCH_TIMEOUT_S, follow_redirects=False)
    except httpx.HTTPError as error:
        raise TokenServiceError(f"cannot fetch the {what} from {url}: {error}") from None
    if response.status_code != 200:
        raise TokenServiceError(f"the {what} at {url} answered HTTP {response.status_code}")
    if len(response.content) > MAX_DOCUMENT_BYTES:
        raise TokenServiceError(f"the {what} at {url} is longer than {MAX_DOCUMENT_BYTES} bytes")
    try:
        document = response.json()
    except ValueError:
        raise TokenServiceError(f"the {what} at {url} is not JSON") from None
    if not isinstance(document, dict):
        raise TokenServiceError(f"the {what} at {url} is not a JSON object")
    return document


async def authorization_server_metadata(client: httpx.AsyncClient, issuer: str) -> dict[str, Any]:
    """The metadata of `issuer`; its "issuer" must be `issuer` itself."""
    failures = []
    for url in metadata_urls(issuer):
        try:
            document = await fetch_json(client, url, "authorization server metadata")
        except TokenServiceError as error:
            failures.append(str(error))
            continue
        if document.get("issuer") != issuer:
            raise TokenServiceError(f"the metadata at {url} names the issuer "
                                    f"{document.get('issuer')!r}, not {issuer!r}")
        return document
    raise TokenServiceError("; ".join(failures))
