"""Retries of multi round-trip requests carried, through the shared Redis
session store, to the instance of `serve --http` that holds their call.

A call whose server behind asks the client something waits in the
instance that started it (`_input_exchange`), and its `requestState` token
names that instance. A retry that a load balancer sends elsewhere is handed
over through Redis: the instance that got it pushes the retry onto the
owner's inbox list, the owner feeds its exchange and pushes the outcome
(the next questions, the result, or an error, with the log lines and
progress the call sent meanwhile) onto a reply list of the retry's own, and
the retry is answered with it.

    relay = await open_relay(store)    # None unless the store is Redis
    ...                                # the process's retries now travel
    await relay.aclose()

Each instance keeps a key saying it is alive, refreshed while it listens
and expiring `ALIVE_S` after it stops (deleted when it ends cleanly). A
retry for an instance whose key is gone, or that goes while the retry
waits, gets an error that says so, never a hang; a retry waits for its
outcome as long as its owner lives, as it would on the owner itself.
"""
from __future__ import annotations

import asyncio
import json
import logging
import secrets
from collections import deque
from typing import Any

from .._jsonrpc import INTERNAL_ERROR, INVALID_PARAMS, Message
from . import _input_exchange
from ._errors import RequestError
from ._session_store import REDIS_TIMEOUT_S, RedisStore, SessionStore

logger = logging.getLogger("zarnic_lite_graphql.mcp.serve")

KEY_PREFIX = "zarnic-lite-graphql:mcp-input:"
ALIVE_S = 5             # an instance's alive key outlives its last refresh by this
POLL_S = 1              # the longest blocking read: the alive checks' pace
REPLY_KEEP_S = 60       # an outcome nobody took is dropped after this
INBOX_KEEP_S = 60       # so is an inbox nobody reads

GONE = ("the instance of serve that held this request has gone; send the request again "
        "without requestState")


def _alive(instance: str) -> str:
    return f"{KEY_PREFIX}alive:{instance}"


def _inbox(instance: str) -> str:
    return f"{KEY_PREFIX}inbox:{instance}"


class RedisRelay:
    """This process's end of the relay: listens on its inbox for retries
    of the exchanges it holds, and carries retries for other instances'."""

    def __init__(self, url: str, shown: str, instance: str) -> None:
        import redis.asyncio

        self.instance = instance
        self._shown = shown
        # A blocking read takes up to POLL_S; the socket waits longer.
        self._client = redis.asyncio.Redis.from_url(
            url, socket_timeout=REDIS_TIMEOUT_S + POLL_S,
            socket_connect_timeout=REDIS_TIMEOUT_S, decode_responses=True)
        self._listener: asyncio.Task[None] | None = None
        self._handovers: set[asyncio.Task[None]] = set()
        self._unreachable = False

    def _unavailable(self, error: Exception) -> RequestError:
        return RequestError(INTERNAL_ERROR, f"Internal error: the session store at {self._shown} "
                            f"is unreachable ({type(error).__name__}), so the instance that "
                            "holds this request cannot be reached")

    # ------------------------------------------------------------ owner

    async def start(self) -> None:
        """Says this instance is alive, then listens for retries."""
        await self._say_alive()
        self._listener = asyncio.ensure_future(self._listen())

    async def _say_alive(self) -> bool:
        import redis
        try:
            await self._client.set(_alive(self.instance), "1", ex=ALIVE_S)
        except (redis.RedisError, OSError) as error:
            if not self._unreachable:
                logger.warning("the session store at %s is unreachable (%s): retries that "
                               "other instances get for calls here fail until it is back",
                               self._shown, type(error).__name__)
            self._unreachable = True
            return False
        if self._unreachable:
            logger.info("the session store at %s is reachable again", self._shown)
        self._unreachable = False
        return True

    async def _listen(self) -> None:
        import redis
        while True:
            if not await self._say_alive():
                await asyncio.sleep(POLL_S)
                continue
            try:
                taken = await self._client.blpop([_inbox(self.instance)], timeout=POLL_S)
            except (redis.RedisError, OSError):
                continue  # the next turn says why
            if taken is not None:
                task = asyncio.ensure_future(self._hand_over(taken[1]))
                self._handovers.add(task)
                task.add_done_callback(self._handovers.discard)

    async def _hand_over(self, text: str) -> None:
        """One retry from another instance: its outcome, from the exchange
        here, goes back on the reply list it names."""
        import redis
        try:
            retry = json.loads(text)
            reply = retry["reply"]
            state, method = retry["state"], retry["method"]
            if not (isinstance(reply, str) and reply.startswith(KEY_PREFIX + "reply:")
                    and isinstance(state, str) and isinstance(method, str)):
                raise ValueError("malformed")
        except (ValueError, KeyError, TypeError):
            logger.warning("dropped a malformed retry from the inbox")
            return
        heard: deque[list[Any]] = deque(maxlen=_input_exchange.KEPT_NOTES)
        try:
            outcome: Message = {"result": await _input_exchange.carry_here(
                state, method, retry.get("name"), retry.get("caller"),
                retry.get("responses", {}), lambda note, params: heard.append([note, params]))}
        except RequestError as error:
            outcome = {"error": {"code": error.code, "message": error.message,
                                 "data": error.data}}
        except Exception as error:  # noqa: BLE001 - it goes back to the caller
            logger.error("a retry from another instance failed", exc_info=error)
            outcome = {"error": {"code": INTERNAL_ERROR, "message": f"Internal error: {error}"}}
        if heard:
            outcome["notes"] = list(heard)
        try:
            line = json.dumps(outcome)
        except (TypeError, ValueError) as error:
            line = json.dumps({"error": {"code": INTERNAL_ERROR, "message": "Internal error: "
                                         f"the answer cannot be written as JSON: {error}"}})
        try:
            async with self._client.pipeline(transaction=True) as pipe:
                pipe.rpush(reply, line)
                pipe.expire(reply, REPLY_KEEP_S)
                await pipe.execute()
        except (redis.RedisError, OSError) as error:
            logger.warning("the outcome of a retry from another instance was lost: the "
                           "session store at %s is unreachable (%s)", self._shown,
                           type(error).__name__)

    # ------------------------------------------------------------ the others

    async def carry(self, owner: str, state: str, method: str, name: object, caller: object,
                    responses: object, hear: _input_exchange.Hear | None = None) -> Message:
        """Hands a retry to the instance `owner` and returns what its
        exchange answers; RequestError for its error, or when the owner
        has gone or cannot be reached. `hear` first takes the call's log
        lines and progress that came with the answer."""
        import redis
        reply = f"{KEY_PREFIX}reply:{secrets.token_urlsafe(18)}"
        retry = json.dumps({"reply": reply, "state": state, "method": method, "name": name,
                            "caller": caller, "responses": responses})
        try:
            if not await self._client.exists(_alive(owner)):
                raise RequestError(INVALID_PARAMS, f"Invalid params: {GONE}")
            async with self._client.pipeline(transaction=True) as pipe:
                pipe.rpush(_inbox(owner), retry)
                pipe.expire(_inbox(owner), INBOX_KEEP_S)
                await pipe.execute()
            while True:
                taken = await self._client.blpop([reply], timeout=POLL_S)
                if taken is not None:
                    break
                if not await self._client.exists(_alive(owner)):
                    raise RequestError(INVALID_PARAMS, f"Invalid params: {GONE}")
        except (redis.RedisError, OSError) as error:
            raise self._unavailable(error) from None
        outcome = json.loads(taken[1])
        for note in outcome.get("notes") or ():
            if (hear is not None and isinstance(note, list) and len(note) == 2
                    and note[0] in _input_exchange.EXCHANGE_NOTES and isinstance(note[1], dict)):
                hear(note[0], note[1])
        failure = outcome.get("error")
        if isinstance(failure, dict):
            code = failure.get("code")
            raise RequestError(code if isinstance(code, int) else INTERNAL_ERROR,
                               str(failure.get("message")), failure.get("data"))
        result: Message = outcome["result"]
        return result

    # ------------------------------------------------------------ end

    async def aclose(self) -> None:
        """Stops listening and says this instance has gone: retries still
        waiting for it get that error. The outcomes of calls that have
        ended go back first, within a bound."""
        import redis
        if self._listener is not None:
            self._listener.cancel()
            await asyncio.wait([self._listener], timeout=REDIS_TIMEOUT_S)
        if self._handovers:
            _, pending = await asyncio.wait(list(self._handovers), timeout=REDIS_TIMEOUT_S)
            for task in pending:
                task.cancel()
        try:
            await self._client.delete(_alive(self.instance), _inbox(self.instance))
        except (redis.RedisError, OSError):
            pass  # the key expires by itself
        await self._client.aclose()


async def open_relay(store: SessionStore) -> RedisRelay | None:
    """The relay over a shared Redis store, listening and in use for this
    process's retries; None for a store of this process only."""
    if not isinstance(store, RedisStore):
        return None
    relay = RedisRelay(store.url, store.shown, _input_exchange.INSTANCE)
    await relay.start()
    _input_exchange.relay_through(relay)
    return relay


async def close_relay(relay: RedisRelay) -> None:
    """Takes the relay out of use and ends it."""
    _input_exchange.relay_through(None)
    await relay.aclose()
