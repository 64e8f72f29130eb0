"""MCP's Streamable HTTP transport: each JSON-RPC message is one POST to the
server's endpoint, answered by one JSON object or by an event stream that may
carry the server's own requests and notifications before the response.

    transport = HttpTransport(config)              # config: HttpServerConfig
    await transport.open(on_message, on_lost)      # no connection yet
    await transport.send({"jsonrpc": "2.0", "id": 1, "method": "initialize", ...})
    ...
    await transport.close()                        # DELETEs the session, closes the pools

All methods run on one event loop; many sends may be in flight at once, each
its own POST on connections of this server's own (HTTP/1.1, keep-alive). The
transport learns the session id and the protocol version from the initialize
exchange it carries, so the session above it needs no HTTP knowledge. A
stream that the server ends before its response is resumed (GET with
Last-Event-ID); a stream that breaks fails its call.

A request that names a stateless revision in its `_meta` carries no session:
it gets that revision's headers instead (`MCP-Protocol-Version`,
`Mcp-Method`, `Mcp-Name`, and `Mcp-Param-*` for the parameters a tool's
schema mirrors, in `tool_header_params`), a JSON-RPC error that comes with
an HTTP refusal is delivered as its response, and a stream that breaks is
not resumed (`StreamBroken`; the session sends the request again).

Header values may hold credentials: they are read from the environment at
open, sent only to the configured origin, and never logged, shown in errors
or in a repr.

A server that answers 401 or 403 is signed in to when the config lets it
(`sign_in`, an `oauth.ServerSignIn`): the transport asks it for each
request's Authorization (and DPoP) header, tells it of each challenge and
sends the request again when it says so, a bounded number of times.
"""
import asyncio
import importlib.util
import json
import logging
import re
import ssl
import sys
import time
from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING, Any

import httpx

from .._eras import HeaderParam, is_modern, request_headers, request_version
from .._jsonrpc import Message, is_request_id
from ._config import (HttpServerConfig, check_url, require_tls_off_machine, resolve_headers,
                           shown_url)
from ._errors import (ConfigError, HttpStatusError, SessionExpired, SseError, StreamBroken,
                      TransportError)
from ._sse import SseDecoder

if TYPE_CHECKING:
    from .oauth import ServerSignIn

log = logging.getLogger("zarnic_lite_graphql.mcp.http")

# httpcore asks sniffio which event loop runs, several times per request.
# Where sniffio is not installed, each ask is a failed import, which Python
# does not remember and which searches every sys.path entry again: about a
# fifth of a call's processor time, measured. Recording the absence once
# makes every later ask fail at once, as it would have anyway.
if "sniffio" not in sys.modules and importlib.util.find_spec("sniffio") is None:
    sys.modules["sniffio"] = None  # type: ignore[assignment]  # None: "not installed"

ACCEPT = "application/json, text/event-stream"
USER_AGENT = "zarnic-lite-graphql"
CONNECT_TIMEOUT_S = 10.0
WRITE_TIMEOUT_S = 30.0
# How long a POST's answer may stay silent when the server has no time limit of
# its own; with one, the session's limit (which also cancels) comes first.
SILENT_ANSWER_LIMIT_S = 300.0
LIMIT_SLACK_S = 5.0
# A listening GET stream is reopened after this much silence, so that a
# connection that died without a word is noticed.
LISTEN_IDLE_S = 300.0
# Node's HTTP server drops idle connections after 5 s; dropping ours first
# keeps a POST from being written into a connection that the server is closing.
KEEPALIVE_EXPIRY_S = 4.0
# A server's connections are spread over POOL_LANES pools of httpx, each
# request on the lane with the fewest in flight. httpx's pool looks at every
# connection it holds (with two system calls for each idle one), and counts
# its idle ones once per idle connection, each time a request comes or goes:
# with 100 calls in flight on one pool that took more processor time than
# everything else together. Measured with 100 in flight (bench/RESULTS.md):
# 1 pool 3.3 ms of processor time per call, 16 lanes 1.1 ms, 64 lanes 0.7 ms.
# One call at a time always takes the first lane, so its connection is reused.
POOL_LANES = 64
MAX_CONNECTIONS = 256            # over all lanes: 4 per lane
MAX_REDIRECTS = 5
MAX_BODY_BYTES = 64 * 1024 * 1024
ERROR_BODY_BYTES = 64 * 1024
# How long a stream may stay open after it carried its response.
STREAM_END_WAIT_S = 1.0
MAX_IDLE_RESUMES = 3
CLOSE_TIMEOUT_S = 2.0
LISTEN_OPEN_WAIT_S = 2.0  # the first call's wait for the listening stream
BACKOFF_FIRST_S = 0.1
BACKOFF_MAX_S = 5.0
# How many 401 and 403 answers one request may meet, each followed by what
# the sign-in does about it (sign in, refresh, step up, take a nonce).
MAX_CHALLENGES = 4

_VISIBLE_ASCII = re.compile(r"[\x21-\x7e]+")


def endpoint_url(config: HttpServerConfig) -> httpx.URL:
    """The endpoint as the HTTP library reads it. The config's check is made
    again on this reading, so that no difference between two URL parsers can
    send clear text off the machine."""
    about = f"server {config.name!r}"
    check_url(about, config.url, config.allow_insecure)
    try:
        url = httpx.URL(config.url)
    except (httpx.InvalidURL, TypeError, ValueError):
        raise ConfigError(f"{about}: \"url\" is not a valid URL") from None
    if url.scheme not in ("http", "https") or not url.host:
        raise ConfigError(f"{about}: \"url\" must be an http:// or https:// URL with a host")
    require_tls_off_machine(about, url.scheme, url.host, config.allow_insecure)
    return url


def _origin(url: httpx.URL) -> tuple[str, str, int | None]:
    default = {"http": 80, "https": 443}.get(url.scheme)
    return url.scheme, url.host, url.port or default


class HttpTransport:
    """Carries one MCP session over Streamable HTTP; see the module text."""

    answers_every_request = True

    def __init__(self, config: HttpServerConfig, *,
                 environ: Mapping[str, str] | None = None,
                 sign_in: "ServerSignIn | None" = None) -> None:
        self.server = config.name
        self._config = config
        self._sign_in = sign_in
        self._url = endpoint_url(config)
        self._url_text = str(self._url)
        self._environ = environ
        self._lanes: list[httpx.AsyncHTTPTransport] = []
        self._headers: dict[str, str] = {}    # the config's, resolved, and ours
        self._in_flight: list[int] = []       # per lane
        self._on_message: Callable[[Message], None] = lambda message: None
        self._session_id: str | None = None
        self._protocol_version: str | None = None
        self._initialize_ids: set[Any] = set()
        # Set from an initialize sent until its result arrives: a session
        # whose handshake failed has no id to send, and must shake hands again
        # rather than send requests that no session owns.
        self._uninitialized = False
        self._offers_list_changes = False
        # Whether this client answers requests the server may send on its
        # own (sampling, elicitation, roots): it then listens for them.
        self._answers_requests = False
        self._listener: asyncio.Task[None] | None = None
        # Set once the listening stream is open, or has been refused.
        self._listening = asyncio.Event()
        self._failures = 0
        self._retry_at = 0.0
        self._closed = False
        # Per tool name, the parameters its schema mirrors into headers
        # (filled by the session from a stateless listing).
        self.tool_header_params: dict[str, list[HeaderParam]] = {}
        answer_limit = (config.timeout + LIMIT_SLACK_S if config.timeout is not None
                        else SILENT_ANSWER_LIMIT_S)
        self._timeout = httpx.Timeout(connect=CONNECT_TIMEOUT_S, read=answer_limit,
                                      write=WRITE_TIMEOUT_S, pool=answer_limit).as_dict()

    def __repr__(self) -> str:
        return f"HttpTransport(server={self.server!r}, url={shown_url(self._config.url)!r})"

    @property
    def session_id(self) -> str | None:
        return self._session_id

    async def open(self, on_message: Callable[[Message], None],
                   on_lost: Callable[[BaseException | None], None]) -> None:
        # An HTTP server is never lost for good: a failed POST fails its own
        # call, and the next one tries again; so on_lost is not kept.
        if self._lanes:
            raise RuntimeError("the transport is already open")
        # Names in lower case throughout, so that a request's own headers
        # replace the config's of the same name rather than doubling them.
        headers = {"accept": ACCEPT, "user-agent": USER_AGENT}
        headers.update((name.lower(), value) for name, value
                       in resolve_headers(self._config, self._environ).items())
        self._headers = headers
        self._on_message = on_message
        # httpx's transports rather than its clients: the transport follows
        # its own redirects, so a client's redirect, cookie and auth handling
        # would be unused work on every request (a sixth of the processor
        # time httpx spends on one, measured). It also means that nothing
        # reaches the server but what the config names: no cookies kept from
        # one answer for the next, no proxy or certificate settings from the
        # environment.
        per_lane = max(1, MAX_CONNECTIONS // POOL_LANES)
        limits = httpx.Limits(max_connections=per_lane, max_keepalive_connections=per_lane,
                              keepalive_expiry=KEEPALIVE_EXPIRY_S)
        # One TLS context for all lanes: building one reads the trust store.
        tls = ssl.create_default_context()
        self._lanes = [httpx.AsyncHTTPTransport(verify=tls, trust_env=False, http1=True,
                                                http2=False, limits=limits)
                       for _ in range(POOL_LANES)]
        self._in_flight = [0] * POOL_LANES

    async def send(self, message: Message) -> None:
        if not self._lanes or self._closed:
            raise self._closed_error()
        method = message.get("method")
        params = message.get("params")
        version = request_version(params if isinstance(params, dict) else None)
        if is_modern(version):
            assert isinstance(version, str)
            await self._send_stateless(message, version)
            return
        initializing = method == "initialize"
        if initializing:
            # A new session starts with no session id and no version header.
            self._session_id = None
            self._protocol_version = None
            self._initialize_ids = {message.get("id")}
            self._uninitialized = True
            self._answers_requests = _answers_requests(params)
            await self._stop_listening()
        elif self._uninitialized:
            raise SessionExpired(f"MCP server '{self.server}': the session has not been "
                                 "initialized since its last handshake failed")
        await self._wait_for_backoff()
        if self._closed:
            raise self._closed_error()
        # ASCII escapes: a lone surrogate in a string still makes valid JSON.
        body = json.dumps(message, separators=(",", ":")).encode()
        request_id = message.get("id") if method is not None else None
        for attempt in range(2):
            session_id = self._session_id
            try:
                await self._post(body, initializing, request_id, session_id)
                self._failures = 0
                break
            except SessionExpired:
                # A request that carried a session which another exchange has
                # already replaced was never looked at: carry it on the new one.
                if attempt == 0 and self._session_id not in (None, session_id):
                    continue
                # The stale id stays until the next initialize, so that calls
                # still in flight on it see the same expiry, not a bare 400.
                raise
            except Exception as exc:
                raise self._post_failure(exc) from None
        if method == "notifications/initialized" and (self._offers_list_changes
                                                      or self._answers_requests):
            self._start_listening()
            if self._answers_requests:
                # A server may ask its questions on this stream as soon as a
                # call starts: the first call waits (a little) for it to open.
                try:
                    async with asyncio.timeout(LISTEN_OPEN_WAIT_S):
                        await self._listening.wait()
                except TimeoutError:
                    log.debug("MCP server '%s': the listening stream is slow to open", self.server)

    async def _send_stateless(self, message: Message, version: str) -> None:
        """One request of the stateless revision: no session, its own
        headers, no resumption."""
        await self._wait_for_backoff()
        if self._closed:
            raise self._closed_error()
        body = json.dumps(message, separators=(",", ":")).encode()
        headers = request_headers(message, version, self.tool_header_params)
        try:
            await self._post(body, False, message.get("id"), None, headers)
            self._failures = 0
        except HttpStatusError:
            raise  # the server is there, and refused
        except Exception as exc:
            raise self._post_failure(exc) from None

    def _post_failure(self, exc: Exception) -> Exception:
        """What a POST that failed raises: a TransportError naming the
        server (counted towards the pause before the next try), or the
        closing's own error when the transport was closed under it."""
        if isinstance(exc, TransportError):
            self._note_failure()
            return exc
        if isinstance(exc, httpx.TimeoutException):
            self._note_failure()
            return TransportError(f"MCP server '{self.server}': no answer in time ({_kind(exc)})")
        if self._closed:
            # Closing the pools under a request fails it in ways of the
            # pool's own; to the caller they all mean the same.
            return self._closed_error()
        if isinstance(exc, httpx.HTTPError):
            self._note_failure()
            return TransportError(f"MCP server '{self.server}': {_kind(exc)}")
        return exc

    def _closed_error(self) -> TransportError:
        return TransportError(f"MCP server '{self.server}': the HTTP transport is "
                              f"{'closed' if self._closed else 'not open'}")

    async def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        await self._stop_listening()
        if not self._lanes:
            return
        try:
            if self._session_id is not None:
                try:
                    async with asyncio.timeout(CLOSE_TIMEOUT_S):
                        response = await self._exchange(self._lanes[0], "DELETE",
                                                        self._session_headers(), None,
                                                        httpx.Timeout(CLOSE_TIMEOUT_S).as_dict())
                        await response.aclose()
                    log.debug("MCP server '%s': session ended (HTTP %d)", self.server,
                              response.status_code)
                except (httpx.HTTPError, TransportError, TimeoutError) as exc:
                    log.debug("MCP server '%s': ending the session failed: %s", self.server,
                              _kind(exc))
        finally:
            self._session_id = None
            try:
                async with asyncio.timeout(CLOSE_TIMEOUT_S):
                    for lane in self._lanes:
                        await lane.aclose()
            except TimeoutError:
                log.warning("MCP server '%s': closing the connections took over %s s",
                            self.server, CLOSE_TIMEOUT_S)

    # -- posting --------------------------------------------------------------

    def _session_headers(self) -> dict[str, str]:
        headers: dict[str, str] = {}
        if self._session_id is not None:
            headers["mcp-session-id"] = self._session_id
        if self._protocol_version is not None:
            headers["mcp-protocol-version"] = self._protocol_version
        return headers

    async def _post(self, body: bytes, initializing: bool, request_id: Any,
                    session_id: str | None, stateless: dict[str, str] | None = None) -> None:
        if stateless is not None:
            headers = dict(stateless)
        else:
            headers = {} if initializing else self._session_headers()
        headers["content-type"] = "application/json"
        in_flight = self._in_flight
        lane = in_flight.index(min(in_flight))
        in_flight[lane] += 1
        try:
            response = await self._exchange(self._lanes[lane], "POST", headers, body,
                                            self._timeout)
            try:
                await self._take_answer(response, initializing, request_id, session_id,
                                        stateless is not None)
            finally:
                await response.aclose()
        finally:
            in_flight[lane] -= 1

    async def _exchange(self, lane: httpx.AsyncHTTPTransport, verb: str,
                        headers: dict[str, str], body: bytes | None,
                        timeout: dict[str, float | None]) -> httpx.Response:
        """Sends one request, following redirects within the endpoint's origin
        with the same verb and body (307 and 308 promise that). The caller
        closes the streaming response it gets."""
        url = self._url
        headers = {**self._headers, **headers}
        extensions = {"timeout": timeout}
        sign_in = self._sign_in
        redirects = challenges = 0
        while True:
            sent = headers
            if sign_in is not None:
                auth = await self._signed(sign_in.headers(
                    verb, self._url_text if url is self._url else str(url)))
                if auth:
                    sent = {**headers, **auth}
            request = httpx.Request(verb, url, headers=sent, content=body,
                                    extensions=extensions)
            response = await lane.handle_async_request(request)
            response.request = request
            status = response.status_code
            if status in (401, 403) and sign_in is not None:
                if challenges == MAX_CHALLENGES:
                    return response
                challenges += 1
                www_authenticate = response.headers.get_list("www-authenticate")
                nonce = response.headers.get("dpop-nonce")
                await response.aclose()
                if await self._signed(sign_in.challenged(status, www_authenticate,
                                                         sign_in.sent_token(sent), nonce,
                                                         str(url))):
                    continue
                raise TransportError(f"MCP server '{self.server}': HTTP {status}: the server "
                                     "refused the sign-in's token")
            if status not in (307, 308):
                return response
            redirects += 1
            try:
                url = self._redirect_target(response)
            finally:
                await response.aclose()
            if redirects > MAX_REDIRECTS:
                raise TransportError(f"MCP server '{self.server}': more than {MAX_REDIRECTS} "
                                     "redirects")

    async def _signed(self, step: Any) -> Any:
        """Awaits a step of the sign-in; its failure fails the request with
        the sign-in's words (which never hold a secret)."""
        from .oauth import OAuthError
        try:
            return await step
        except OAuthError as error:
            raise TransportError(f"MCP server '{self.server}': signing in failed: "
                                 f"{error}") from None

    def _redirect_target(self, response: httpx.Response) -> httpx.URL:
        location = response.headers.get("Location")
        if not location:
            raise TransportError(f"MCP server '{self.server}': HTTP {response.status_code} "
                                 "without a Location")
        try:
            target = response.url.join(location)
        except (httpx.InvalidURL, ValueError):
            raise TransportError(f"MCP server '{self.server}': HTTP {response.status_code} "
                                 "to an invalid Location") from None
        if _origin(target) != _origin(self._url):
            raise TransportError(f"MCP server '{self.server}': HTTP {response.status_code} "
                                 "redirects to another origin, which is not followed")
        return target

    async def _take_answer(self, response: httpx.Response, initializing: bool, request_id: Any,
                           session_id: str | None, stateless: bool = False) -> None:
        status = response.status_code
        if stateless and not 200 <= status < 300 and request_id is not None:
            # The stateless revision refuses with a status and says why in a
            # JSON-RPC error: that error is the request's response.
            if await self._deliver_refusal(response, request_id):
                return
            raise HttpStatusError(f"MCP server '{self.server}': HTTP {status}", status)
        if session_id is not None and status in (400, 404):
            # 404 is the standard answer for a session the server has ended;
            # some servers answer 400 for a session id they do not know.
            raise SessionExpired(f"MCP server '{self.server}' no longer knows the session "
                                 f"(HTTP {status})")
        if not 200 <= status < 300:
            raise HttpStatusError(f"MCP server '{self.server}': HTTP {status}"
                                  f"{await self._error_text(response)}", status)
        if initializing:
            self._take_session_id(response)
        if request_id is None:
            return  # a notification or a response: 202, or any success
        if status == 202:
            raise TransportError(f"MCP server '{self.server}': HTTP 202 to a request, which "
                                 "needs a response")
        content_type = response.headers.get("Content-Type", "").partition(";")[0].strip().lower()
        if content_type == "text/event-stream":
            decoder = SseDecoder()
            answered = await self._read_stream(response, request_id, decoder)
            if not answered and stateless:
                raise StreamBroken(f"MCP server '{self.server}': the event stream (HTTP "
                                   f"{status}) ended before the response")
            if not answered and decoder.last_event_id is not None:
                answered = await self._resume(decoder, request_id)
        elif content_type == "application/json":
            answered = self._deliver_body(await self._read_body(response), request_id)
        else:
            raise TransportError(f"MCP server '{self.server}': HTTP {status} with content type "
                                 f"{content_type or 'none'}, not JSON or an event stream")
        if not answered:
            raise TransportError(f"MCP server '{self.server}': the answer (HTTP {status}) "
                                 "ended without the response")

    def _take_session_id(self, response: httpx.Response) -> None:
        session_id = response.headers.get("Mcp-Session-Id")
        if session_id is None:
            return
        if not _VISIBLE_ASCII.fullmatch(session_id):
            raise TransportError(f"MCP server '{self.server}': the session id it gave is not "
                                 "visible ASCII")
        self._session_id = session_id

    async def _read_body(self, response: httpx.Response) -> bytes:
        chunks: list[bytes] = []
        size = 0
        async for chunk in response.aiter_bytes():
            size += len(chunk)
            if size > MAX_BODY_BYTES:
                raise TransportError(f"MCP server '{self.server}': an answer over "
                                     f"{MAX_BODY_BYTES} bytes")
            chunks.append(chunk)
        return b"".join(chunks)

    async def _deliver_refusal(self, response: httpx.Response, request_id: Any) -> bool:
        """Delivers the JSON-RPC error that came with a refused request, if
        it answers this request (or names no request); True when it did."""
        content_type = response.headers.get("Content-Type", "").partition(";")[0].strip().lower()
        if content_type != "application/json":
            return False
        body = b""
        try:
            async with asyncio.timeout(CLOSE_TIMEOUT_S):
                async for chunk in response.aiter_bytes():
                    body += chunk
                    if len(body) > ERROR_BODY_BYTES:
                        return False
            message = json.loads(body)
        except (httpx.HTTPError, TimeoutError, ValueError):
            return False
        if (not isinstance(message, dict) or not isinstance(message.get("error"), dict)
                or message.get("id") not in (request_id, None)):
            return False
        self._on_message({**message, "id": request_id})
        return True

    async def _error_text(self, response: httpx.Response) -> str:
        """The server's own words on a failed request, when it gave a JSON-RPC
        error; short, and only from the body."""
        body = b""
        try:
            async with asyncio.timeout(CLOSE_TIMEOUT_S):
                async for chunk in response.aiter_bytes():
                    body += chunk
                    if len(body) > ERROR_BODY_BYTES:
                        return ""
            error = json.loads(body).get("error", {})
            text = error.get("message") if isinstance(error, dict) else None
        except (httpx.HTTPError, TimeoutError, ValueError, AttributeError):
            return ""
        return f": {text[:200]}" if isinstance(text, str) and text else ""

    async def _resume(self, decoder: SseDecoder, request_id: Any) -> bool:
        """Follows a stream that the server ended before its response, as a
        server may to poll rather than hold a connection: GET with the last
        event id, after the pause the stream asked for. Gives up after
        MAX_IDLE_RESUMES resumptions in a row that bring no new event."""
        idle = 0
        while idle < MAX_IDLE_RESUMES:
            await asyncio.sleep(min((decoder.retry_ms or 0) / 1000, BACKOFF_MAX_S))
            last_event_id = decoder.last_event_id
            assert last_event_id is not None
            headers = self._session_headers()
            headers["accept"] = "text/event-stream"
            headers["last-event-id"] = last_event_id
            in_flight = self._in_flight
            lane = in_flight.index(min(in_flight))
            in_flight[lane] += 1
            try:
                response = await self._exchange(self._lanes[lane], "GET", headers, None,
                                                self._timeout)
                try:
                    status = response.status_code
                    content_type = response.headers.get("Content-Type", "")
                    if status != 200 or not content_type.startswith("text/event-stream"):
                        raise TransportError(
                            f"MCP server '{self.server}': the event stream ended before the "
                            f"response and could not be resumed (HTTP {status})")
                    resumed = SseDecoder()
                    resumed.retry_ms = decoder.retry_ms
                    resumed.last_event_id = last_event_id
                    if await self._read_stream(response, request_id, resumed):
                        return True
                finally:
                    await response.aclose()
            finally:
                in_flight[lane] -= 1
            idle = idle + 1 if resumed.last_event_id == last_event_id else 0
            decoder = resumed
        return False

    async def _read_stream(self, response: httpx.Response, request_id: Any,
                           decoder: SseDecoder) -> bool:
        answered = False
        chunks = response.aiter_bytes()
        try:
            async for chunk in chunks:
                for event in decoder.feed(chunk):
                    answered |= self._deliver_event(event.event, event.data, request_id)
                if answered:
                    break
            else:
                for event in decoder.finish():
                    answered |= self._deliver_event(event.event, event.data, request_id)
            if answered:
                # The server should end the stream now. Reading its end keeps
                # the connection for the next request; a server that keeps the
                # stream open loses the connection instead of holding the call.
                try:
                    async with asyncio.timeout(STREAM_END_WAIT_S):
                        async for chunk in chunks:
                            for event in decoder.feed(chunk):
                                self._deliver_event(event.event, event.data, None)
                except TimeoutError:
                    log.debug("MCP server '%s' kept an answered stream open", self.server)
        except SseError as exc:
            raise TransportError(f"MCP server '{self.server}': {exc}") from None
        except httpx.HTTPError as exc:
            if answered:
                # The stream broke after its response arrived: nothing is lost.
                return True
            raise StreamBroken(f"MCP server '{self.server}': the event stream (HTTP "
                               f"{response.status_code}) broke: {_kind(exc)}") from None
        return answered

    def _deliver_event(self, event: str, data: str, request_id: Any) -> bool:
        # An event with empty data primes the client for a reconnect; it
        # carries no message.
        if event != "message" or not data:
            return False
        try:
            message = json.loads(data)
        except ValueError:
            log.warning("MCP server '%s': an event that is not JSON was skipped", self.server)
            return False
        return self._deliver(message, request_id)

    def _deliver_body(self, body: bytes, request_id: Any) -> bool:
        try:
            decoded = json.loads(body)
        except ValueError:
            raise TransportError(
                f"MCP server '{self.server}': an answer that is not JSON") from None
        answered = False
        for message in decoded if isinstance(decoded, list) else [decoded]:
            answered |= self._deliver(message, request_id)
        return answered

    def _deliver(self, message: Any, request_id: Any) -> bool:
        if not isinstance(message, dict):
            log.warning("MCP server '%s': a message that is not a JSON object was skipped",
                        self.server)
            return False
        is_response = "method" not in message and ("result" in message or "error" in message)
        if is_response and self._initialize_ids and is_request_id(message.get("id")) \
                and message.get("id") in self._initialize_ids:
            self._initialize_ids.discard(message.get("id"))
            self._take_initialize_result(message.get("result"))
        self._on_message(message)
        return is_response and request_id is not None and message.get("id") == request_id

    def _take_initialize_result(self, result: Any) -> None:
        if not isinstance(result, dict):
            return
        self._uninitialized = False
        version = result.get("protocolVersion")
        if isinstance(version, str) and _VISIBLE_ASCII.fullmatch(version):
            self._protocol_version = version
        capabilities = result.get("capabilities")
        # Whatever the server may send on its own: list changes, resource
        # updates, log lines.
        offered = capabilities if isinstance(capabilities, dict) else {}
        self._offers_list_changes = isinstance(offered.get("logging"), dict) or any(
            isinstance(offered.get(feature), dict) and (
                offered[feature].get("listChanged") is True
                or offered[feature].get("subscribe") is True)
            for feature in ("tools", "resources", "prompts"))

    # -- failures -------------------------------------------------------------

    def _note_failure(self) -> None:
        self._failures += 1
        delay = min(BACKOFF_MAX_S, BACKOFF_FIRST_S * 2 ** min(self._failures - 1, 16))
        self._retry_at = time.monotonic() + delay

    async def _wait_for_backoff(self) -> None:
        # After failures the next call still tries, but not at once: the wait
        # grows with each failure in a row, up to BACKOFF_MAX_S.
        if self._failures:
            delay = self._retry_at - time.monotonic()
            if delay > 0:
                await asyncio.sleep(min(delay, BACKOFF_MAX_S))

    # -- the listening stream ---------------------------------------------------

    def _start_listening(self) -> None:
        if self._listener is None or self._listener.done():
            self._listener = asyncio.get_running_loop().create_task(
                self._listen(), name=f"mcp-http-listen-{self.server}")

    async def _stop_listening(self) -> None:
        listener, self._listener = self._listener, None
        if listener is None or listener.done():
            return
        listener.cancel()
        await asyncio.wait([listener], timeout=CLOSE_TIMEOUT_S)

    async def _listen(self) -> None:
        """Keeps a GET stream open for messages the server sends on its own
        (list changes, requests to the client), reopening it with backoff; ends when the server offers
        none or the session is gone."""
        delay = BACKOFF_FIRST_S
        last_event_id: str | None = None
        timeout = httpx.Timeout(connect=CONNECT_TIMEOUT_S, read=LISTEN_IDLE_S,
                                write=WRITE_TIMEOUT_S, pool=LISTEN_IDLE_S).as_dict()
        while not self._closed and self._session_id is not None:
            headers = self._session_headers()
            headers["accept"] = "text/event-stream"
            if last_event_id is not None:
                headers["last-event-id"] = last_event_id
            try:
                response = await self._exchange(self._lanes[0], "GET", headers, None, timeout)
                try:
                    status = response.status_code
                    if status in (400, 404, 405):
                        log.debug("MCP server '%s': no listening stream (HTTP %d)",
                                  self.server, status)
                        self._listening.set()
                        return
                    content_type = response.headers.get("Content-Type", "")
                    if status == 200 and content_type.startswith("text/event-stream"):
                        self._listening.set()
                        delay = BACKOFF_FIRST_S
                        decoder = SseDecoder()
                        async for chunk in response.aiter_bytes():
                            for event in decoder.feed(chunk):
                                self._deliver_event(event.event, event.data, None)
                        last_event_id = decoder.last_event_id or last_event_id
                        if decoder.retry_ms is not None:
                            delay = min(decoder.retry_ms / 1000, BACKOFF_MAX_S)
                    else:
                        log.debug("MCP server '%s': listening stream refused (HTTP %d)",
                                  self.server, status)
                finally:
                    await response.aclose()
            except (httpx.HTTPError, SseError, TransportError) as exc:
                log.debug("MCP server '%s': listening stream broke: %s", self.server, _kind(exc))
            self._listening.set()  # broken: nobody waits for it any longer
            await asyncio.sleep(delay)
            delay = min(delay * 2, BACKOFF_MAX_S)


def _answers_requests(params: Any) -> bool:
    """Whether an initialize request's capabilities let the server send
    requests of its own (ones not tied to a request of the client's)."""
    capabilities = params.get("capabilities") if isinstance(params, dict) else None
    return isinstance(capabilities, dict) and any(
        isinstance(capabilities.get(feature), dict)
        for feature in ("sampling", "elicitation", "roots"))


def _kind(exc: BaseException) -> str:
    """A failure's kind in words, without the request (whose URL and headers
    may hold secrets)."""
    kinds: list[tuple[type[BaseException], str]] = [
        (httpx.ConnectTimeout, "connecting timed out"),
        (httpx.ReadTimeout, "reading the answer timed out"),
        (httpx.WriteTimeout, "sending timed out"),
        (httpx.PoolTimeout, "no free connection in time"),
        (httpx.ConnectError, "connection refused or unreachable"),
        (httpx.RemoteProtocolError, "the server broke the connection"),
        (httpx.ReadError, "reading the answer failed"),
        (httpx.WriteError, "sending failed"),
        (TimeoutError, "timed out"),
        (TransportError, ""),
    ]
    for kind, words in kinds:
        if isinstance(exc, kind):
            return words or str(exc)
    return type(exc).__name__
