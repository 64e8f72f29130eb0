"""One server's sign-in: what the HTTP transport asks before each request
(the Authorization header, and a DPoP proof) and tells after a 401 or 403
(sign in, refresh, ask for more scopes, take a nonce).

    sign_in = ServerSignIn("files", "https://files.example/mcp", settings)
    headers = await sign_in.headers("POST", url)     # {} until signed in
    ...                                              # on a 401 or 403:
    if await sign_in.challenged(status, www_authenticate, sent, dpop_nonce):
        ...                                          # send the request again

Once signed in, `headers` costs no round trip: the header is made once per
token (per request with DPoP). Refreshes, sign-ins and step-ups run one at a
time; calls that failed with a token that has since been replaced are sent
again at once, so a refresh under many calls in flight is made once and
each call goes through once. Tokens and registrations are kept in the
token store, under the server's canonical URL.
"""
import asyncio
import logging
import shlex
import time
from collections.abc import Iterable, Mapping
from typing import Any

from ._challenge import Challenge, find, parse_challenges
from ._client_auth import ClientIdentity
from ._code_flow import code_request, read_redirect, require_pkce
from ._consent import Authorize, can_consent, obtain_redirect
from ._discovery import (ResourceMetadata, ServerMetadata, default_endpoints, discover,
                         fetch_server_metadata)
from ._dpop import DpopKey
from ._errors import OAuthError, SignInRequired
from ._fetch import Fetcher
from ._grants import (client_credentials_grant, code_grant, identity_assertion,
                      jwt_bearer_grant, refresh_grant, workload_assertion)
from ._keys import Key, load_private_key
from ._loopback import LoopbackListener
from ._registration import configured_identity, register
from ._settings import OAuthSettings, resolve
from ._store import MemoryTokenStore, TokenStore
from ._token_endpoint import TokenError, request_tokens
from ._tokens import Tokens, tokens_from_answer
from ._urls import canonical_resource, origin_url, shown

log = logging.getLogger("zarnic_lite_graphql.mcp.oauth")

MAX_STEP_UPS = 3
RECORD_VERSION = 1


class ServerSignIn:
    """The sign-in of one configured server; see the module text."""

    def __init__(self, name: str, server_url: str, settings: OAuthSettings, *,
                 store: TokenStore | None = None, authorize: Authorize | None = None,
                 interactive: bool | None = None,
                 environ: Mapping[str, str] | None = None,
                 config_path: str | None = None) -> None:
        self.name = name
        self.server_url = server_url
        self.key = canonical_resource(server_url)
        self._settings = settings
        self._environ = environ
        self._config_path = config_path      # for the `login` command a message suggests
        self._resolved = False
        self._store: TokenStore = store if store is not None else MemoryTokenStore()
        self._authorize = authorize
        # Whether a person can be asked; None: decided when it is needed.
        self._interactive = interactive
        self._fetcher: Fetcher | None = None
        self._lock: asyncio.Lock | None = None
        self._loaded = False
        self._tokens: Tokens | None = None
        self._issuer: str | None = None
        self._resource: str = self.key
        self._metadata: ServerMetadata | None = None
        self._clients: dict[str, dict[str, Any]] = {}
        self._scopes: list[str] = []
        self._refreshed_for_401: str | None = None
        self._step_ups = 0
        self._dpop: DpopKey | None = None
        self._key: tuple[Key, str] | None = None
        self._header: dict[str, str] = {}

    def __repr__(self) -> str:
        return (f"ServerSignIn(name={self.name!r}, server={shown(self.server_url)!r}, "
                f"signed_in={self._tokens is not None})")

    @property
    def consent_timeout(self) -> float:
        return self._settings.consent_timeout

    @property
    def signed_in(self) -> bool:
        self._load()
        return self._tokens is not None

    @property
    def needs_consent(self) -> bool:
        """Whether signing in now would need a person: an interactive grant
        and no tokens that a refresh could renew."""
        try:
            self._load()
        except OAuthError:
            return False     # the transport's first request reports it
        if not self._settings.interactive:
            return False
        tokens = self._tokens
        return tokens is None or (not tokens.fresh() and tokens.refresh_token is None)

    # -- what the transport asks ---------------------------------------------

    async def headers(self, method: str, url: str) -> dict[str, str]:
        """The sign-in's headers for one request; renews tokens that are
        about to expire first, when they can be renewed."""
        tokens = self._tokens
        if tokens is None:
            if self._loaded:
                return {}
            self._load()
            tokens = self._tokens
            if tokens is None:
                return {}
        # Renewed ahead of expiry: by refresh, or (the machine grants) by
        # asking again, which needs nobody.
        if not tokens.fresh() and (tokens.refresh_token is not None
                                   or not self._settings.interactive):
            await self._renew(tokens)
            tokens = self._tokens
            if tokens is None:
                return {}
        if self._dpop is not None and tokens.token_type == "DPoP":
            return {"authorization": f"DPoP {tokens.access_token}",
                    "dpop": self._dpop.proof(method, url, tokens.access_token)}
        return self._header

    def sent_token(self, headers: dict[str, str]) -> str | None:
        value = headers.get("authorization")
        return value.partition(" ")[2] if value else None

    async def challenged(self, status: int, www_authenticate: Iterable[str],
                         sent: str | None, dpop_nonce: str | None = None,
                         url: str | None = None) -> bool:
        """Takes a 401 or 403 answer to a request that carried the token
        `sent` (None: no token); True when the request should be sent again."""
        challenges = parse_challenges(www_authenticate)
        if self._dpop is not None and dpop_nonce and url is not None:
            dpop_challenge = find(challenges, "dpop")
            if self._dpop.take_nonce(url, dpop_nonce) or (
                    dpop_challenge is not None and dpop_challenge.error == "use_dpop_nonce"):
                if dpop_challenge is None or dpop_challenge.error == "use_dpop_nonce":
                    return True
        challenge = find(challenges, "bearer", "dpop") or (challenges[0] if challenges else None)
        if status == 401:
            return await self._unauthorized(challenge, sent)
        if status == 403 and challenge is not None and challenge.error == "insufficient_scope":
            return await self._step_up(challenge, sent)
        return False

    async def _unauthorized(self, challenge: Challenge | None, sent: str | None) -> bool:
        async with self._guard():
            tokens = self._tokens
            if tokens is not None and tokens.access_token != sent:
                return True          # renewed while this request was out
            if self._adopt_stored(tokens):
                return True          # renewed by another process that shares the store
            # A refresh answers a 401 once: a token that a refresh for a 401
            # brought and that meets a 401 again calls for a new sign-in.
            if tokens is not None and tokens.refresh_token is not None and \
                    tokens.access_token != self._refreshed_for_401:
                if await self._refresh(tokens):
                    self._refreshed_for_401 = self._tokens.access_token if self._tokens else None
                    return True
            self._step_ups = 0
            await self._sign_in(challenge)
            return True

    async def _step_up(self, challenge: Challenge, sent: str | None) -> bool:
        async with self._guard():
            tokens = self._tokens
            if tokens is not None and tokens.access_token != sent:
                return True
            wanted = challenge.scopes
            have = set(self._scopes) | set(tokens.scopes if tokens is not None else [])
            if self._step_ups >= MAX_STEP_UPS or not set(wanted) - have:
                return False
            self._step_ups += 1
            await self._sign_in(challenge, extra_scopes=self._scopes)
            return True

    async def login(self, www_authenticate: Iterable[str] = ()) -> None:
        """Signs in again, whatever tokens are kept; `www_authenticate`: the
        challenge of the server's answer to a request without a token."""
        self._load()
        challenges = parse_challenges(www_authenticate)
        async with self._guard():
            self._step_ups = 0
            await self._sign_in(find(challenges, "bearer", "dpop"))

    def logout(self) -> None:
        """Forgets the tokens and registrations of this server."""
        self._store.delete(self.key)
        self._tokens = None
        self._header = {}
        self._clients = {}
        self._issuer = None
        self._metadata = None
        self._loaded = True

    async def close(self) -> None:
        fetcher, self._fetcher = self._fetcher, None
        if fetcher is not None:
            await fetcher.close()

    # -- the record ------------------------------------------------------------

    def _guard(self) -> asyncio.Lock:
        if self._lock is None:
            self._lock = asyncio.Lock()
        return self._lock

    def _http(self) -> Fetcher:
        if self._fetcher is None:
            self._fetcher = Fetcher()
        return self._fetcher

    def _load(self) -> None:
        if self._loaded:
            return
        if not self._resolved:
            # ${NAME} in secrets, read when first needed; a missing variable
            # fails here, naming it.
            self._settings = resolve(f"server {self.name!r}", self._settings, self._environ)
            self._resolved = True
        self._loaded = True
        if self._settings.dpop:
            self._dpop = DpopKey()
        record = self._store.load(self.key)
        if not isinstance(record, dict) or record.get("version") != RECORD_VERSION:
            return
        clients = record.get("clients")
        self._clients = dict(clients) if isinstance(clients, dict) else {}
        issuer = record.get("issuer")
        self._issuer = issuer if isinstance(issuer, str) else None
        resource = record.get("resource")  # what the tokens were granted for
        if isinstance(resource, str):
            self._resource = resource
        scopes = record.get("scopes")
        self._scopes = [s for s in scopes if isinstance(s, str)] if isinstance(
            scopes, list) else []
        # The key that DPoP tokens are bound to comes with them.
        self._dpop = DpopKey.from_record(record.get("dpop_key")) or self._dpop
        tokens = Tokens.from_record(record.get("tokens"))
        if tokens is not None and (tokens.token_type != "DPoP" or self._dpop is not None):
            self._set_tokens(tokens)

    def _adopt_stored(self, held: Tokens | None) -> bool:
        """Takes the store's tokens when another process (a `login`, or a
        run that shares the store) renewed them since they were read: its
        refresh may have used up the refresh token held here."""
        try:
            record = self._store.load(self.key)
        except OAuthError:
            return False
        if not isinstance(record, dict) or record.get("issuer") != self._issuer:
            return False
        stored = Tokens.from_record(record.get("tokens"))
        if stored is None or (held is not None and stored.access_token == held.access_token) \
                or not stored.fresh():
            return False
        if stored.token_type == "DPoP":
            stored_key = DpopKey.from_record(record.get("dpop_key"))
            if stored_key is None:
                return False
            self._dpop = stored_key
        self._set_tokens(stored)
        return True

    def _save(self) -> None:
        record: dict[str, Any] = {"version": RECORD_VERSION, "resource": self._resource,
                                  "issuer": self._issuer, "clients": self._clients,
                                  "scopes": self._scopes, "saved_at": int(time.time())}
        if self._tokens is not None:
            record["tokens"] = self._tokens.to_record()
        if self._dpop is not None:
            record["dpop_key"] = self._dpop.to_record()
        self._store.save(self.key, record)

    def _set_tokens(self, tokens: Tokens | None) -> None:
        self._tokens = tokens
        self._header = ({"authorization": f"Bearer {tokens.access_token}"}
                        if tokens is not None else {})

    # -- renewing --------------------------------------------------------------

    async def _renew(self, stale: Tokens) -> None:
        async with self._guard():
            if self._tokens is not stale or self._adopt_stored(stale):
                return
            if stale.refresh_token is None or not await self._refresh(stale):
                if self._settings.interactive and not self._may_ask():
                    self._set_tokens(None)
                    return
                await self._sign_in(None)

    async def _refresh(self, tokens: Tokens) -> bool:
        if tokens.refresh_token is None:
            return False
        try:
            metadata = await self._server_metadata()
            identity = self._identity_for(metadata) if metadata is not None else None
            if metadata is None or identity is None:
                return False
            answer = await request_tokens(self._http(), metadata, identity,
                                          refresh_grant(tokens.refresh_token, self._resource),
                                          self._signing_key(), self._dpop)
        except TokenError as exc:
            log.info("server '%s': the refresh was refused (%s); signing in again", self.name,
                     exc.error or "no error code")
            self._set_tokens(None)
            self._save()
            return False
        except OAuthError as exc:
            log.info("server '%s': refreshing failed: %s", self.name, exc)
            return False
        self._set_tokens(tokens_from_answer(answer, tokens))
        self._save()
        log.debug("server '%s': tokens refreshed", self.name)
        return True

    async def _server_metadata(self) -> ServerMetadata | None:
        """The metadata of the issuer of the tokens held, and only of it: a
        refresh token goes to no other authorization server."""
        issuer = self._issuer
        if issuer is None:
            return None
        if self._metadata is not None and self._metadata.issuer == issuer:
            return self._metadata
        fetcher = self._http()
        metadata = await fetch_server_metadata(fetcher, issuer)
        if metadata is None:
            # A 2025-03-26 server: its origin's metadata, or its defaults.
            legacy = await fetch_server_metadata(fetcher, origin_url(self.server_url),
                                                 legacy=True) or default_endpoints(
                                                     self.server_url)
            metadata = legacy if legacy.issuer == issuer else None
        self._metadata = metadata
        return metadata

    # -- signing in ------------------------------------------------------------

    def _may_ask(self) -> bool:
        if self._interactive is not None:
            return self._interactive
        return self._authorize is not None or can_consent()

    def _signing_key(self) -> tuple[Key, str] | None:
        if self._key is None and self._settings.private_key_file is not None:
            self._key = load_private_key(self._settings.private_key_file,
                                         self._settings.signing_algorithm)
        return self._key

    def _identity_for(self, metadata: ServerMetadata) -> ClientIdentity | None:
        identity = configured_identity(self._settings, metadata,
                                       self._settings.private_key_file is not None)
        if identity is not None:
            return identity
        return ClientIdentity.from_record(metadata.issuer, self._clients.get(metadata.issuer))

    def _scope(self, challenge: Challenge | None, resource: ResourceMetadata | None,
               metadata: ServerMetadata, extra: list[str]) -> list[str]:
        """The scopes to ask for: the config's and the challenge's; else the
        resource's `scopes_supported`; else none. `offline_access` is added
        only where the authorization server lists it."""
        scopes: list[str] = list(self._settings.scopes or [])
        if challenge is not None and challenge.scopes:
            scopes += challenge.scopes
        elif not scopes and resource is not None and resource.scopes_supported:
            scopes += resource.scopes_supported
        scopes += extra
        if self._settings.interactive and metadata.scopes_supported is not None and \
                "offline_access" in metadata.scopes_supported:
            scopes.append("offline_access")
        elif "offline_access" in scopes and (metadata.scopes_supported is None or
                                             "offline_access" not in metadata.scopes_supported):
            scopes = [s for s in scopes if s != "offline_access"]
        return list(dict.fromkeys(scopes))

    async def _sign_in(self, challenge: Challenge | None,
                       extra_scopes: list[str] | None = None) -> None:
        settings = self._settings
        if settings.interactive and not self._may_ask():
            where = shlex.quote(self._config_path) if self._config_path else "FILE"
            raise SignInRequired(f"server {self.name!r} needs a sign-in and this process "
                                 "cannot ask for one; run `python -m zarnic_lite_graphql "
                                 f"login --config {where} {shlex.quote(self.name)}` first")
        fetcher = self._http()
        resource_metadata, metadata = await discover(
            fetcher, self.server_url, challenge.params.get("resource_metadata")
            if challenge is not None else None, settings.authorization_server)
        self._metadata = metadata
        resource = resource_metadata.resource if resource_metadata is not None else self.key
        self._resource = resource
        scopes = self._scope(challenge, resource_metadata, metadata, extra_scopes or [])
        scope = " ".join(scopes) or None
        if self._dpop is None and (settings.dpop or (
                resource_metadata is not None and resource_metadata.dpop_bound)):
            self._dpop = DpopKey()
        grant = settings.grant
        if grant == "authorization_code":
            answer = await self._code_flow(metadata, scope, resource)
        else:
            identity = self._identity_for(metadata)
            if identity is None and grant != "client_credentials":
                identity = await self._register(metadata, None, [grant_type(grant)])
            if identity is None:
                raise OAuthError(f"server {self.name!r}: the client_credentials grant needs "
                                 "\"oauth\".clientId")
            if grant == "client_credentials":
                form = client_credentials_grant(scope, resource)
            elif grant == "jwt_bearer":
                form = jwt_bearer_grant(workload_assertion(settings), scope, resource)
            else:
                assert settings.identity_provider is not None
                assertion = await identity_assertion(fetcher, settings.identity_provider,
                                                     metadata.issuer, resource, scope)
                form = jwt_bearer_grant(assertion, scope, resource)
            answer = await request_tokens(fetcher, metadata, identity, form,
                                          self._signing_key(), self._dpop)
        tokens = tokens_from_answer(answer, None, scope)
        if tokens.token_type == "DPoP" and self._dpop is None:
            raise OAuthError(f"server {self.name!r}: the authorization server issued a DPoP "
                             "token that was not asked for")
        if tokens.token_type != "DPoP":
            self._dpop = None if not settings.dpop else self._dpop
        self._issuer = metadata.issuer
        self._scopes = scopes
        self._set_tokens(tokens)
        self._save()
        log.info("server '%s': signed in at %s", self.name, shown(metadata.issuer))

    async def _register(self, metadata: ServerMetadata, redirect_uri: str | None,
                        grant_types: list[str]) -> ClientIdentity:
        identity = await register(self._http(), self._settings, metadata, redirect_uri,
                                  grant_types)
        self._clients[metadata.issuer] = identity.to_record()
        self._save()
        return identity

    async def _code_flow(self, metadata: ServerMetadata, scope: str | None,
                         resource: str) -> dict[str, Any]:
        require_pkce(metadata)
        identity = self._identity_for(metadata)
        port = self._settings.redirect_port
        if port == 0 and identity is not None and identity.source == "registered":
            port = _registered_port(identity)
        listener = LoopbackListener(port)
        try:
            try:
                await listener.start()
            except OAuthError:
                if port == self._settings.redirect_port:
                    raise
                listener = LoopbackListener(self._settings.redirect_port)
                await listener.start()
            redirect_uri = listener.redirect_uri
            if identity is None or (identity.source == "registered"
                                    and redirect_uri not in identity.redirect_uris):
                grants = ["authorization_code", "refresh_token"]
                identity = await self._register(metadata, redirect_uri, grants)
            request = code_request(metadata, identity.client_id, redirect_uri, scope, resource)
            redirect = await obtain_redirect(request.url, listener, self._authorize,
                                             self._settings.consent_timeout, self.name,
                                             self._interactive is True)
        finally:
            await listener.close()
        code = read_redirect(request, metadata, redirect)
        return await request_tokens(self._http(), metadata, identity,
                                    code_grant(code, redirect_uri, request.verifier, resource),
                                    self._signing_key(), self._dpop)


def grant_type(grant: str) -> str:
    return {"jwt_bearer": "urn:ietf:params:oauth:grant-type:jwt-bearer",
            "token_exchange": "urn:ietf:params:oauth:grant-type:jwt-bearer"}.get(grant, grant)


def _registered_port(identity: ClientIdentity) -> int:
    for uri in identity.redirect_uris:
        head, _, rest = uri.partition("http://127.0.0.1:")
        if not head and rest:
            digits = rest.partition("/")[0]
            if digits.isdigit():
                return int(digits)
    return 0
