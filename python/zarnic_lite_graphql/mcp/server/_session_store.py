"""Where `serve --http` keeps its handshake sessions, so that several
instances behind a load balancer can carry on one another's.

    store = open_store("redis://127.0.0.1:6379/0")   # or None / "memory"
    await store.put(session_id, {"version": ..., "capabilities": ..., "client": ...})
    record = await store.get(session_id)              # None: unknown or expired
    await store.delete(session_id)

A session's record is what its handshake settled: the protocol version,
the client's capabilities and identity. Whatever instance finds a record
serves the session from it; what only lived on the instance that ended
(the events kept for replay, requests in flight there) is gone. The
stateless revision needs none of this: its requests carry what they need,
save a retry that brings a client's answers to a call waiting on another
instance, which the same Redis carries there (`_input_relay`).

`MemoryStore` (the default) keeps records in this process only: another
instance answers a session it has not seen with 404, and a client of the
handshake then starts a new one. `RedisStore` shares them through Redis,
each record expiring after `ttl` seconds without use.
"""
from __future__ import annotations

import collections
import json
import logging
import time
from typing import Any, Protocol

logger = logging.getLogger("zarnic_lite_graphql.mcp.serve")

Record = dict[str, Any]

DEFAULT_TTL_S = 3600.0
MAX_MEMORY_RECORDS = 10_000
REDIS_TIMEOUT_S = 2.0
KEY_PREFIX = "zarnic-lite-graphql:mcp-session:"


class StoreUnavailable(Exception):
    """The shared store could not be reached; the message says why."""


class SessionStore(Protocol):
    ttl: float

    async def put(self, session_id: str, record: Record) -> None: ...
    async def get(self, session_id: str) -> Record | None: ...
    async def touch(self, session_id: str) -> None: ...
    async def delete(self, session_id: str) -> None: ...
    async def aclose(self) -> None: ...


class MemoryStore:
    """Records in this process, the oldest dropped past `limit`."""

    def __init__(self, ttl: float = DEFAULT_TTL_S, limit: int = MAX_MEMORY_RECORDS) -> None:
        self.ttl = ttl
        self._limit = limit
        self._records: collections.OrderedDict[str, tuple[float, Record]] = (
            collections.OrderedDict())

    async def put(self, session_id: str, record: Record) -> None:
        self._records[session_id] = (time.monotonic() + self.ttl, dict(record))
        self._records.move_to_end(session_id)
        while len(self._records) > self._limit:
            self._records.popitem(last=False)

    async def get(self, session_id: str) -> Record | None:
        entry = self._records.get(session_id)
        if entry is None:
            return None
        if entry[0] < time.monotonic():
            del self._records[session_id]
            return None
        await self.touch(session_id)
        return dict(entry[1])

    async def touch(self, session_id: str) -> None:
        entry = self._records.get(session_id)
        if entry is not None:
            self._records[session_id] = (time.monotonic() + self.ttl, entry[1])
            self._records.move_to_end(session_id)

    async def delete(self, session_id: str) -> None:
        self._records.pop(session_id, None)

    async def aclose(self) -> None:
        self._records.clear()


class RedisStore:
    """Records in Redis at `url` (redis:// or rediss://), as JSON under
    `KEY_PREFIX` + the session id, each expiring `ttl` seconds after its
    last use. A password belongs in the URL's user part or in REDIS_URL's,
    never in a log: errors name the host alone."""

    def __init__(self, url: str, ttl: float = DEFAULT_TTL_S) -> None:
        import redis.asyncio

        self.ttl = ttl
        self._client = redis.asyncio.Redis.from_url(
            url, socket_timeout=REDIS_TIMEOUT_S, socket_connect_timeout=REDIS_TIMEOUT_S,
            decode_responses=True)
        from urllib.parse import urlsplit
        parts = urlsplit(url)
        self.url = url  # for a second client of the same store; never logged
        # What errors and logs name: the host alone.
        self.shown = f"{parts.scheme}://{parts.hostname or 'localhost'}:{parts.port or 6379}"

    def _unavailable(self, error: Exception) -> StoreUnavailable:
        return StoreUnavailable(f"the session store at {self.shown} is unreachable "
                                f"({type(error).__name__})")

    async def put(self, session_id: str, record: Record) -> None:
        import redis
        try:
            await self._client.set(KEY_PREFIX + session_id, json.dumps(record),
                                   ex=max(1, int(self.ttl)))
        except (redis.RedisError, OSError) as error:
            raise self._unavailable(error) from None

    async def get(self, session_id: str) -> Record | None:
        import redis
        try:
            text = await self._client.getex(KEY_PREFIX + session_id, ex=max(1, int(self.ttl)))
        except (redis.RedisError, OSError) as error:
            raise self._unavailable(error) from None
        if text is None:
            return None
        try:
            record = json.loads(text)
        except ValueError:
            logger.warning("session %s...: its stored record is not JSON; ignored", session_id[:8])
            return None
        return record if isinstance(record, dict) else None

    async def touch(self, session_id: str) -> None:
        import redis
        try:
            await self._client.expire(KEY_PREFIX + session_id, max(1, int(self.ttl)))
        except (redis.RedisError, OSError) as error:
            raise self._unavailable(error) from None

    async def delete(self, session_id: str) -> None:
        import redis
        try:
            await self._client.delete(KEY_PREFIX + session_id)
        except (redis.RedisError, OSError) as error:
            raise self._unavailable(error) from None

    async def aclose(self) -> None:
        await self._client.aclose()


def open_store(spec: str | None, ttl: float = DEFAULT_TTL_S) -> SessionStore:
    """The store a `--session-store` value names: None or "memory" for this
    process only, a redis:// or rediss:// URL for Redis. ValueError for
    anything else, or when the redis package is missing."""
    if spec is None or spec == "memory":
        return MemoryStore(ttl)
    if spec.startswith(("redis://", "rediss://", "unix://")):
        try:
            import redis.asyncio  # noqa: F401
        except ImportError:
            raise ValueError("a Redis session store needs the redis package; install it with "
                             "pip install redis") from None
        return RedisStore(spec, ttl)
    raise ValueError("the session store is \"memory\" or a redis:// URL")
