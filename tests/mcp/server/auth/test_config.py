"""The "auth", "policies", "audit" and "limits" sections of the config."""
import json

import pytest

from zarnic_lite_graphql.mcp import ConfigError
from zarnic_lite_graphql.mcp.server.auth import (ExposureError, build_authenticator,
                                                 check_exposure, read_gateway_settings,
                                                 resource_metadata, resource_metadata_url)

ENV = {"CI_TOKEN": "ci-token-value", "GW_SECRET": "gw-secret-value"}

FULL = {
    "mcpServers": {},
    "auth": {"resource": "https://gw.example.com/mcp", "issuer": "https://login.example.com",
             "requiredScopes": ["mcp"], "leewaySeconds": 5,
             "introspection": {"clientId": "gw", "clientSecret": "${GW_SECRET}"},
             "staticClients": {"ci": {"token": "${CI_TOKEN}"}}},
    "policies": {"readers": {"scopes": ["mcp:read"]}},
    "audit": {"file": "-", "arguments": True},
    "limits": {"maxInFlight": 8, "ratePerSecond": 5, "clients": {"ci": {"burst": 20}}},
}


def test_a_full_config_reads_into_settings_whose_secrets_never_print(tmp_path):
    path = tmp_path / "mcp.json"
    path.write_text(json.dumps(FULL))
    settings = read_gateway_settings(path, environ=ENV)
    auth = settings.auth
    assert auth.audience == "https://gw.example.com/mcp" and auth.leeway_s == 5
    assert auth.static_tokens == {"ci": "ci-token-value"}
    assert auth.introspection.client_secret == "gw-secret-value"
    assert "ci-token-value" not in repr(settings) and "gw-secret-value" not in repr(settings)
    assert settings.audit.file == "-" and settings.audit.arguments
    assert settings.limits.default.max_in_flight == 8
    ci = settings.limits.clients["ci"]
    assert (ci.max_in_flight, ci.rate, ci.burst) == (8, 5.0, 20)
    assert resource_metadata(settings) == {
        "resource": "https://gw.example.com/mcp",
        "authorization_servers": ["https://login.example.com"],
        "bearer_methods_supported": ["header"], "resource_name": "zarnic-lite-graphql gateway",
        "scopes_supported": ["mcp", "mcp:read"]}
    assert resource_metadata_url(settings) == \
        "https://gw.example.com/.well-known/oauth-protected-resource/mcp"
    authenticator = build_authenticator(settings.auth)
    assert authenticator.static and authenticator.introspector and authenticator.jwt is None


def test_without_sections_nothing_is_configured():
    settings = read_gateway_settings({"mcpServers": {}})
    assert settings.auth is None and not settings.policies.configured
    assert not settings.audit.enabled and settings.limits.default.rate is None
    assert read_gateway_settings({"audit": {}}).audit.file == "-"
    assert build_authenticator(None) is None and resource_metadata(settings) is None


@pytest.mark.parametrize("sections, message", [
    ({"auth": {"staticClients": {"ci": {"token": "literal-token"}}}},
     "not the secret itself"),
    ({"auth": {"staticClients": {"ci": {"token": "${MISSING}"}}}}, "MISSING is not set"),
    ({"auth": {"staticClients": {"a": {"token": "${CI_TOKEN}"}, "b": {"token": "${CI_TOKEN}"}}}},
     "its token is the token of 'a'"),
    ({"auth": {"issuer": "https://login.example.com"}}, "needs the gateway's own \"resource\""),
    ({"auth": {"resource": "https://gw/mcp"}}, "needs an \"issuer\" or \"staticClients\""),
    ({"auth": {"issuer": "http://login.example.com", "resource": "https://gw/mcp"}},
     "must be https"),
    ({"auth": {"issuer": "https://l", "resource": "https://gw/mcp#x"}}, "fragment"),
    ({"auth": {"issuer": "https://l", "resource": "https://gw/mcp", "algorithms": ["HS256"]}},
     "'HS256' is not accepted"),
    ({"auth": {"issuer": "https://l", "resource": "https://gw/mcp", "audiance": "x"}},
     "unknown key 'audiance'"),
    ({"auth": {"introspection": {"clientId": "gw", "clientSecret": "${GW_SECRET}"},
               "resource": "https://gw/mcp"}}, "need an \"issuer\""),
    ({"policies": {"p": {"clients": ["x"], "mutation": True}}}, "unknown key 'mutation'"),
    ({"policies": {"p": {"servers": ["x"]}}}, "applies to nobody"),
    ({"policies": {"p": {"clients": ["x"], "mutations": "yes"}}}, "true or false"),
    ({"policies": {"p": {"clients": ["x"], "tools": {"allow": [""]}}}}, "non-empty strings"),
    ({"policies": []}, "policy name -> policy"),
    ({"audit": {"file": ""}}, "non-empty string"),
    ({"limits": {"maxInFlight": 0}}, "1 or more"),
    ({"limits": {"ratePerSecond": -1}}, "0 or more"),
    ({"limits": {"burst": 1.5}}, "whole number"),
    ({"limits": {"clients": {"a": {"rate": 1}}}}, "unknown key 'rate'"),
])
def test_bad_sections_are_refused_naming_the_key(sections, message):
    with pytest.raises(ConfigError) as refused:
        read_gateway_settings({"mcpServers": {}, **sections}, environ=ENV)
    assert message in str(refused.value)
    assert "ci-token-value" not in str(refused.value) and "literal-token" not in str(refused.value)


@pytest.mark.parametrize("address, authenticated, allow_open, outcome", [
    ("127.0.0.1", False, False, None), ("::1", False, False, None),
    ("localhost", False, False, None), ("0.0.0.0", True, False, None),
    ("0.0.0.0", False, False, ExposureError), ("192.0.2.7", False, True, "WARNING"),
])
def test_only_loopback_may_be_served_without_authentication(address, authenticated, allow_open,
                                                            outcome):
    if outcome is ExposureError:
        with pytest.raises(ExposureError, match="--allow-unauthenticated"):
            check_exposure(address, authenticated=authenticated, allow_open=allow_open)
        return
    warning = check_exposure(address, authenticated=authenticated, allow_open=allow_open)
    assert warning == outcome or (warning or "").startswith(outcome)
