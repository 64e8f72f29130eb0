"""Helpers of the sign-in tests: a bounded event loop run, the consent step
the conformance suite's reference client uses (fetch the authorization URL,
take the redirect's Location without following it), and one MCP call made
the way the HTTP transport makes it."""
import asyncio
from collections.abc import Awaitable, Callable
from typing import Any

import httpx

from zarnic_lite_graphql.mcp.client.oauth import ServerSignIn

BOUND_S = 30.0


def run(scenario: Callable[[], Awaitable[None]]) -> None:
    async def bounded() -> None:
        async with asyncio.timeout(BOUND_S):
            await scenario()
    asyncio.run(bounded())


async def fetch_redirect(url: str) -> str:
    async with httpx.AsyncClient(follow_redirects=False, trust_env=False) as client:
        response = await client.get(url)
        assert response.status_code in (302, 303, 307), response.status_code
        return response.headers["location"]


async def call(sign_in: ServerSignIn, client: httpx.AsyncClient, url: str,
               request_id: int, tries: int = 5) -> httpx.Response:
    """One JSON-RPC request to `url`, sent again whenever the sign-in says so."""
    body = {"jsonrpc": "2.0", "id": request_id, "method": "tools/list", "params": {}}
    response: Any = None
    for _ in range(tries):
        headers = await sign_in.headers("POST", url)
        response = await client.post(url, json=body, headers=headers)
        if response.status_code not in (401, 403):
            return response
        if not await sign_in.challenged(response.status_code,
                                        response.headers.get_list("www-authenticate"),
                                        sign_in.sent_token(headers),
                                        response.headers.get("dpop-nonce"), url):
            return response
    return response
