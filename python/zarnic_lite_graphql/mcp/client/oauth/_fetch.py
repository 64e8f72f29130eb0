"""The HTTP requests of signing in (metadata, registration, token
endpoints), on a client of their own: no cookies, no proxy or certificate
settings from the environment, redirects followed only within the origin
they started at, answers bounded in size. Errors name the URL without its
query; bodies, which may hold secrets, are never shown."""
import json
import ssl
from collections.abc import Mapping
from typing import Any

import httpx

from ._errors import OAuthError
from ._urls import origin, shown

TIMEOUT_S = 30.0
MAX_REDIRECTS = 5
MAX_BODY_BYTES = 1024 * 1024
USER_AGENT = "zarnic-lite-graphql"


class Fetcher:
    """One server's sign-in requests; `close` ends its connections."""

    def __init__(self, timeout: float = TIMEOUT_S) -> None:
        self._client = httpx.AsyncClient(
            verify=ssl.create_default_context(), trust_env=False, follow_redirects=False,
            timeout=timeout, headers={"user-agent": USER_AGENT})

    async def close(self) -> None:
        await self._client.aclose()

    async def request(self, verb: str, url: str, *, headers: Mapping[str, str] | None = None,
                      data: Mapping[str, str] | None = None,
                      json_body: Any = None) -> tuple[httpx.Response, bytes]:
        """Sends one request and reads its answer; 307/308 within the same
        origin are followed with the same verb and body, and GET follows
        301/302/303 within the origin too."""
        start = origin(url)
        for _ in range(MAX_REDIRECTS + 1):
            try:
                request = self._client.build_request(
                    verb, url, headers=dict(headers or {}), data=data, json=json_body)
                response = await self._client.send(request, stream=True)
            except httpx.TimeoutException:
                raise OAuthError(f"{shown(url)}: no answer in time") from None
            except httpx.HTTPError as exc:
                raise OAuthError(f"{shown(url)}: {type(exc).__name__}") from None
            try:
                redirect = response.status_code in (307, 308) or (
                    verb == "GET" and response.status_code in (301, 302, 303))
                if not redirect:
                    return response, await self._read(url, response)
                location = response.headers.get("location")
                if not location:
                    raise OAuthError(f"{shown(url)}: HTTP {response.status_code} without a "
                                     "Location")
                target = str(response.url.join(location))
            finally:
                await response.aclose()
            if origin(target) != start:
                raise OAuthError(f"{shown(url)}: redirects to another origin, which is not "
                                 "followed")
            url = target
        raise OAuthError(f"{shown(url)}: more than {MAX_REDIRECTS} redirects")

    async def _read(self, url: str, response: httpx.Response) -> bytes:
        body = b""
        try:
            async for chunk in response.aiter_bytes():
                body += chunk
                if len(body) > MAX_BODY_BYTES:
                    raise OAuthError(f"{shown(url)}: an answer over {MAX_BODY_BYTES} bytes")
        except httpx.HTTPError as exc:
            raise OAuthError(f"{shown(url)}: reading the answer failed "
                             f"({type(exc).__name__})") from None
        return body

    async def get_json(self, url: str) -> tuple[int, dict[str, Any] | None]:
        """GETs a JSON document: its status, and the object when the answer
        was 200 with a JSON object."""
        response, body = await self.request("GET", url, headers={"accept": "application/json"})
        if response.status_code != 200:
            return response.status_code, None
        return 200, json_object(body)


def json_object(body: bytes) -> dict[str, Any] | None:
    try:
        value = json.loads(body)
    except ValueError:
        return None
    return value if isinstance(value, dict) else None
