"""Access tokens: JWTs checked against the test issuer's JWKS, opaque
tokens by introspection, static tokens; and the Authorization header."""
import asyncio
import time

import pytest

from zarnic_lite_graphql.mcp.server.auth import (AuthError, Authenticator, Introspector,
                                                 JwtVerifier, StaticTokens, TokenServiceError)

from ...support.authorization_server import AuthorizationServer, new_key
from .conftest import RESOURCE


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 30))


async def verify(issuer, token, **options):
    verifier = JwtVerifier(issuer=issuer.issuer, audience=RESOURCE, **options)
    try:
        return await verifier.verify(token)
    finally:
        await verifier.aclose()


def test_a_good_token_gives_its_client_and_scopes_found_through_the_issuer_metadata(issuer):
    token = issuer.issue("alice", scopes=["mcp:read", "mcp:write"], audience=[RESOURCE, "other"],
                         claims={"client_id": "agent-7"})
    principal = run(verify(issuer, token))
    assert (principal.name, principal.subject, principal.kind) == ("agent-7", "alice", "jwt")
    assert principal.scopes == {"mcp:read", "mcp:write"}


@pytest.mark.parametrize("make, reason", [
    (lambda i: i.issue(audience=RESOURCE, key=new_key(), kid=i.keys[-1].kid), "signature"),
    (lambda i: i.issue(audience="http://127.0.0.1:9/other"), "another resource"),
    (lambda i: i.issue(), "another resource"),
    (lambda i: i.issue(audience=RESOURCE, issuer="http://127.0.0.1:1"), "another issuer"),
    (lambda i: i.issue(audience=RESOURCE, expires_in=-120), "expired"),
    (lambda i: i.issue(audience=RESOURCE, not_before=600), "not valid yet"),
    (lambda i: i.issue(audience=RESOURCE, claims={"exp": None}), "no expiry"),
    (lambda i: "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0.", "algorithm 'none'"),
    (lambda i: "bm90IGpzb24.e30.c2ln", "well-formed"),
    (lambda i: i.issue(audience=RESOURCE, kid="made-up"), "does not publish"),
], ids=["bad-signature", "wrong-audience", "no-audience", "wrong-issuer", "expired",
        "not-before", "no-expiry", "alg-none", "garbage", "unknown-kid"])
def test_bad_tokens_are_refused_as_invalid_tokens(issuer, make, reason):
    with pytest.raises(AuthError) as refused:
        run(verify(issuer, make(issuer)))
    assert refused.value.error == "invalid_token" and refused.value.status == 401
    assert reason in refused.value.message


def test_a_rotated_key_is_fetched_once_and_unknown_kids_do_not_hammer_the_issuer():
    async def test(issuer):
        verifier = JwtVerifier(issuer=issuer.issuer, audience=RESOURCE, jwks_uri=issuer.jwks_uri,
                               refresh_interval=0.0)
        try:
            await verifier.verify(issuer.issue(audience=RESOURCE))
            for _ in range(3):  # the same key: no fetch
                await verifier.verify(issuer.issue(audience=RESOURCE))
            assert issuer.hits["jwks"] == 1
            issuer.rotate(keep_old=False)
            await asyncio.gather(*(verifier.verify(issuer.issue(audience=RESOURCE))
                                   for _ in range(5)))
            assert issuer.hits["jwks"] == 2  # concurrent refreshes shared one fetch
            verifier._refresh_interval = 3600.0
            for _ in range(5):
                with pytest.raises(AuthError, match="does not publish"):
                    await verifier.verify(issuer.issue(audience=RESOURCE, kid="made-up"))
            assert issuer.hits["jwks"] == 2
        finally:
            await verifier.aclose()

    with AuthorizationServer() as issuer:
        run(test(issuer))


def test_an_issuer_that_is_down_is_a_service_error_and_old_keys_stay_in_use():
    async def test(issuer):
        issuer.down = True
        verifier = JwtVerifier(issuer=issuer.issuer, audience=RESOURCE, refresh_interval=0.0)
        try:
            with pytest.raises(TokenServiceError, match="HTTP 503"):
                await verifier.verify(issuer.issue(audience=RESOURCE))
            issuer.down = False
            await verifier.verify(issuer.issue(audience=RESOURCE))
            issuer.down = True
            issuer.rotate()
            # The new key cannot be fetched; tokens of the old one still pass.
            with pytest.raises(AuthError, match="does not publish"):
                await verifier.verify(issuer.issue(audience=RESOURCE))
            await verifier.verify(issuer.issue(audience=RESOURCE, key=issuer.keys[0]))
        finally:
            await verifier.aclose()

    with AuthorizationServer() as issuer:
        run(test(issuer))


def test_a_passed_token_is_remembered_until_it_expires(issuer):
    now = [time.time()]

    async def test():
        verifier = JwtVerifier(issuer=issuer.issuer, audience=RESOURCE, leeway=0,
                               clock=lambda: now[0])
        try:
            token = issuer.issue(audience=RESOURCE, expires_in=60)
            first = await verifier.verify(token)
            assert await verifier.verify(token) is not first  # the cached copy
            now[0] += 120
            with pytest.raises(AuthError, match="expired"):
                await verifier.verify(token)
        finally:
            await verifier.aclose()

    run(test())


def test_opaque_tokens_are_introspected_and_the_answer_is_cached(issuer):
    async def test():
        introspector = Introspector(issuer=issuer.issuer, audience=RESOURCE,
                                    client_id="gateway", client_secret="gateway-secret")
        try:
            good = issuer.issue_opaque("bob", scopes=["mcp:read"], audience=RESOURCE)
            before = issuer.hits["introspect"]
            principal = await introspector.verify(good)
            await introspector.verify(good)
            assert (principal.name, principal.scopes, principal.kind) == (
                "bob", {"mcp:read"}, "introspection")
            assert issuer.hits["introspect"] == before + 1
            for token, reason in [(issuer.issue_opaque(active=False, audience=RESOURCE),
                                   "not active"),
                                  (issuer.issue_opaque(audience="http://elsewhere"),
                                   "another resource"),
                                  ("never-issued", "not active")]:
                with pytest.raises(AuthError, match=reason):
                    await introspector.verify(token)
        finally:
            await introspector.aclose()
        wrong = Introspector(issuer=issuer.issuer, audience=RESOURCE, client_id="gateway",
                             client_secret="wrong")
        try:
            with pytest.raises(TokenServiceError, match="HTTP 401"):
                await wrong.verify(issuer.issue_opaque(audience=RESOURCE))
        finally:
            await wrong.aclose()

    run(test())


def test_static_tokens_match_their_client_only():
    tokens = StaticTokens({"ci": "s3cret-ci-token", "ops": "s3cret-ops-token"})
    assert tokens.match("s3cret-ops-token").name == "ops"
    assert tokens.match("s3cret-ops-toke") is None
    assert tokens.match("") is None


@pytest.mark.parametrize("header, error", [
    (None, "invalid_request"), ("", "invalid_request"), ("Basic dTpw", "invalid_request"),
    ("Bearer", "invalid_token"), ("Bearer a b", "invalid_token"), ("Bearer wrong", "invalid_token"),
])
def test_the_authorization_header_must_carry_a_known_bearer_token(header, error):
    authenticator = Authenticator(static=StaticTokens({"ci": "tok-ci"}))
    with pytest.raises(AuthError) as refused:
        run(authenticator.authenticate(header))
    assert refused.value.error == error
    assert run(authenticator.authenticate("bearer  tok-ci ")).name == "ci"


def test_required_scopes_make_a_token_without_them_a_step_up_403(issuer):
    async def test():
        authenticator = Authenticator(
            static=StaticTokens({"ci": "tok-ci"}),
            jwt=JwtVerifier(issuer=issuer.issuer, audience=RESOURCE),
            introspector=Introspector(issuer=issuer.issuer, audience=RESOURCE,
                                      client_id="gateway", client_secret="gateway-secret"),
            required_scopes=["mcp"])
        try:
            assert (await authenticator.authenticate("Bearer tok-ci")).kind == "static"
            jwt_token = issuer.issue(audience=RESOURCE, scopes=["mcp", "x"])
            assert (await authenticator.authenticate(f"Bearer {jwt_token}")).kind == "jwt"
            opaque = issuer.issue_opaque(audience=RESOURCE, scopes=["mcp"])
            assert (await authenticator.authenticate(f"Bearer {opaque}")).kind == "introspection"
            with pytest.raises(AuthError) as refused:
                await authenticator.authenticate(
                    f"Bearer {issuer.issue(audience=RESOURCE, scopes=['x'])}")
            assert (refused.value.status, refused.value.error, refused.value.scope) == (
                403, "insufficient_scope", "mcp")
        finally:
            await authenticator.aclose()

    run(test())


@pytest.mark.parametrize("kind", ["jwt", "introspection"])
def test_endpoints_the_issuer_metadata_names_in_clear_text_off_this_machine_get_nothing(kind):
    # The gateway's client secret and the callers' tokens go to the
    # introspection endpoint; the keys that decide which tokens pass come
    # from the JWKS: neither may travel over plain HTTP to another machine.
    import httpx
    asked = []

    def answer(request):
        asked.append(str(request.url))
        if request.url.path.startswith("/.well-known/"):
            return httpx.Response(200, json={
                "issuer": "https://auth.example", "jwks_uri": "http://auth.example/jwks",
                "introspection_endpoint": "http://auth.example/introspect"})
        return httpx.Response(500)

    async def test():
        client = httpx.AsyncClient(transport=httpx.MockTransport(answer))
        if kind == "jwt":
            checker = JwtVerifier(issuer="https://auth.example", audience=RESOURCE, client=client)
            token = "eyJhbGciOiJSUzI1NiJ9.e30.c2ln"  # {"alg": "RS256"}.{}.sig
        else:
            checker = Introspector(issuer="https://auth.example", audience=RESOURCE,
                                   client_id="gateway", client_secret="gateway-secret",
                                   client=client)
            token = "opaque"
        try:
            with pytest.raises(TokenServiceError, match="https"):
                await checker.verify(token)
        finally:
            await checker.aclose()
            await client.aclose()

    run(test())
    assert not [url for url in asked if url.startswith("http://")]
