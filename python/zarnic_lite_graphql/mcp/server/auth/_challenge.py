"""What a client is told about authenticating here: the protected resource
metadata (RFC 9728) at its well-known path, and the `WWW-Authenticate`
header of a 401 (no token, or a bad one) and of a 403 (a token without the
scope an operation needs, so that the client can ask for it: step-up)."""
from __future__ import annotations

from collections.abc import Sequence
from typing import Any
from urllib.parse import urlsplit

WELL_KNOWN = "/.well-known/oauth-protected-resource"


def metadata_path(resource: str) -> str:
    """The path of the metadata of `resource`: the well-known prefix
    before the resource's own path."""
    path = urlsplit(resource).path.rstrip("/")
    return WELL_KNOWN + path


def metadata_url(resource: str) -> str:
    parts = urlsplit(resource)
    return f"{parts.scheme}://{parts.netloc}{metadata_path(resource)}"


def protected_resource_metadata(resource: str, authorization_servers: Sequence[str],
                                scopes: Sequence[str], *,
                                name: str = "zarnic-lite-graphql gateway") -> dict[str, Any]:
    document: dict[str, Any] = {"resource": resource,
                                "authorization_servers": list(authorization_servers),
                                "bearer_methods_supported": ["header"],
                                "resource_name": name}
    if scopes:
        document["scopes_supported"] = list(scopes)
    return document


def _quoted(value: str) -> str:
    cleaned = "".join(ch for ch in value if ch >= " " and ch != "\x7f")
    return '"' + cleaned.replace("\\", "\\\\").replace('"', '\\"') + '"'


def bearer_challenge(*, resource_metadata: str | None, error: str | None = None,
                     description: str | None = None, scope: str | None = None) -> str:
    """A `WWW-Authenticate` value. With no `error`, it answers a request
    that carried no token (RFC 6750: no error code then)."""
    params = []
    if error is not None:
        params.append(f"error={_quoted(error)}")
    if description is not None:
        params.append(f"error_description={_quoted(description)}")
    if scope:
        params.append(f"scope={_quoted(scope)}")
    if resource_metadata is not None:
        params.append(f"resource_metadata={_quoted(resource_metadata)}")
    return "Bearer " + ", ".join(params) if params else "Bearer"
