"""What the sign-in reads: challenges, URLs and the config's "oauth"
object."""
import pytest

from zarnic_lite_graphql.mcp.client import ConfigError, load_config
from zarnic_lite_graphql.mcp.client.oauth import OAuthError, read_settings, resolve
from zarnic_lite_graphql.mcp.client.oauth._challenge import parse_challenges
from zarnic_lite_graphql.mcp.client.oauth._discovery import resource_matches
from zarnic_lite_graphql.mcp.client.oauth._urls import (authorization_server_urls,
                                                        canonical_resource,
                                                        protected_resource_urls,
                                                        require_safe_endpoint)


@pytest.mark.parametrize("headers, expected", [
    (['Bearer resource_metadata="https://a.example/prm", scope="x y"'],
     [("bearer", {"resource_metadata": "https://a.example/prm", "scope": "x y"})]),
    (['Bearer error="insufficient_scope", scope="files:write",'
      ' error_description="needs \\"write\\""'],
     [("bearer", {"error": "insufficient_scope", "scope": "files:write",
                  "error_description": 'needs "write"'})]),
    (['DPoP algs="ES256 PS256", error="use_dpop_nonce", Bearer realm="r"'],
     [("dpop", {"algs": "ES256 PS256", "error": "use_dpop_nonce"}),
      ("bearer", {"realm": "r"})]),
    (["Bearer", 'Basic realm="x"'], [("bearer", {}), ("basic", {"realm": "x"})]),
    (["Negotiate abc123=="], [("negotiate", {})]),
    ([""], []),
])
def test_challenges(headers, expected):
    assert [(c.scheme, c.params) for c in parse_challenges(headers)] == expected


@pytest.mark.parametrize("url, canonical", [
    ("HTTPS://Tools.Example:443/mcp", "https://tools.example/mcp"),
    ("https://tools.example", "https://tools.example"),           # no slash added
    ("https://tools.example/", "https://tools.example/"),
    ("http://127.0.0.1:8080/mcp#part", "http://127.0.0.1:8080/mcp"),
])
def test_canonical_resource(url, canonical):
    assert canonical_resource(url) == canonical


def test_well_known_orders():
    assert protected_resource_urls("https://t.example/a/mcp") == [
        "https://t.example/.well-known/oauth-protected-resource/a/mcp",
        "https://t.example/.well-known/oauth-protected-resource"]
    assert authorization_server_urls("https://as.example/tenant") == [
        "https://as.example/.well-known/oauth-authorization-server/tenant",
        "https://as.example/.well-known/openid-configuration/tenant",
        "https://as.example/tenant/.well-known/openid-configuration"]
    assert authorization_server_urls("https://as.example") == [
        "https://as.example/.well-known/oauth-authorization-server",
        "https://as.example/.well-known/openid-configuration"]


@pytest.mark.parametrize("named, server, matches", [
    ("https://t.example/mcp", "https://t.example/mcp", True),
    ("https://t.example", "https://t.example/mcp", True),
    ("https://t.example/mc", "https://t.example/mcp", False),
    ("https://other.example/mcp", "https://t.example/mcp", False),
    ("http://t.example/mcp", "https://t.example/mcp", False),
])
def test_resource_must_name_the_server(named, server, matches):
    assert resource_matches(named, server) is matches


@pytest.mark.parametrize("url, allowed", [
    ("https://as.example/authorize", True), ("http://127.0.0.1:9/authorize", True),
    ("http://localhost/token", True), ("http://as.example/authorize", False),
    ("https://user:pw@as.example/token", False), ("ftp://as.example/token", False),
])
def test_endpoints_in_clear_text_only_on_this_machine(url, allowed):
    if allowed:
        assert require_safe_endpoint("token endpoint", url) == url
    else:
        with pytest.raises(OAuthError):
            require_safe_endpoint("token endpoint", url)


def test_the_oauth_object_of_an_entry():
    full = {"clientId": "app", "clientSecret": "${APP_SECRET}", "scopes": ["a", "b"],
            "redirectPort": 8765, "grant": "authorization_code", "dpop": True}
    servers = load_config({"mcpServers": {
        "signed": {"url": "https://t.example/mcp", "oauth": full},
        "default": {"url": "https://t.example/mcp"},
        "static": {"url": "https://t.example/mcp", "headers": {"Authorization": "Bearer x"}},
        "off": {"url": "https://t.example/mcp", "oauth": False}}})
    signed, default, static, off = (s.oauth for s in servers)
    assert signed.client_id == "app" and signed.scopes == ("a", "b") and signed.dpop
    assert "APP_SECRET" not in repr(signed) and "<hidden>" in repr(signed)
    assert default is not None and default.client_id is None
    assert static is None and off is None
    assert resolve("s", signed, {"APP_SECRET": "v"}).client_secret == "v"
    with pytest.raises(OAuthError, match="needs the environment variable APP_SECRET"):
        resolve("s", signed, {})


@pytest.mark.parametrize("oauth, words", [
    ({"clientSecret": "x"}, "needs a clientId"),
    ({"grant": "password"}, "grant must be one of"),
    ({"grant": "client_credentials", "clientId": "m"}, "clientSecret or privateKeyFile"),
    ({"grant": "jwt_bearer"}, "assertion or assertionFile"),
    ({"grant": "token_exchange"}, "identityProvider"),
    ({"redirectPort": 70000}, "redirectPort"),
    ({"clientMetadataUrl": "http://t.example/client.json"}, "https://"),
    ({"scope": ["a"]}, "unknown keys: scope"),
    ("yes", "must be an object"),
])
def test_bad_oauth_objects_are_refused_with_the_key(oauth, words):
    with pytest.raises(ConfigError, match=words):
        load_config({"mcpServers": {"s": {"url": "https://t.example/mcp", "oauth": oauth}}})
    if isinstance(oauth, dict):
        with pytest.raises(OAuthError, match=words):
            read_settings("s", oauth)
