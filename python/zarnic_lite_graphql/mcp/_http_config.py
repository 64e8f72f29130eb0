"""The HTTP server entries of an `mcpServers` config.

    {"mcpServers": {"tools": {"type": "http", "url": "https://tools.example/mcp",
                              "headers": {"Authorization": "Bearer ${TOOLS_TOKEN}"},
                              "timeout": 30, "readOnly": ["search"]}}}

An entry with "type" "http" or "streamable-http", or with a "url" and no
"command", is an HTTP server. Header values may hold `${NAME}` references to
environment variables, resolved at start so that tokens stay out of config
files; values are never logged, shown in errors or in a repr. Reading an
entry needs no HTTP library, so a config of stdio servers alone never
imports one.
"""
import ipaddress
import os
import re
import urllib.parse
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

_ENV_REFERENCE = re.compile(r"\$\{([^}]*)\}")
_HEADER_NAME = re.compile(r"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")


class HttpConfigError(ValueError):
    """An HTTP server entry of the config cannot be used; the text names the
    server and the key, never a header's value."""


@dataclass(frozen=True, slots=True)
class HttpServerConfig:
    """One HTTP server of the config. `headers` holds the values as written,
    with `${NAME}` references still unresolved."""
    name: str
    url: str
    headers: Mapping[str, str] = field(default_factory=dict)
    timeout: float | None = None
    read_only: frozenset[str] = frozenset()
    allow_insecure: bool = False

    def __repr__(self) -> str:
        names = ", ".join(sorted(self.headers))
        return (f"HttpServerConfig(name={self.name!r}, url={shown_url(self.url)!r}, "
                f"headers=[{names}], timeout={self.timeout!r}, "
                f"read_only={sorted(self.read_only)!r}, allow_insecure={self.allow_insecure!r})")


def is_http_entry(entry: Mapping[str, Any]) -> bool:
    """Whether a config entry names an HTTP server rather than a command."""
    kind = entry.get("type")
    if kind in ("http", "streamable-http"):
        return True
    return kind is None and "url" in entry and "command" not in entry


def http_server_config(name: str, entry: Mapping[str, Any]) -> HttpServerConfig:
    """Reads one HTTP entry. The URL is checked here, before anything
    connects or looks a name up."""
    url = entry.get("url")
    if not isinstance(url, str) or not url:
        raise HttpConfigError(f"MCP server '{name}': \"url\" must be a non-empty string")
    headers = entry.get("headers", {})
    if not isinstance(headers, Mapping) or not all(
            isinstance(k, str) and isinstance(v, str) for k, v in headers.items()):
        raise HttpConfigError(f"MCP server '{name}': \"headers\" must map names to strings")
    for header in headers:
        if not _HEADER_NAME.fullmatch(header):
            raise HttpConfigError(f"MCP server '{name}': header name {header!r} is not valid")
    timeout = entry.get("timeout")
    if timeout is not None and (isinstance(timeout, bool) or not isinstance(timeout, (int, float))
                                or not timeout > 0):
        raise HttpConfigError(
            f"MCP server '{name}': \"timeout\" must be a positive number of seconds")
    read_only = entry.get("readOnly", [])
    if not isinstance(read_only, list) or not all(isinstance(t, str) for t in read_only):
        raise HttpConfigError(f"MCP server '{name}': \"readOnly\" must be a list of tool names")
    allow_insecure = entry.get("allowInsecure", False)
    if not isinstance(allow_insecure, bool):
        raise HttpConfigError(f"MCP server '{name}': \"allowInsecure\" must be true or false")
    check_url(name, url, allow_insecure)
    return HttpServerConfig(name, url, dict(headers),
                            float(timeout) if timeout is not None else None,
                            frozenset(read_only), allow_insecure)


def check_url(name: str, url: str, allow_insecure: bool) -> None:
    """Refuses a URL that is not http(s), or that would carry messages in
    clear text to another machine. Only the text is looked at: no name is
    resolved and nothing connects."""
    try:
        parts = urllib.parse.urlsplit(url)
        host = parts.hostname
        parts.port  # noqa: B018 - raises for a port that is not a number in range
    except ValueError:
        raise HttpConfigError(f"MCP server '{name}': \"url\" is not a valid URL") from None
    if parts.scheme not in ("http", "https") or not host:
        raise HttpConfigError(
            f"MCP server '{name}': \"url\" must be an http:// or https:// URL with a host")
    require_tls_off_machine(name, parts.scheme, host, allow_insecure)


def require_tls_off_machine(name: str, scheme: str, host: str, allow_insecure: bool) -> None:
    if scheme == "http" and not allow_insecure and not is_loopback(host):
        raise HttpConfigError(
            f"MCP server '{name}': refusing http:// to {host}, which is not this machine; "
            "use https://, or set \"allowInsecure\": true to send messages in clear text")


def is_loopback(host: str) -> bool:
    """Whether a URL's host is this machine, judged from its text alone:
    `localhost` (which RFC 6761 keeps on this machine) or a loopback address."""
    host = host.lower().rstrip(".")
    if host == "localhost" or host.endswith(".localhost"):
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def resolve_headers(config: HttpServerConfig,
                    environ: Mapping[str, str] | None = None) -> dict[str, str]:
    """The header values with each `${NAME}` replaced by that environment
    variable. A missing variable is an error naming it, the header and the
    server, never a value."""
    env = os.environ if environ is None else environ
    resolved: dict[str, str] = {}
    for header, template in config.headers.items():
        def take(match: re.Match[str], header: str = header) -> str:
            variable = match.group(1)
            value = env.get(variable)
            if value is None:
                raise HttpConfigError(
                    f"MCP server '{config.name}': header {header!r} needs the environment "
                    f"variable {variable}, which is not set")
            return value
        value = _ENV_REFERENCE.sub(take, template)
        if any(c in value for c in "\r\n\0"):
            raise HttpConfigError(
                f"MCP server '{config.name}': header {header!r} has a line break in its value")
        resolved[header] = value
    return resolved


def shown_url(url: str) -> str:
    """The URL without user info or query, for logs, errors and reprs: both
    may hold credentials."""
    try:
        parts = urllib.parse.urlsplit(url)
        netloc = parts.netloc.rpartition("@")[2]
        return urllib.parse.urlunsplit((parts.scheme, netloc, parts.path, "", ""))
    except ValueError:
        return "<invalid URL>"
