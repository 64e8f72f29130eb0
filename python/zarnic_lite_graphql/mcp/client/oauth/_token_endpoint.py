"""Requests to an authorization server's token endpoint: the grant's form
with the client's authentication, a DPoP proof when the sign-in uses DPoP
(sent again once with the server's nonce when it asks for one), and the
answer's error read as OAuth's error code."""
import logging
from typing import Any

from ._client_auth import ClientIdentity, authenticate
from ._discovery import ServerMetadata
from ._dpop import DpopKey
from ._errors import OAuthError
from ._fetch import Fetcher, json_object
from ._keys import Key
from ._urls import shown

log = logging.getLogger("zarnic_lite_graphql.mcp.oauth")


class TokenError(OAuthError):
    """The token endpoint refused the request; `error` is its code."""

    def __init__(self, text: str, error: str | None) -> None:
        super().__init__(text)
        self.error = error


async def post_token_request(fetcher: Fetcher, endpoint: str, form: dict[str, str],
                             headers: dict[str, str], dpop: DpopKey | None) -> dict[str, Any]:
    """Posts one token request and returns the answer's object."""
    for attempt in range(2):
        sent = dict(headers)
        sent["accept"] = "application/json"
        if dpop is not None:
            sent["dpop"] = dpop.proof("POST", endpoint)
        response, body = await fetcher.request("POST", endpoint, headers=sent, data=form)
        answer = json_object(body)
        if dpop is not None and dpop.take_nonce(endpoint, response.headers.get("dpop-nonce")) \
                and attempt == 0 and response.status_code == 400 and answer is not None \
                and answer.get("error") == "use_dpop_nonce":
            continue
        if response.status_code == 200 and answer is not None:
            return answer
        error = answer.get("error") if answer is not None else None
        error = error if isinstance(error, str) else None
        description = answer.get("error_description") if answer is not None else None
        words = f": {error}" if error else ""
        if isinstance(description, str) and description and error:
            words += f" ({description[:200]})"
        raise TokenError(f"the token endpoint {shown(endpoint)} refused the request "
                         f"(HTTP {response.status_code}{words})", error)
    raise OAuthError("unreachable")  # pragma: no cover - the loop returns or raises


async def request_tokens(fetcher: Fetcher, metadata: ServerMetadata, identity: ClientIdentity,
                         grant: dict[str, str], key: tuple[Key, str] | None,
                         dpop: DpopKey | None) -> dict[str, Any]:
    """A grant at the server's token endpoint, authenticated as `identity`."""
    form, headers = authenticate(identity, metadata.issuer, grant, key)
    return await post_token_request(fetcher, metadata.token_endpoint, form, headers, dpop)
