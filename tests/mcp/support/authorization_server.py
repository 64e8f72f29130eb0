"""A small OAuth authorization server of our own for tests, on loopback:
metadata (RFC 8414), a JWKS, a token endpoint (client credentials, with
the resource as audience) and an introspection endpoint for the opaque
tokens it hands out. Tests also mint tokens directly with `issue`, with
any claims, key or lifetime they need, and rotate the signing key.

    with AuthorizationServer() as issuer:
        token = issuer.issue("alice", scopes=["mcp:read"], audience=RESOURCE)
"""
from __future__ import annotations

import base64
import json
import secrets
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs

from joserfc import jwt
from joserfc.jwk import ECKey, KeySet, RSAKey


def new_key(alg="ES256"):
    if alg.startswith("ES"):
        return ECKey.generate_key("P-256", parameters={"alg": alg, "use": "sig"}, auto_kid=True)
    return RSAKey.generate_key(2048, parameters={"alg": alg, "use": "sig"}, auto_kid=True)


class AuthorizationServer:
    def __init__(self, alg="ES256"):
        self.alg = alg
        self.keys = [new_key(alg)]
        self.clients = {}        # client id -> (secret, scopes)
        self.opaque = {}         # opaque token -> introspection answer
        self.introspection_clients = {"gateway": "gateway-secret"}
        self.hits = {"jwks": 0, "metadata": 0, "introspect": 0, "token": 0}
        self.down = False
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self._server.daemon_threads = True
        self.issuer = f"http://127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5)

    @property
    def jwks_uri(self):
        return f"{self.issuer}/jwks"

    def metadata(self):
        return {"issuer": self.issuer, "jwks_uri": self.jwks_uri,
                "token_endpoint": f"{self.issuer}/token",
                # Required of the metadata; no test uses it.
                "authorization_endpoint": f"{self.issuer}/authorize",
                "introspection_endpoint": f"{self.issuer}/introspect",
                "grant_types_supported": ["client_credentials"],
                "token_endpoint_auth_methods_supported": ["client_secret_basic",
                                                          "client_secret_post"],
                "response_types_supported": ["code"]}

    # ------------------------------------------------------------ tokens

    def issue(self, subject="alice", *, scopes=(), audience=None, expires_in=300,
              not_before=None, issuer=None, key=None, kid=None, claims=None, header=None):
        """A signed JWT; `key` (default: the current signing key) and `kid`
        (default: the key's) let tests sign with keys the JWKS lacks."""
        key = key or self.keys[-1]
        now = int(time.time())
        body = {"iss": issuer or self.issuer, "sub": subject, "iat": now,
                "exp": now + expires_in, "jti": secrets.token_hex(8)}
        if audience is not None:
            body["aud"] = audience
        if scopes:
            body["scope"] = " ".join(scopes)
        if not_before is not None:
            body["nbf"] = now + not_before
        body.update(claims or {})
        head = {"alg": self.alg, "kid": kid or key.kid, "typ": "at+jwt", **(header or {})}
        return jwt.encode(head, body, key)

    def issue_opaque(self, subject="alice", *, scopes=(), audience=None, active=True,
                     expires_in=300):
        token = secrets.token_urlsafe(24)
        answer = {"active": active, "sub": subject, "client_id": subject,
                  "exp": int(time.time()) + expires_in, "iss": self.issuer}
        if audience is not None:
            answer["aud"] = audience
        if scopes:
            answer["scope"] = " ".join(scopes)
        self.opaque[token] = answer
        return token

    def rotate(self, *, keep_old=True):
        """A new signing key; the old one stays published unless told."""
        self.keys = (self.keys if keep_old else []) + [new_key(self.alg)]
        return self.keys[-1]

    def register(self, client_id, secret, scopes):
        self.clients[client_id] = (secret, list(scopes))

    # ------------------------------------------------------------ HTTP

    def _handler(self):
        server = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _send(self, status, document):
                body = json.dumps(document).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def _client(self, form):
                header = self.headers.get("Authorization", "")
                if header.startswith("Basic "):
                    ident, _, secret = base64.b64decode(header[6:]).decode().partition(":")
                else:
                    ident = form.get("client_id", [""])[0]
                    secret = form.get("client_secret", [""])[0]
                return ident, secret

            def do_GET(self):
                if server.down:
                    return self._send(503, {"error": "down"})
                if self.path in ("/.well-known/oauth-authorization-server",
                                 "/.well-known/openid-configuration"):
                    server.hits["metadata"] += 1
                    return self._send(200, server.metadata())
                if self.path == "/jwks":
                    server.hits["jwks"] += 1
                    keyset = KeySet(list(server.keys))
                    return self._send(200, keyset.as_dict(private=False))
                self._send(404, {"error": "not_found"})

            def do_POST(self):
                if server.down:
                    return self._send(503, {"error": "down"})
                length = int(self.headers.get("Content-Length", "0"))
                form = parse_qs(self.rfile.read(length).decode())
                ident, secret = self._client(form)
                if self.path == "/introspect":
                    server.hits["introspect"] += 1
                    if server.introspection_clients.get(ident) != secret:
                        return self._send(401, {"error": "invalid_client"})
                    token = form.get("token", [""])[0]
                    return self._send(200, server.opaque.get(token, {"active": False}))
                if self.path == "/token":
                    server.hits["token"] += 1
                    if form.get("grant_type", [""])[0] != "client_credentials":
                        return self._send(400, {"error": "unsupported_grant_type"})
                    known = server.clients.get(ident)
                    if known is None or known[0] != secret:
                        return self._send(401, {"error": "invalid_client"})
                    asked = form.get("scope", [""])[0].split()
                    scopes = [s for s in asked if s in known[1]] if asked else known[1]
                    resource = form.get("resource", [None])[0]
                    token = server.issue(ident, scopes=scopes, audience=resource,
                                         claims={"client_id": ident})
                    return self._send(200, {"access_token": token, "token_type": "Bearer",
                                            "expires_in": 300, "scope": " ".join(scopes)})
                self._send(404, {"error": "not_found"})

        return Handler
