"""The client's identity at an authorization server, in MCP's order: the
credentials of the config; the client ID metadata document URL of the
config, when the server supports such documents; a registration kept from
before; a new dynamic registration (RFC 7591). Registrations are kept per
authorization server, so a server that moves to another one gets a
registration of its own there, and no credentials of the old one."""
import logging
from typing import Any

from ._client_auth import ClientIdentity, choose_method
from ._discovery import ServerMetadata
from ._errors import OAuthError
from ._fetch import Fetcher, json_object
from ._settings import OAuthSettings
from ._urls import shown

log = logging.getLogger("zarnic_lite_graphql.mcp.oauth")


def configured_identity(settings: OAuthSettings, metadata: ServerMetadata,
                        has_key: bool) -> ClientIdentity | None:
    """The identity the config gives for this server, if any."""
    if settings.authorization_server is not None and \
            settings.authorization_server != metadata.issuer:
        return None
    if settings.client_id is not None:
        method = choose_method(metadata.auth_methods, settings.client_secret is not None,
                               has_key, settings.token_endpoint_auth_method)
        return ClientIdentity(metadata.issuer, settings.client_id, settings.client_secret,
                              method, "config")
    if settings.client_metadata_url is not None and metadata.client_id_metadata_documents:
        method = "private_key_jwt" if has_key and settings.token_endpoint_auth_method \
            == "private_key_jwt" else "none"
        return ClientIdentity(metadata.issuer, settings.client_metadata_url, None, method,
                              "metadata_document")
    return None


async def register(fetcher: Fetcher, settings: OAuthSettings, metadata: ServerMetadata,
                   redirect_uri: str | None, grant_types: list[str]) -> ClientIdentity:
    """Registers this client at the server (RFC 7591)."""
    endpoint = metadata.registration_endpoint
    if endpoint is None:
        raise OAuthError(f"the authorization server {shown(metadata.issuer)} has no "
                         "registration endpoint and no client ID metadata document was "
                         "configured; register a client there and set \"oauth\".clientId")
    supported = metadata.auth_methods
    wanted = settings.token_endpoint_auth_method or (
        "none" if supported is None or "none" in supported
        else next((m for m in ("client_secret_basic", "client_secret_post")
                   if m in supported), supported[0]))
    body: dict[str, Any] = {"client_name": settings.client_name, "grant_types": grant_types,
                            "token_endpoint_auth_method": wanted}
    if redirect_uri is not None:
        body["redirect_uris"] = [redirect_uri]
        body["response_types"] = ["code"]
        body["application_type"] = "native"
    response, raw = await fetcher.request("POST", endpoint, json_body=body,
                                          headers={"accept": "application/json"})
    answer = json_object(raw)
    if response.status_code not in (200, 201) or answer is None:
        error = answer.get("error") if answer is not None else None
        raise OAuthError(f"registering at {shown(endpoint)} failed (HTTP "
                         f"{response.status_code}{': ' + error if isinstance(error, str) else ''})")
    client_id = answer.get("client_id")
    if not isinstance(client_id, str) or not client_id:
        raise OAuthError(f"registering at {shown(endpoint)} gave no client_id")
    secret = answer.get("client_secret")
    secret = secret if isinstance(secret, str) and secret else None
    method = answer.get("token_endpoint_auth_method")
    if not isinstance(method, str):
        method = choose_method(supported, secret is not None, False) if secret else "none"
    log.info("registered a client at %s", shown(metadata.issuer))
    return ClientIdentity(metadata.issuer, client_id, secret, method, "registered",
                          (redirect_uri,) if redirect_uri else ())
