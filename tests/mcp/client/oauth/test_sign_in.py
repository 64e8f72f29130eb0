"""The sign-in against a small authorization server of our own: the code
flow end to end, the client identities, the machine grant, scopes and step
up, refresh under many calls in flight, the consent step's bound, and no
secret in logs or reprs."""
import asyncio
import http.client
import logging
import urllib.parse

import httpx
import pytest

pytest.importorskip("uvicorn", reason="the test authorization server needs uvicorn")
pytest.importorskip("authlib", reason="signing in needs Authlib")

from joserfc.jwk import ECKey  # noqa: E402

from zarnic_lite_graphql.mcp.client.oauth import (ConsentTimeout, MemoryTokenStore,  # noqa: E402
                                                  OAuthError, ServerSignIn, SignInRequired,
                                                  read_settings)

from .auth_server import AuthServer, running  # noqa: E402
from .support import call, fetch_redirect, run  # noqa: E402


def sign_in_to(server: AuthServer, oauth: dict | None = None, **kwargs) -> ServerSignIn:
    kwargs.setdefault("authorize", fetch_redirect)
    kwargs.setdefault("store", MemoryTokenStore())
    return ServerSignIn("remote", server.mcp_url, read_settings("server 'remote'", oauth or {}),
                        **kwargs)


def test_code_flow_signs_in_once_and_then_costs_no_round_trip():
    server = AuthServer(scopes_supported=["files:read"])
    store = MemoryTokenStore()

    async def scenario() -> None:
        async with running(server), httpx.AsyncClient() as client:
            sign_in = sign_in_to(server, store=store)
            assert (await call(sign_in, client, server.mcp_url, 1)).status_code == 200
            (_, authorize, _), = [s for s in server.seen if s[0] == "authorize"]
            assert authorize["resource"] == server.mcp_url
            assert authorize["code_challenge_method"] == "S256"
            assert authorize["scope"] == "files:read"
            (_, token, _), = [s for s in server.seen if s[0] == "authorization_code"]
            assert token["resource"] == server.mcp_url
            before = dict(server.counts)
            for request_id in range(2, 12):
                assert (await call(sign_in, client, server.mcp_url, request_id)
                        ).status_code == 200
            assert {k: v for k, v in server.counts.items() if k != "mcp-ok"} == \
                {k: v for k, v in before.items() if k != "mcp-ok"}
            await sign_in.close()
            # A new process with the same store signs in without asking again.
            again = sign_in_to(server, store=store, authorize=None, interactive=False)
            assert (await call(again, client, server.mcp_url, 99)).status_code == 200
            assert server.count("authorize") == 1 and server.count("register") == 1
            await again.close()
    run(scenario)


@pytest.mark.parametrize("method", ["client_secret_basic", "client_secret_post"])
def test_pre_registered_client_authenticates_as_the_server_supports(method):
    server = AuthServer(auth_methods=[method], clients={"app": "s3cret/+="})

    async def scenario() -> None:
        async with running(server), httpx.AsyncClient() as client:
            sign_in = sign_in_to(server, {"clientId": "app", "clientSecret": "${APP_SECRET}"},
                                 environ={"APP_SECRET": "s3cret/+="})
            assert (await call(sign_in, client, server.mcp_url, 1)).status_code == 200
            (_, form, headers), = [s for s in server.seen if s[0] == "authorization_code"]
            assert ("authorization" in headers) == (method == "client_secret_basic")
            assert ("client_secret" in form) == (method == "client_secret_post")
            assert server.count("register") == 0
            await sign_in.close()
    run(scenario)


def test_client_credentials_with_private_key_jwt(tmp_path):
    key = ECKey.generate_key("P-256")
    server = AuthServer(auth_methods=["private_key_jwt"], grant_types=["client_credentials"],
                        client_keys={"machine": key}, issue_refresh=False, expires_in=1)
    server.clients["machine"] = None

    async def scenario() -> None:
        async with running(server), httpx.AsyncClient() as client:
            sign_in = sign_in_to(server, {"clientId": "machine", "grant": "client_credentials",
                                          "privateKeyFile": str(key_file)}, authorize=None,
                                 interactive=False)
            assert (await call(sign_in, client, server.mcp_url, 1)).status_code == 200
            assert server.count("client_credentials") == 1 and server.count("authorize") == 0
            # Near its expiry the token is asked for again before a call, not after a 401.
            failures = server.count("mcp-401")
            while sign_in._tokens.fresh():
                await asyncio.sleep(0.02)
            assert (await call(sign_in, client, server.mcp_url, 2)).status_code == 200
            assert server.count("client_credentials") == 2
            assert server.count("mcp-401") == failures
            await sign_in.close()
    key_file = tmp_path / "key.pem"
    key_file.write_bytes(key.as_pem(private=True))
    run(scenario)


def test_refresh_under_fifty_calls_in_flight_is_made_once():
    server = AuthServer(refresh_delay_s=0.05)

    async def scenario() -> None:
        async with running(server), httpx.AsyncClient(
                limits=httpx.Limits(max_connections=100)) as client:
            sign_in = sign_in_to(server)
            assert (await call(sign_in, client, server.mcp_url, 0)).status_code == 200
            server.revoke_all()
            answers = await asyncio.gather(*(call(sign_in, client, server.mcp_url, i)
                                             for i in range(1, 51)))
            assert [a.status_code for a in answers] == [200] * 50
            assert sorted(a.json()["id"] for a in answers) == list(range(1, 51))
            assert server.count("refresh_token") == 1
            assert server.count("authorize") == 1
            await sign_in.close()
    run(scenario)


def test_a_later_run_refreshes_for_the_resource_the_sign_in_was_for():
    """The resource the server's metadata names (here its origin, a parent
    of its URL) is what its tokens were granted for: a later run's refresh
    asks for that resource again, not for the server's URL."""
    server = AuthServer()
    store = MemoryTokenStore()

    async def scenario() -> None:
        async with running(server), httpx.AsyncClient() as client:
            server.resource_override = server.origin + "/"
            first = sign_in_to(server, store=store)
            assert (await call(first, client, server.mcp_url, 1)).status_code == 200
            await first.close()
            server.revoke_all()
            later = sign_in_to(server, store=store, authorize=None, interactive=False)
            assert (await call(later, client, server.mcp_url, 2)).status_code == 200
            await later.close()
        (_, refresh, _), = [s for s in server.seen if s[0] == "refresh_token"]
        assert refresh["resource"] == server.origin + "/"
    run(scenario)


def test_refresh_before_expiry_without_a_failed_call():
    server = AuthServer(expires_in=1)

    async def scenario() -> None:
        async with running(server), httpx.AsyncClient() as client:
            sign_in = sign_in_to(server)
            assert (await call(sign_in, client, server.mcp_url, 1)).status_code == 200
            failures = server.count("mcp-401")
            while sign_in._tokens.fresh():
                await asyncio.sleep(0.02)
            assert (await call(sign_in, client, server.mcp_url, 2)).status_code == 200
            assert server.count("refresh_token") == 1
            assert server.count("mcp-401") == failures
            await sign_in.close()
    run(scenario)


@pytest.mark.parametrize("configured", [False, True], ids=["registered", "configured"])
def test_a_resource_that_moves_to_another_authorization_server(configured):
    """The refresh token goes only to the server that issued it; the new one
    gets a registration of its own and none of the old one's credentials
    (a configured client id is the user's to use anywhere)."""
    clients = {"app": None} if configured else {}
    here, there = AuthServer(clients=dict(clients)), AuthServer(clients=dict(clients))

    async def scenario() -> None:
        async with running(here), running(there), httpx.AsyncClient() as client:
            store = MemoryTokenStore()
            oauth = {"clientId": "app"} if configured else {}
            sign_in = sign_in_to(here, oauth, store=store)
            assert (await call(sign_in, client, here.mcp_url, 1)).status_code == 200
            await sign_in.close()
            old_client = "none" if configured else next(iter(here.clients))
            old_refresh = next(iter(here.refresh_tokens))
            here.authorization_servers = [there.origin]
            sign_in = sign_in_to(here, oauth, store=store)         # a later run
            here.refresh_tokens.clear()              # the old server refuses the refresh
            here.revoke_all()
            await call(sign_in, client, here.mcp_url, 2)
            # (Tokens of the new server do not open this one, which knows only
            # its own: the call itself fails; what matters is what went where.)
            assert here.count("refresh_token") == 1
            assert there.count("register") == (0 if configured else 1)
            assert there.count("authorize") >= 1
            assert not [seen for seen in there.seen if old_refresh in str(seen)
                        or old_client in str(seen)]
            await sign_in.close()
    run(scenario)


@pytest.mark.parametrize("case", [
    # challenge scope, resource scopes, AS scopes, expected scope parameter
    ("files:read", ["a", "b"], None, "files:read"),
    (None, ["a", "b"], None, "a b"),
    (None, None, None, None),
    (None, ["a"], ["a", "offline_access"], "a offline_access"),
    (None, ["a", "offline_access"], ["a"], "a"),
])
def test_scope_selection(case):
    challenge, resource, authorization, expected = case
    server = AuthServer(challenge_scope=challenge, scopes_supported=resource,
                        as_scopes_supported=authorization)

    async def scenario() -> None:
        async with running(server), httpx.AsyncClient() as client:
            sign_in = sign_in_to(server)
            await call(sign_in, client, server.mcp_url, 1)
            (_, query, _), = [s for s in server.seen if s[0] == "authorize"]
            assert query.get("scope") == expected
            await sign_in.close()
    run(scenario)


def test_step_up_asks_for_the_union_and_stops_when_it_cannot_help():
    server = AuthServer(challenge_scope="read", required_scopes=["read", "write"])

    async def scenario() -> None:
        async with running(server), httpx.AsyncClient() as client:
            sign_in = sign_in_to(server)
            assert (await call(sign_in, client, server.mcp_url, 1)).status_code == 200
            scopes = [s[1].get("scope") for s in server.seen if s[0] == "authorize"]
            assert scopes == ["read", "read write"]
            server.required_scopes = ["admin"]       # never granted beyond what is asked
            server.tokens.clear()
            answer = await call(sign_in, client, server.mcp_url, 2, tries=10)
            assert answer.status_code in (200, 403)
            assert server.count("authorize") <= 2 + 3
            await sign_in.close()
    run(scenario)


@pytest.mark.parametrize("iss, words", [("wrong", "names the issuer"), ("omit", "no iss")])
def test_redirect_with_a_wrong_or_missing_iss_is_refused(iss, words):
    server = AuthServer(iss_in_redirect=iss)

    async def scenario() -> None:
        async with running(server), httpx.AsyncClient() as client:
            sign_in = sign_in_to(server)
            with pytest.raises(OAuthError, match=words):
                await call(sign_in, client, server.mcp_url, 1)
            assert server.count("authorization_code") == 0
            await sign_in.close()
    run(scenario)


def test_metadata_for_another_resource_is_refused():
    server = AuthServer()
    server.resource_override = "http://127.0.0.1:1/elsewhere"

    async def scenario() -> None:
        async with running(server), httpx.AsyncClient() as client:
            sign_in = sign_in_to(server)
            with pytest.raises(OAuthError, match="names another resource"):
                await call(sign_in, client, server.mcp_url, 1)
            assert server.count("asm") == 0
            await sign_in.close()
    run(scenario)


def test_consent_has_a_bound_and_a_clear_error():
    server = AuthServer()

    async def never(url: str) -> str:
        await asyncio.Event().wait()
        return ""

    async def scenario() -> None:
        async with running(server), httpx.AsyncClient() as client:
            sign_in = sign_in_to(server, {"consentTimeout": 0.3}, authorize=never)
            with pytest.raises(ConsentTimeout, match="not completed within 0.3 s"):
                await call(sign_in, client, server.mcp_url, 1)
            await sign_in.close()
    run(scenario)


def test_no_way_to_consent_asks_for_login():
    server = AuthServer()

    async def scenario() -> None:
        async with running(server), httpx.AsyncClient() as client:
            sign_in = sign_in_to(server, authorize=None, interactive=False)
            assert sign_in.needs_consent
            with pytest.raises(SignInRequired, match="login --config FILE remote"):
                await call(sign_in, client, server.mcp_url, 1)
            assert server.count("authorize") == 0
            await sign_in.close()
    run(scenario)


def quiet_redirect(url: str) -> str:
    """The consent step without an HTTP library's own request log, which
    would show the test's redirect (and its code) rather than ours."""
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
    try:
        connection.request("GET", f"{parts.path}?{parts.query}")
        return connection.getresponse().headers["location"]
    finally:
        connection.close()


def test_secrets_stay_out_of_logs_errors_and_reprs(caplog):
    server = AuthServer(auth_methods=["client_secret_post"], clients={"app": "hunter2-secret"})
    caplog.set_level(logging.DEBUG)

    async def scenario() -> None:
        async with running(server), httpx.AsyncClient() as client:
            sign_in = sign_in_to(server, {"clientId": "app", "clientSecret": "hunter2-secret"},
                                 authorize=lambda url: asyncio.to_thread(quiet_redirect, url))
            assert (await call(sign_in, client, server.mcp_url, 1)).status_code == 200
            server.revoke_all()
            assert (await call(sign_in, client, server.mcp_url, 2)).status_code == 200
            server.clients["app"] = "changed"          # the refresh is refused now
            server.revoke_all()
            texts = [repr(sign_in), repr(sign_in._tokens), repr(sign_in._settings)]
            with pytest.raises(OAuthError) as failure:
                await call(sign_in, client, server.mcp_url, 3)
            texts.append(str(failure.value))
            await sign_in.close()
            secrets = {"hunter2-secret", *server.tokens, *server.refresh_tokens}
            secrets |= {s[1]["code"] for s in server.seen if s[0] == "authorization_code"}
            secrets |= {s[1]["code_verifier"] for s in server.seen
                        if s[0] == "authorization_code"}
            shown = "\n".join(texts + [r.getMessage() for r in caplog.records])
            assert shown and not [s for s in secrets if s in shown]
    run(scenario)


def test_tokens_renewed_by_another_process_are_taken_from_the_store():
    server = AuthServer()
    store = MemoryTokenStore()

    async def scenario() -> None:
        async with running(server), httpx.AsyncClient() as client:
            first, second = sign_in_to(server, store=store), sign_in_to(server, store=store)
            assert (await call(first, client, server.mcp_url, 1)).status_code == 200
            assert (await call(second, client, server.mcp_url, 2)).status_code == 200
            server.revoke_all()
            assert (await call(first, client, server.mcp_url, 3)).status_code == 200
            # The second's refresh token was used up by the first's refresh:
            # it takes the first's new tokens instead of signing in again.
            assert (await call(second, client, server.mcp_url, 4)).status_code == 200
            assert server.count("refresh_token") == 1 and server.count("authorize") == 1
            await first.close()
            await second.close()
    run(scenario)


def test_a_plain_consent_function_that_never_returns_keeps_no_process_alive(tmp_path):
    """Past the bound the sign-in fails, and the interpreter still ends."""
    import subprocess
    import sys
    import textwrap
    script = tmp_path / "hang.py"
    script.write_text(textwrap.dedent("""
        import asyncio, threading
        from zarnic_lite_graphql.mcp.client.oauth._consent import obtain_redirect
        from zarnic_lite_graphql.mcp.client.oauth._loopback import LoopbackListener

        async def main():
            listener = LoopbackListener()
            await listener.start()
            try:
                await obtain_redirect("https://as.example/authorize?state=s", listener,
                                      lambda url: threading.Event().wait(), 0.2, "remote")
            except Exception as error:
                print(type(error).__name__, error)
            finally:
                await listener.close()
        asyncio.run(main())
    """))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                          timeout=30)
    assert done.returncode == 0, done.stderr
    assert "ConsentTimeout server 'remote': the sign-in at https://as.example/authorize " \
           "was not completed within 0.2 s" in done.stdout
