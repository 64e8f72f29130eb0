"""The gateway's sections of the config file, beside "mcpServers"::

    {
      "mcpServers": {...},
      "auth": {
        "resource": "https://gateway.example.com/mcp",
        "issuer": "https://login.example.com",
        "requiredScopes": ["mcp"],
        "staticClients": {"ci-bot": {"token": "${CI_BOT_TOKEN}"}}
      },
      "policies": {
        "readers": {"scopes": ["mcp:read"], "mutations": false},
        "ci": {"clients": ["ci-bot"], "servers": ["github"],
               "tools": {"allow": ["*"], "deny": ["github.delete_*"]}, "mutations": true},
        "operators": {"clients": ["ops"], "metrics": true}
      },
      "audit": {"file": "/var/log/zarnic/audit.jsonl"},
      "limits": {"maxInFlight": 16, "ratePerSecond": 20, "burst": 40,
                 "clients": {"ci-bot": {"maxInFlight": 4}}}
    }

Keys are lower camel case. Unknown keys in these sections are refused (a
misspelt "mutations" must not grant or deny silently). Secrets are never
written in the file: a token or client secret is "${NAME}", read from the
environment. Reading the file again (SIGHUP) gives new settings; what a
reload may change is up to the gateway.
"""
from __future__ import annotations

import math
import os
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any
from urllib.parse import urlsplit

from ...client import ConfigError
from ...client._config import read_config_document
from ._discovery import secure_url
from ._env_refs import secret_from_env
from ._jwt import DEFAULT_ALGORITHMS
from ._limits import Limit
from ._policy import Patterns, Policy, PolicySet

_AUTH_KEYS = frozenset({"resource", "issuer", "audience", "jwksUri", "algorithms",
                        "leewaySeconds", "requiredScopes", "scopesSupported", "introspection",
                        "staticClients"})
_INTROSPECTION_KEYS = frozenset({"endpoint", "clientId", "clientSecret"})
_POLICY_KEYS = frozenset({"clients", "scopes", "servers", "tools", "methods", "mutations",
                          "metrics"})
_AUDIT_KEYS = frozenset({"file", "arguments"})
_LIMIT_KEYS = frozenset({"maxInFlight", "ratePerSecond", "burst"})


@dataclass(frozen=True, slots=True)
class IntrospectionSettings:
    endpoint: str | None
    client_id: str
    client_secret: str = field(repr=False)


@dataclass(frozen=True, slots=True)
class AuthSettings:
    """The "auth" section."""

    resource: str | None = None
    """This gateway's canonical URL: the audience tokens must name."""
    issuer: str | None = None
    audience: str | None = None
    jwks_uri: str | None = None
    algorithms: tuple[str, ...] = DEFAULT_ALGORITHMS
    leeway_s: float = 30.0
    required_scopes: tuple[str, ...] = ()
    scopes_supported: tuple[str, ...] | None = None
    introspection: IntrospectionSettings | None = None
    static_tokens: Mapping[str, str] = field(default_factory=dict, repr=False, hash=False)
    """Static client name -> its token (from the environment)."""

    @property
    def uses_oauth(self) -> bool:
        return self.issuer is not None


@dataclass(frozen=True, slots=True)
class AuditSettings:
    """The "audit" section."""

    enabled: bool = False
    """Whether there is an audit log at all (an "audit" section)."""
    file: str | None = "-"
    """A file to append the lines to; "-" (the default) is standard
    output; None (JSON null): the audit logger's own handlers."""
    arguments: bool = False
    """Whether lines carry argument values (secret-looking keys replaced)."""


@dataclass(frozen=True, slots=True)
class LimitSettings:
    """The "limits" section."""

    default: Limit = Limit()
    clients: Mapping[str, Limit] = field(default_factory=dict, hash=False)


@dataclass(frozen=True, slots=True)
class GatewaySettings:
    """Everything the gateway reads of the config besides the servers."""

    auth: AuthSettings | None = None
    policies: PolicySet = field(default_factory=lambda: PolicySet(None))
    audit: AuditSettings = AuditSettings()
    limits: LimitSettings = LimitSettings()


def read_gateway_settings(source: Mapping[str, Any] | str | os.PathLike[str], *,
                          environ: Mapping[str, str] | None = None) -> GatewaySettings:
    """The gateway sections of a config (a mapping, or the path of the
    file). Raises ConfigError naming the file, section and key."""
    environ = os.environ if environ is None else environ
    document, where = read_config_document(source)
    if not isinstance(document, Mapping):
        raise ConfigError(f"{where}the config must be a JSON object")
    auth = document.get("auth")
    policies = document.get("policies")
    audit = document.get("audit")
    limits = document.get("limits")
    return GatewaySettings(
        auth=None if auth is None else _auth(f"{where}\"auth\"", auth, environ),
        policies=PolicySet(None if policies is None else _policies(f"{where}\"policies\"",
                                                                  policies)),
        audit=AuditSettings() if audit is None else _audit(f"{where}\"audit\"", audit),
        limits=LimitSettings() if limits is None else _limits(f"{where}\"limits\"", limits))


# ------------------------------------------------------------------ helpers


def _object(where: str, value: object, keys: frozenset[str]) -> Mapping[str, Any]:
    if not isinstance(value, Mapping):
        raise ConfigError(f"{where} must be a JSON object")
    for key in value:
        if key not in keys:
            raise ConfigError(f"{where} has the unknown key {key!r} (known: "
                              f"{', '.join(sorted(keys))})")
    return value


def _string(where: str, value: object) -> str:
    if not isinstance(value, str) or not value.strip():
        raise ConfigError(f"{where} must be a non-empty string")
    return value


def _strings(where: str, value: object) -> tuple[str, ...]:
    if isinstance(value, str):
        value = [value]
    if not isinstance(value, list) or not all(isinstance(item, str) and item for item in value):
        raise ConfigError(f"{where} must be a list of non-empty strings")
    return tuple(value)


def _url(where: str, value: object, *, what: str) -> str:
    url = _string(where, value)
    parts = urlsplit(url)
    if parts.scheme not in ("http", "https") or not parts.netloc:
        raise ConfigError(f"{where} must be an absolute http(s) URL, not {url!r}")
    if parts.fragment or "#" in url:
        raise ConfigError(f"{where} must not have a fragment")
    if not secure_url(url):
        raise ConfigError(f"{where}: {what} must be https (plain http only on this machine)")
    return url


def _number(where: str, value: object, *, integer: bool = False) -> float:
    if (isinstance(value, bool) or not isinstance(value, (int, float))
            or math.isnan(value) or math.isinf(value) or value < 0
            or (integer and value != int(value))):
        kind = "a whole number" if integer else "a number"
        raise ConfigError(f"{where} must be {kind}, 0 or more")
    return float(value)


def _bool(where: str, value: object) -> bool:
    if not isinstance(value, bool):
        raise ConfigError(f"{where} must be true or false")
    return value


# ------------------------------------------------------------------ sections


def _auth(where: str, value: object, environ: Mapping[str, str]) -> AuthSettings:
    section = _object(where, value, _AUTH_KEYS)
    resource = issuer = audience = jwks_uri = None
    if "resource" in section:
        resource = _url(f"{where}.resource", section["resource"], what="the resource URL")
    if "issuer" in section:
        issuer = _url(f"{where}.issuer", section["issuer"], what="the issuer")
    if "jwksUri" in section:
        jwks_uri = _url(f"{where}.jwksUri", section["jwksUri"], what="the JWKS URL")
    if "audience" in section:
        audience = _string(f"{where}.audience", section["audience"])
    algorithms: tuple[str, ...] = DEFAULT_ALGORITHMS
    if "algorithms" in section:
        algorithms = _strings(f"{where}.algorithms", section["algorithms"])
        bad = [alg for alg in algorithms if alg not in DEFAULT_ALGORITHMS]
        if bad:
            raise ConfigError(f"{where}.algorithms: {bad[0]!r} is not accepted (accepted: "
                              f"{', '.join(DEFAULT_ALGORITHMS)})")
    leeway = 30.0
    if "leewaySeconds" in section:
        leeway = _number(f"{where}.leewaySeconds", section["leewaySeconds"])
    required = _strings(f"{where}.requiredScopes", section.get("requiredScopes", []))
    supported = None
    if "scopesSupported" in section:
        supported = _strings(f"{where}.scopesSupported", section["scopesSupported"])
    introspection = None
    if "introspection" in section:
        introspection = _introspection(f"{where}.introspection", section["introspection"],
                                       environ)
    static = {}
    if "staticClients" in section:
        clients = section["staticClients"]
        if not isinstance(clients, Mapping):
            raise ConfigError(f"{where}.staticClients must be an object: client name -> "
                              "{\"token\": \"${NAME}\"}")
        seen: dict[str, str] = {}
        for name, entry in clients.items():
            about = f"{where}.staticClients.{name}"
            if not name.strip():
                raise ConfigError(f"{where}.staticClients: a client name must not be blank")
            token = secret_from_env(_object(about, entry, frozenset({"token"})).get("token"),
                                    f"{about}.token", environ)
            if token in seen:
                raise ConfigError(f"{about}: its token is the token of {seen[token]!r}")
            seen[token] = name
            static[name] = token
    if issuer is None and (introspection is not None or jwks_uri is not None):
        raise ConfigError(f"{where}: \"introspection\" and \"jwksUri\" need an \"issuer\"")
    if issuer is not None and resource is None:
        raise ConfigError(f"{where}: an \"issuer\" needs the gateway's own \"resource\" URL, "
                          "the audience its tokens must name")
    if issuer is None and not static:
        raise ConfigError(f"{where} needs an \"issuer\" or \"staticClients\"")
    return AuthSettings(resource=resource, issuer=issuer, audience=audience or resource,
                        jwks_uri=jwks_uri, algorithms=algorithms, leeway_s=leeway,
                        required_scopes=required, scopes_supported=supported,
                        introspection=introspection, static_tokens=static)


def _introspection(where: str, value: object,
                   environ: Mapping[str, str]) -> IntrospectionSettings:
    section = _object(where, value, _INTROSPECTION_KEYS)
    endpoint = None
    if "endpoint" in section:
        endpoint = _url(f"{where}.endpoint", section["endpoint"], what="the endpoint")
    client_id = _string(f"{where}.clientId", section.get("clientId"))
    secret = secret_from_env(section.get("clientSecret"), f"{where}.clientSecret", environ)
    return IntrospectionSettings(endpoint=endpoint, client_id=client_id, client_secret=secret)


def _patterns(where: str, value: object) -> Patterns:
    if isinstance(value, (list, str)):
        return Patterns(allow=_strings(where, value))
    section = _object(where, value, frozenset({"allow", "deny"}))
    return Patterns(allow=_strings(f"{where}.allow", section.get("allow", ["*"])),
                    deny=_strings(f"{where}.deny", section.get("deny", [])))


def _policies(where: str, value: object) -> list[Policy]:
    if not isinstance(value, Mapping):
        raise ConfigError(f"{where} must be an object: policy name -> policy")
    policies = []
    for name, entry in value.items():
        about = f"{where}.{name}"
        section = _object(about, entry, _POLICY_KEYS)
        clients = _strings(f"{about}.clients", section.get("clients", []))
        scopes = frozenset(_strings(f"{about}.scopes", section.get("scopes", [])))
        if not clients and not scopes:
            raise ConfigError(f"{about} applies to nobody: give \"clients\" or \"scopes\"")
        policies.append(Policy(
            name=name, clients=clients, scopes=scopes,
            servers=_patterns(f"{about}.servers", section.get("servers", ["*"])),
            tools=_patterns(f"{about}.tools", section.get("tools", ["*"])),
            methods=_patterns(f"{about}.methods", section.get("methods", ["*"])),
            mutations=_bool(f"{about}.mutations", section.get("mutations", False)),
            metrics=_bool(f"{about}.metrics", section.get("metrics", False))))
    return policies


def _audit(where: str, value: object) -> AuditSettings:
    section = _object(where, value, _AUDIT_KEYS)
    file = None if section.get("file", "-") is None else _string(f"{where}.file",
                                                                   section.get("file", "-"))
    return AuditSettings(enabled=True, file=file,
                         arguments=_bool(f"{where}.arguments", section.get("arguments", False)))


def _limit(where: str, section: Mapping[str, Any], base: Limit) -> Limit:
    max_in_flight, rate, burst = base.max_in_flight, base.rate, base.burst
    if "maxInFlight" in section:
        max_in_flight = int(_number(f"{where}.maxInFlight", section["maxInFlight"], integer=True))
        if max_in_flight < 1:
            raise ConfigError(f"{where}.maxInFlight must be 1 or more")
    if "ratePerSecond" in section:
        rate = _number(f"{where}.ratePerSecond", section["ratePerSecond"])
        if rate <= 0:
            raise ConfigError(f"{where}.ratePerSecond must be more than 0")
    if "burst" in section:
        burst = int(_number(f"{where}.burst", section["burst"], integer=True))
        if burst < 1:
            raise ConfigError(f"{where}.burst must be 1 or more")
    return Limit(max_in_flight=max_in_flight, rate=rate, burst=burst)


def _limits(where: str, value: object) -> LimitSettings:
    section = _object(where, value, _LIMIT_KEYS | {"clients"})
    default = _limit(where, section, Limit())
    clients = {}
    raw = section.get("clients", {})
    if not isinstance(raw, Mapping):
        raise ConfigError(f"{where}.clients must be an object: client name -> limits")
    for name, entry in raw.items():
        about = f"{where}.clients.{name}"
        clients[name] = _limit(about, _object(about, entry, _LIMIT_KEYS), default)
    return LimitSettings(default=default, clients=clients)
