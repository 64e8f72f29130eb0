"""A small authorization server and protected MCP endpoint of our own, for
the sign-in tests: one starlette app on 127.0.0.1 that publishes resource
and authorization server metadata, registers clients, answers the
authorization request with a redirect (no person involved), checks PKCE,
state, `resource` and client authentication at its token endpoint, and
guards `/mcp` with the tokens it issued. Knobs on the object shape each
test's server; counters and the requests it saw let tests check what the
client sent."""
import asyncio
import base64
import contextlib
import hashlib
import json
import secrets
import time
import urllib.parse
from collections.abc import AsyncIterator
from dataclasses import dataclass, field
from typing import Any

import uvicorn
from joserfc import jwt
from joserfc.jwk import ECKey
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, RedirectResponse, Response
from starlette.routing import Route


@dataclass
class Issued:
    scopes: list[str]
    client_id: str
    resource: str | None
    valid: bool = True


@dataclass
class AuthServer:
    port: int = 0
    scopes_supported: list[str] | None = None       # the resource's
    as_scopes_supported: list[str] | None = None
    required_scopes: list[str] = field(default_factory=list)
    challenge_scope: str | None = None
    auth_methods: list[str] = field(default_factory=lambda: ["none"])
    grant_types: list[str] = field(default_factory=lambda: ["authorization_code",
                                                             "refresh_token"])
    registration_method: str | None = None          # what /register assigns
    issue_refresh: bool = True
    expires_in: int = 3600
    iss_in_redirect: str = "correct"                # "correct", "omit", "wrong"
    advertise_iss: bool = True
    resource_override: str | None = None
    clients: dict[str, str | None] = field(default_factory=dict)   # id -> secret
    client_keys: dict[str, ECKey] = field(default_factory=dict)
    tokens: dict[str, Issued] = field(default_factory=dict)
    refresh_tokens: dict[str, tuple[str, Issued]] = field(default_factory=dict)
    codes: dict[str, dict[str, str]] = field(default_factory=dict)
    seen: list[tuple[str, dict[str, str], dict[str, str]]] = field(default_factory=list)
    counts: dict[str, int] = field(default_factory=dict)
    refresh_delay_s: float = 0.0
    mcp_tools: bool = False          # answer tools/list as an MCP server would
    revoke_at_call: int | None = None    # revoke every token at this tools/call
    authorization_servers: list[str] | None = None    # the resource's; None: this one

    @property
    def origin(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def mcp_url(self) -> str:
        return self.origin + "/mcp"

    def count(self, what: str) -> int:
        return self.counts.get(what, 0)

    def _note(self, what: str, form: dict[str, str], headers: dict[str, str]) -> None:
        self.counts[what] = self.counts.get(what, 0) + 1
        self.seen.append((what, form, headers))

    def revoke_all(self) -> None:
        for issued in self.tokens.values():
            issued.valid = False

    # -- metadata ----------------------------------------------------------------

    async def resource_metadata(self, request: Request) -> Response:
        self._note("prm", {}, {})
        document: dict[str, Any] = {"resource": self.resource_override or self.mcp_url,
                                    "authorization_servers": self.authorization_servers
                                    or [self.origin]}
        if self.scopes_supported is not None:
            document["scopes_supported"] = self.scopes_supported
        return JSONResponse(document)

    async def server_metadata(self, request: Request) -> Response:
        self._note("asm", {}, {})
        document: dict[str, Any] = {
            "issuer": self.origin, "authorization_endpoint": self.origin + "/authorize",
            "token_endpoint": self.origin + "/token",
            "registration_endpoint": self.origin + "/register",
            "response_types_supported": ["code"], "grant_types_supported": self.grant_types,
            "code_challenge_methods_supported": ["S256"],
            "token_endpoint_auth_methods_supported": self.auth_methods,
            "authorization_response_iss_parameter_supported": self.advertise_iss}
        if self.as_scopes_supported is not None:
            document["scopes_supported"] = self.as_scopes_supported
        return JSONResponse(document)

    # -- registration and authorization --------------------------------------------

    async def register(self, request: Request) -> Response:
        body = await request.json()
        self._note("register", body, dict(request.headers))
        client_id = f"client-{secrets.token_hex(4)}"
        method = self.registration_method or body.get("token_endpoint_auth_method", "none")
        secret = secrets.token_urlsafe(16) if method != "none" else None
        self.clients[client_id] = secret
        answer = {"client_id": client_id, "token_endpoint_auth_method": method,
                  "redirect_uris": body.get("redirect_uris", [])}
        if secret:
            answer["client_secret"] = secret
        return JSONResponse(answer, status_code=201)

    async def authorize(self, request: Request) -> Response:
        query = dict(request.query_params)
        self._note("authorize", query, {})
        code = secrets.token_urlsafe(16)
        self.codes[code] = query
        params = {"code": code, "state": query.get("state", "")}
        if self.iss_in_redirect == "correct":
            params["iss"] = self.origin
        elif self.iss_in_redirect == "wrong":
            params["iss"] = self.origin + "/elsewhere"
        return RedirectResponse(query["redirect_uri"] + "?" + urllib.parse.urlencode(params),
                                status_code=302)

    # -- the token endpoint ----------------------------------------------------------

    def _client(self, form: dict[str, str], headers: dict[str, str]) -> str | None:
        basic = headers.get("authorization", "")
        if basic.startswith("Basic "):
            ident, _, secret = base64.b64decode(basic[6:]).decode().partition(":")
            ident, secret = urllib.parse.unquote(ident), urllib.parse.unquote(secret)
            return ident if self.clients.get(ident) == secret else None
        if form.get("client_assertion"):
            ident = form.get("client_id", "")
            key = self.client_keys.get(ident)
            if key is None:
                return None
            token = jwt.decode(form["client_assertion"], key)
            claims = token.claims
            ok = claims.get("iss") == ident and claims.get("sub") == ident and \
                claims.get("aud") == self.origin and claims.get("exp", 0) > time.time()
            return ident if ok else None
        ident = form.get("client_id", "")
        if ident not in self.clients:
            return None
        secret = self.clients[ident]
        return ident if secret is None or form.get("client_secret") == secret else None

    def _issue(self, client_id: str, scopes: list[str], resource: str | None) -> dict[str, Any]:
        token = f"at-{secrets.token_urlsafe(12)}"
        issued = Issued(scopes, client_id, resource)
        self.tokens[token] = issued
        answer: dict[str, Any] = {"access_token": token, "token_type": "Bearer",
                                  "expires_in": self.expires_in}
        if scopes:
            answer["scope"] = " ".join(scopes)
        if self.issue_refresh:
            refresh = f"rt-{secrets.token_urlsafe(12)}"
            self.refresh_tokens[refresh] = (client_id, issued)
            answer["refresh_token"] = refresh
        return answer

    async def token(self, request: Request) -> Response:
        # Form bodies read by hand: starlette's form parser needs a library
        # the test root does not have.
        form = dict(urllib.parse.parse_qsl((await request.body()).decode()))
        headers = dict(request.headers)
        grant = form.get("grant_type", "")
        self._note(grant, {k: str(v) for k, v in form.items()}, headers)
        client_id = self._client(form, headers)
        if client_id is None:
            return JSONResponse({"error": "invalid_client"}, status_code=401)
        resource = form.get("resource")
        if grant == "authorization_code":
            asked = self.codes.pop(str(form.get("code")), None)
            verifier = str(form.get("code_verifier", ""))
            challenge = base64.urlsafe_b64encode(
                hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
            if asked is None or asked.get("code_challenge") != challenge or \
                    asked.get("client_id") != client_id or \
                    asked.get("redirect_uri") != form.get("redirect_uri") or \
                    asked.get("resource") != resource:
                return JSONResponse({"error": "invalid_grant"}, status_code=400)
            return JSONResponse(self._issue(client_id, asked.get("scope", "").split(),
                                            resource))
        if grant == "refresh_token":
            if self.refresh_delay_s:
                await asyncio.sleep(self.refresh_delay_s)
            held = self.refresh_tokens.pop(str(form.get("refresh_token")), None)
            if held is None or held[0] != client_id:
                return JSONResponse({"error": "invalid_grant"}, status_code=400)
            return JSONResponse(self._issue(client_id, held[1].scopes, resource))
        if grant == "client_credentials":
            return JSONResponse(self._issue(client_id, str(form.get("scope", "")).split(),
                                            resource))
        return JSONResponse({"error": "unsupported_grant_type"}, status_code=400)

    # -- the protected endpoint --------------------------------------------------------

    def _challenge(self, error: str | None = None, scope: str | None = None) -> str:
        words = [f'resource_metadata="{self.origin}/.well-known/oauth-protected-resource/mcp"']
        if scope:
            words.append(f'scope="{scope}"')
        if error:
            words.append(f'error="{error}"')
        return "Bearer " + ", ".join(words)

    async def mcp(self, request: Request) -> Response:
        message = json.loads(await request.body())
        authorization = request.headers.get("authorization", "")
        issued = self.tokens.get(authorization[7:]) if authorization.startswith(
            "Bearer ") else None
        if issued is None or not issued.valid:
            self.counts["mcp-401"] = self.count("mcp-401") + 1
            return JSONResponse({"error": "invalid_token"}, status_code=401, headers={
                "www-authenticate": self._challenge("invalid_token" if authorization else None,
                                                    self.challenge_scope)})
        missing = set(self.required_scopes) - set(issued.scopes)
        if missing:
            self.counts["mcp-403"] = self.count("mcp-403") + 1
            return JSONResponse({"error": "insufficient_scope"}, status_code=403, headers={
                "www-authenticate": self._challenge("insufficient_scope",
                                                    " ".join(self.required_scopes))})
        self.counts["mcp-ok"] = self.count("mcp-ok") + 1
        method = message.get("method")
        if "id" not in message:
            return Response(status_code=202)
        if method == "initialize":
            result: dict[str, Any] = {"protocolVersion": "2025-11-25", "capabilities": {
                "tools": {}}, "serverInfo": {"name": "guarded", "version": "1"}}
        elif method == "tools/list" and self.mcp_tools:
            result = {"tools": [{"name": "whoami", "inputSchema": {"type": "object"},
                                 "annotations": {"readOnlyHint": True}}]}
        elif method == "tools/call":
            self.counts["call-ok"] = self.count("call-ok") + 1
            if self.count("call-ok") == self.revoke_at_call:
                self.revoke_all()
            await asyncio.sleep(0.01)        # let the calls of an execute overlap
            result = {"content": [{"type": "text", "text": issued.client_id}]}
        else:
            result = {"echo": message.get("params")}
        return JSONResponse({"jsonrpc": "2.0", "id": message.get("id"), "result": result})

    def app(self) -> Starlette:
        return Starlette(routes=[
            Route("/.well-known/oauth-protected-resource/mcp", self.resource_metadata),
            Route("/.well-known/oauth-authorization-server", self.server_metadata),
            Route("/register", self.register, methods=["POST"]),
            Route("/authorize", self.authorize),
            Route("/token", self.token, methods=["POST"]),
            Route("/mcp", self.mcp, methods=["POST"]),
        ])


@contextlib.asynccontextmanager
async def running(server: AuthServer) -> AsyncIterator[AuthServer]:
    """Serves `server` on 127.0.0.1 (its port, or a free one) while inside."""
    uv = uvicorn.Server(uvicorn.Config(server.app(), host="127.0.0.1", port=server.port,
                                       log_level="critical", lifespan="off",
                                       timeout_graceful_shutdown=1))
    task = asyncio.create_task(uv.serve())
    async with asyncio.timeout(10):
        while not uv.started:
            if task.done():
                task.result()
            await asyncio.sleep(0.01)
    server.port = uv.servers[0].sockets[0].getsockname()[1]
    try:
        yield server
    finally:
        uv.should_exit = True
        await asyncio.wait_for(task, 10)
