"""Who may use the `serve --http` gateway and what it records: the
authentication of clients (static tokens, JWTs checked against the
issuer's keys, token introspection), the resource metadata and
`WWW-Authenticate` challenges, per-client policies, the audit log, the
Prometheus metrics and per-client limits, and the config sections that
set them ("auth", "policies", "audit", "limits")."""
from ._audit import AuditLog, open_audit_log, redacted
from ._authenticator import Authenticator, bearer_token
from ._challenge import (WELL_KNOWN, bearer_challenge, metadata_path, metadata_url,
                         protected_resource_metadata)
from ._config import (AuditSettings, AuthSettings, GatewaySettings, IntrospectionSettings,
                      LimitSettings, read_gateway_settings)
from ._introspection import Introspector
from ._jwt import JwtVerifier
from ._limits import ClientLimits, Limit, LimitExceeded, Slot
from ._metrics import CONTENT_TYPE as METRICS_CONTENT_TYPE
from ._metrics import GatewayMetrics, ServerState
from ._policy import Patterns, Policy, PolicySet, PolicyView
from ._principal import AuthError, Principal, TokenServiceError
from ._setup import (ExposureError, build_authenticator, build_limits, check_exposure,
                     resource_metadata, resource_metadata_url)
from ._static_tokens import StaticTokens

__all__ = [
    "AuditLog", "AuditSettings", "AuthError", "AuthSettings", "Authenticator", "ClientLimits",
    "ExposureError", "GatewayMetrics", "GatewaySettings", "IntrospectionSettings", "Introspector",
    "JwtVerifier", "Limit", "LimitExceeded", "LimitSettings", "METRICS_CONTENT_TYPE", "Patterns",
    "Policy", "PolicySet", "PolicyView", "Principal", "ServerState", "Slot", "StaticTokens",
    "TokenServiceError", "WELL_KNOWN", "bearer_challenge", "bearer_token", "build_authenticator",
    "build_limits", "check_exposure", "metadata_path", "metadata_url", "open_audit_log",
    "protected_resource_metadata", "read_gateway_settings", "redacted", "resource_metadata",
    "resource_metadata_url",
]
