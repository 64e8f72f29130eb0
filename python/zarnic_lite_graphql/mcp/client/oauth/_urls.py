"""URL rules of signing in: the canonical resource identifier of a server,
the well-known locations of metadata, origins, and which URLs may carry
secrets in clear text (only those on this machine)."""
import ipaddress
import urllib.parse

from ._errors import OAuthError


def canonical_resource(url: str) -> str:
    """The server's URL as a resource identifier: scheme and host in lower
    case, no fragment, no default port; the path as the server's URL has it,
    so that no trailing slash is added to a pathless URL."""
    parts = urllib.parse.urlsplit(url)
    host = (parts.hostname or "").lower()
    if ":" in host:
        host = f"[{host}]"
    default = {"http": 80, "https": 443}.get(parts.scheme.lower())
    netloc = host if parts.port in (None, default) else f"{host}:{parts.port}"
    return urllib.parse.urlunsplit((parts.scheme.lower(), netloc, parts.path, parts.query, ""))


def origin(url: str) -> tuple[str, str, int | None]:
    parts = urllib.parse.urlsplit(url)
    scheme = parts.scheme.lower()
    return scheme, (parts.hostname or "").lower(), parts.port or {"http": 80, "https": 443}.get(
        scheme)


def origin_url(url: str) -> str:
    parts = urllib.parse.urlsplit(url)
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, "", "", ""))


def shown(url: str) -> str:
    """A URL for messages: no user info, query or fragment."""
    try:
        parts = urllib.parse.urlsplit(url)
        netloc = parts.netloc.rpartition("@")[2]
        return urllib.parse.urlunsplit((parts.scheme, netloc, parts.path, "", ""))
    except ValueError:
        return "<invalid URL>"


def is_loopback(host: str) -> bool:
    host = host.lower().rstrip(".")
    if host == "localhost" or host.endswith(".localhost"):
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def require_safe_endpoint(what: str, url: object, allow_insecure: bool = False) -> str:
    """An endpoint from metadata, checked before anything is sent to it:
    https, or http only to this machine (or where the config allows it)."""
    if not isinstance(url, str) or not url:
        raise OAuthError(f"the {what} is missing from the metadata")
    try:
        parts = urllib.parse.urlsplit(url)
        parts.port  # noqa: B018 - raises for a port that is not a number in range
    except ValueError:
        raise OAuthError(f"the {what} is not a valid URL") from None
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise OAuthError(f"the {what} {shown(url)} is not an http(s) URL")
    if parts.username is not None or parts.password is not None:
        raise OAuthError(f"the {what} {shown(url)} holds user info")
    if parts.fragment:
        raise OAuthError(f"the {what} {shown(url)} has a fragment")
    if parts.scheme == "http" and not allow_insecure and not is_loopback(parts.hostname):
        raise OAuthError(f"refusing the {what} {shown(url)}: http:// off this machine")
    return url


def protected_resource_urls(server_url: str) -> list[str]:
    """Where a server's protected resource metadata may be: the path-based
    well-known URL first, then the root one."""
    parts = urllib.parse.urlsplit(server_url)
    root = urllib.parse.urlunsplit((parts.scheme, parts.netloc,
                                    "/.well-known/oauth-protected-resource", "", ""))
    path = parts.path.rstrip("/")
    return [root + path, root] if path else [root]


def authorization_server_urls(issuer: str) -> list[str]:
    """Where an issuer's metadata may be, in order: OAuth 2.0 and OpenID
    Connect discovery, path-inserted first for an issuer with a path, then
    OpenID's path-appended form."""
    parts = urllib.parse.urlsplit(issuer)
    path = parts.path.rstrip("/")

    def at(well_known: str) -> str:
        return urllib.parse.urlunsplit((parts.scheme, parts.netloc, well_known, "", ""))
    if not path:
        return [at("/.well-known/oauth-authorization-server"),
                at("/.well-known/openid-configuration")]
    return [at("/.well-known/oauth-authorization-server" + path),
            at("/.well-known/openid-configuration" + path),
            at(path + "/.well-known/openid-configuration")]
