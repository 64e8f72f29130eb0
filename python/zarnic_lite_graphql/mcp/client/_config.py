"""The servers of the JSON config file that MCP clients share::

    {"mcpServers": {"NAME": {"command": "...", "args": [...], "env": {...}, "cwd": "..."},
                    "tools": {"type": "http", "url": "https://tools.example/mcp",
                              "headers": {"Authorization": "Bearer ${TOOLS_TOKEN}"},
                              "timeout": 30, "readOnly": ["search"]}}}

Keys of our own may stand beside those: "timeout", a call's limit in
seconds; "readOnly", tool names to serve as read-only even without the
server's hint; and for `serve`, "expose" ("graphql", "tools" or "all": what
it passes through of the server) and "prefix" (what leads the names of its
passed-through tools and prompts, NAME by default; "" keeps them as they
are); and "protocol": "auto" (the default: probe for the stateless revision,
else shake hands), "modern" (the stateless revision only) or "legacy" (the
initialize handshake only). Other keys are ignored (with a debug log line), so a file
written for another client reads as it is.

An entry with "type" "http" or "streamable-http", or with a "url" and no
"command", is an HTTP server. Header values may hold `${NAME}` references to
environment variables, resolved at start so that tokens stay out of config
files; values are never logged, shown in errors or in a repr. Reading an
entry needs no HTTP library, so a config of stdio servers alone never
imports one.
"""
from __future__ import annotations

import importlib.util
import ipaddress
import json
import logging
import math
import os
import re
import urllib.parse
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Union

from ._errors import ConfigError

if TYPE_CHECKING:
    from .oauth import OAuthSettings

logger = logging.getLogger("zarnic_lite_graphql.mcp")

_STDIO_KEYS = frozenset({"command", "args", "env", "cwd", "type", "timeout", "readOnly", "expose",
                         "prefix", "protocol"})
_PROTOCOLS = ("auto", "modern", "legacy")
EXPOSE_CHOICES = ("graphql", "tools", "all")
"""What `serve` offers of a server: its tools inside the `graphql` tool only;
its tools one by one as well; or its tools, resources, prompts and completions."""
_HTTP_TYPES = frozenset({"http", "streamable-http", "streamableHttp", "sse"})



@dataclass(frozen=True, slots=True)
class StdioServerConfig:
    """A server run as a child process that speaks MCP on stdin and stdout."""

    name: str
    command: str
    args: tuple[str, ...] = ()
    env: Mapping[str, str] = field(default_factory=dict, hash=False)
    cwd: str | None = None
    timeout: float | None = None
    """The limit of each of its tool calls in seconds; None: the host's."""
    read_only: frozenset[str] = frozenset()
    """Tools to serve as read-only whatever their annotations say."""
    expose: str | None = None
    """What `serve` passes through (EXPOSE_CHOICES); None: serve's default."""
    prefix: str | None = None
    """What leads passed-through names; None: the server's name."""
    protocol: str = "auto"
    """Which era to speak: "auto", "modern" or "legacy"."""


def _protocol(about: str, entry: Mapping[str, Any]) -> str:
    protocol = entry.get("protocol", "auto")
    if protocol not in _PROTOCOLS:
        raise ConfigError(f"{about}: \"protocol\" must be one of "
                          + ", ".join(f'"{p}"' for p in _PROTOCOLS))
    return str(protocol)


ServerConfig = Union[StdioServerConfig, "HttpServerConfig"]


def read_config_document(source: Mapping[str, Any] | str | os.PathLike[str]) -> tuple[Any, str]:
    """A config as decoded JSON (a mapping is taken as it is), with what leads
    its errors: "PATH: " for a file, "" for a mapping. Raises ConfigError."""
    if isinstance(source, Mapping):
        return source, ""
    where = f"{os.fspath(source)}: "
    try:
        with open(source, encoding="utf-8") as file:
            return json.load(file), where
    except OSError as error:
        raise ConfigError(f"{where}cannot read the config: {error.strerror or error}") from None
    except UnicodeDecodeError as error:
        raise ConfigError(f"{where}the config is not UTF-8 text: {error.reason}") from None
    except ValueError as error:
        raise ConfigError(f"{where}the config is not valid JSON: {error}") from None


def load_config(source: Mapping[str, Any] | str | os.PathLike[str]) -> list[ServerConfig]:
    """The servers of a config: a mapping of the file's shape, or the path of
    the file. Raises ConfigError."""
    document, where = read_config_document(source)
    if not isinstance(document, Mapping):
        raise ConfigError(f"{where}the config must be a JSON object with \"mcpServers\"")
    servers = document.get("mcpServers")
    if not isinstance(servers, Mapping):
        raise ConfigError(f"{where}the config has no \"mcpServers\" object")
    return [_server(where, name, entry) for name, entry in servers.items()]


def _server(where: str, name: object, entry: object) -> ServerConfig:
    if not isinstance(name, str) or not name.strip() or name != name.strip():
        raise ConfigError(f"{where}the server name {name!r} must be a non-blank string without "
                          "white space at either end")
    about = f"{where}server {name!r}"
    if not isinstance(entry, Mapping):
        raise ConfigError(f"{about}: its entry must be a JSON object")
    kind = entry.get("type")
    if kind in _HTTP_TYPES or (kind is None and "url" in entry and "command" not in entry):
        return http_server_config(name, entry, where)
    if kind is not None and kind != "stdio":
        raise ConfigError(f"{about}: unknown \"type\" {kind!r} (this host runs \"stdio\" and "
                          "\"http\" servers)")
    for key in entry:
        if key not in _STDIO_KEYS:
            logger.debug("%s: ignoring the key %r", about, key)
    command = entry.get("command")
    if not isinstance(command, str) or not command:
        raise ConfigError(f"{about}: \"command\" must be a non-empty string")
    args = entry.get("args", [])
    if not isinstance(args, list) or not all(isinstance(arg, str) for arg in args):
        raise ConfigError(f"{about}: \"args\" must be a list of strings")
    env = entry.get("env", {})
    if env is None:
        env = {}
    if not isinstance(env, Mapping) or not all(
            isinstance(key, str) and isinstance(value, str) for key, value in env.items()):
        raise ConfigError(f"{about}: \"env\" must be an object of string values")
    cwd = entry.get("cwd")
    if cwd is not None and not isinstance(cwd, str):
        raise ConfigError(f"{about}: \"cwd\" must be a string")
    timeout, read_only = _limits(about, entry)
    expose, prefix = _gateway_keys(about, entry)
    return StdioServerConfig(name=name, command=command, args=tuple(args), env=dict(env),
                             cwd=cwd or None, timeout=timeout, read_only=read_only,
                             expose=expose, prefix=prefix, protocol=_protocol(about, entry))


def _limits(about: str, entry: Mapping[str, Any]) -> tuple[float | None, frozenset[str]]:
    """The keys of our own that every kind of entry has: "timeout" and "readOnly"."""
    timeout = entry.get("timeout")
    if timeout is not None and (isinstance(timeout, bool) or not isinstance(timeout, (int, float))
                                or not timeout > 0 or math.isnan(timeout)):
        raise ConfigError(f"{about}: \"timeout\" must be a positive number of seconds")
    read_only = entry.get("readOnly", [])
    if not isinstance(read_only, list) or not all(isinstance(tool, str) for tool in read_only):
        raise ConfigError(f"{about}: \"readOnly\" must be a list of tool names")
    return None if timeout is None else float(timeout), frozenset(read_only)


def _gateway_keys(about: str, entry: Mapping[str, Any]) -> tuple[str | None, str | None]:
    expose = entry.get("expose")
    if expose is not None and expose not in EXPOSE_CHOICES:
        raise ConfigError(f"{about}: \"expose\" must be one of "
                          f"{', '.join(repr(c) for c in EXPOSE_CHOICES)}, not {expose!r}")
    prefix = entry.get("prefix")
    if prefix is not None and (not isinstance(prefix, str) or prefix != prefix.strip()):
        raise ConfigError(f"{about}: \"prefix\" must be a string without white space at "
                          "either end")
    return expose, prefix


def passed_name(config: "ServerConfig", name: str) -> str:
    """A tool's or prompt's name as `serve` passes it through: NAME_name, or
    PREFIX_name with the server's "prefix", or the name itself when the
    prefix is ""."""
    prefix = config.name if config.prefix is None else config.prefix
    return f"{prefix}_{name}" if prefix else name


# ---------------------------------------------------------------- HTTP entries


_HTTP_KEYS = frozenset({"type", "url", "headers", "timeout", "readOnly", "allowInsecure", "expose",
                        "prefix", "oauth", "protocol"})
_ENV_REFERENCE = re.compile(r"\$\{([^}]*)\}")
_HEADER_NAME = re.compile(r"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
_HEADER_VALUE = re.compile(r"[\x20-\x7e\t]*")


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
    expose: str | None = None
    prefix: str | None = None
    oauth: OAuthSettings | None = field(default=None, compare=False)
    """How to sign in when the server asks (its `"oauth"` object, or the
    defaults when the entry sends no Authorization header of its own); None:
    never."""
    protocol: str = "auto"

    def __repr__(self) -> str:
        names = ", ".join(sorted(self.headers))
        return (f"HttpServerConfig(name={self.name!r}, url={shown_url(self.url)!r}, "
                f"headers=[{names}], timeout={self.timeout!r}, "
                f"read_only={sorted(self.read_only)!r}, allow_insecure={self.allow_insecure!r}, "
                f"oauth={self.oauth!r})")


def http_server_config(name: str, entry: Mapping[str, Any], where: str = "") -> HttpServerConfig:
    """Reads one HTTP entry (`where` names the file, for errors). The URL is
    checked here, before anything connects or looks a name up."""
    about = f"{where}server {name!r}"
    if entry.get("type") == "sse":
        raise ConfigError(f"{about}: the HTTP+SSE transport of 2024 is not supported; give the "
                          "server's Streamable HTTP endpoint with \"type\": \"http\"")
    for key in entry:
        if key not in _HTTP_KEYS:
            logger.debug("%s: ignoring the key %r", about, key)
    url = entry.get("url")
    if not isinstance(url, str) or not url:
        raise ConfigError(f"{about}: \"url\" must be a non-empty string")
    headers = entry.get("headers", {})
    if not isinstance(headers, Mapping) or not all(
            isinstance(k, str) and isinstance(v, str) for k, v in headers.items()):
        raise ConfigError(f"{about}: \"headers\" must map names to strings")
    for header in headers:
        if not _HEADER_NAME.fullmatch(header):
            raise ConfigError(f"{about}: header name {header!r} is not valid")
    timeout, read_only = _limits(about, entry)
    allow_insecure = entry.get("allowInsecure", False)
    if not isinstance(allow_insecure, bool):
        raise ConfigError(f"{about}: \"allowInsecure\" must be true or false")
    check_url(about, url, allow_insecure)
    expose, prefix = _gateway_keys(about, entry)
    if importlib.util.find_spec("httpx") is None:
        raise ConfigError(f"{about}: HTTP servers need the httpx package; install it with "
                          "pip install 'zarnic-lite-graphql[http]'")
    oauth = _oauth(about, entry, headers)
    return HttpServerConfig(name, url, dict(headers), timeout, read_only, allow_insecure, expose,
                            prefix, oauth, _protocol(about, entry))


def _oauth(about: str, entry: Mapping[str, Any],
           headers: Mapping[str, str]) -> OAuthSettings | None:
    """The entry's sign-in settings: its "oauth" object; `false`: none; no
    key: the defaults, unless the entry sends an Authorization header."""
    value = entry.get("oauth")
    if value is False:
        return None
    if value is None and any(name.lower() == "authorization" for name in headers):
        return None
    missing = [name for name in ("authlib", "joserfc") if importlib.util.find_spec(name) is None]
    if missing:
        if value is None:
            return None
        raise ConfigError(f"{about}: signing in needs the {' and '.join(missing)} package"
                          f"{'s' if len(missing) > 1 else ''}; install them with "
                          "pip install 'zarnic-lite-graphql[http]'")
    from .oauth import OAuthError, read_settings
    try:
        return read_settings(about, {} if value is None else value)
    except OAuthError as error:
        raise ConfigError(str(error)) from None


def check_url(about: str, url: str, allow_insecure: bool) -> None:
    """Refuses a URL that is not http(s), or that would carry messages in
    clear text to another machine. Only the text is looked at: no name is
    resolved and nothing connects."""
    try:
        parts = urllib.parse.urlsplit(url)
        host = parts.hostname
        parts.port  # noqa: B018 - raises for a port that is not a number in range
    except ValueError:
        raise ConfigError(f"{about}: \"url\" is not a valid URL") from None
    if parts.scheme not in ("http", "https") or not host:
        raise ConfigError(
            f"{about}: \"url\" must be an http:// or https:// URL with a host")
    if parts.username is not None or parts.password is not None:
        # Credentials in a URL end up in logs and error messages; headers
        # keep them out of both, and out of the file with ${NAME}.
        raise ConfigError(f"{about}: \"url\" holds a user name or password; give "
                          "credentials in \"headers\" (an Authorization header)")
    require_tls_off_machine(about, parts.scheme, host, allow_insecure)


def require_tls_off_machine(about: str, scheme: str, host: str, allow_insecure: bool) -> None:
    if scheme == "http" and not allow_insecure and not is_loopback(host):
        raise ConfigError(
            f"{about}: refusing http:// to {host}, which is not this machine; "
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
                raise ConfigError(
                    f"server {config.name!r}: header {header!r} needs the environment "
                    f"variable {variable}, which is not set")
            return value
        value = _ENV_REFERENCE.sub(take, template)
        if not _HEADER_VALUE.fullmatch(value):
            raise ConfigError(f"server {config.name!r}: header {header!r} must be printable "
                              "ASCII (no line breaks or control characters)")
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
