"""The questions of a server behind `serve`, put to a client of the
stateless revision as multi round-trip requests.

A server of the handshake revisions asks its client (sampling, elicitation,
roots) with a request of its own while it handles a call. A client of the
stateless revision cannot be sent one: the call is answered instead with an
`InputRequiredResult` that carries the questions and a `requestState` token,
while the call goes on in the background waiting for the answers; the
client's retry brings them (`inputResponses`) with the token, and gets the
next questions or the call's result.

    exchange = Exchange(method, name, caller, start)   # start: the call, as a coroutine
    result = await exchange.next()                     # a result, or InputRequiredResult
    exchange = find(token)                             # on the retry
    exchange.answer(responses); result = await exchange.next()

The token names the exchange in this process: unguessable, bound to the
method, the name (tool, prompt or resource) and the caller, new with each
round of questions (the one before is forgotten then), and forgotten when
the call ends or after `IDLE_S` without a retry. A retry that reaches
another instance finds no exchange and gets a clear error; the call then
starts again from the beginning on a new request.
"""
from __future__ import annotations

import asyncio
import logging
import secrets
from collections.abc import Coroutine, Mapping
from typing import Any

from .._eras import RESULT_INPUT_REQUIRED
from .._jsonrpc import INTERNAL_ERROR, INVALID_PARAMS, Message, kind
from ._errors import RequestError

logger = logging.getLogger("zarnic_lite_graphql.mcp.serve")

TOKEN_PREFIX = "zarnic-input."
IDLE_S = 300.0          # a question unanswered this long ends the call
# Questions a server asks side by side arrive one by one: they go out
# together once none has come for GATHER_QUIET_S, or GATHER_MAX_S after the
# first.
GATHER_QUIET_S = 0.05
GATHER_MAX_S = 1.0

_open: dict[str, Exchange] = {}


def is_ours(state: object) -> bool:
    return isinstance(state, str) and state.startswith(TOKEN_PREFIX)


def find(state: str, method: str, name: object, caller: Any) -> Exchange:
    """The exchange a retry's `requestState` names; RequestError when it is
    unknown here, or was issued for another request or caller."""
    exchange = _open.get(state)
    if exchange is None:
        raise RequestError(INVALID_PARAMS, "Invalid params: the requestState is not known here "
                           "(it expired, or another instance issued it); send the request again "
                           "without it")
    if exchange.method != method or exchange.name != name or exchange.caller != caller:
        raise RequestError(INVALID_PARAMS, "Invalid params: the requestState belongs to another "
                           "request")
    return exchange


class Exchange:
    def __init__(self, method: str, name: object, caller: Any) -> None:
        self.method = method
        self.name = name
        self.caller = caller
        self.token = ""  # a new one with each round of questions
        self._questions: dict[str, tuple[Message, asyncio.Future[Any]]] = {}
        self._numbers = 0
        # Resolved when a question comes or the call ends, for next().
        self._wake: asyncio.Future[None] | None = None
        self._task: asyncio.Task[Message] | None = None
        self._expiry: asyncio.TimerHandle | None = None

    def start(self, work: Coroutine[Any, Any, Message]) -> None:
        self._task = asyncio.ensure_future(work)
        self._task.add_done_callback(self._ended)

    @property
    def running(self) -> bool:
        return self._task is not None and not self._task.done()

    async def ask(self, method: str, params: Mapping[str, Any] | None) -> Any:
        """A question of the server behind; returns the client's answer."""
        self._numbers += 1
        key = f"q{self._numbers}"
        future: asyncio.Future[Any] = asyncio.get_running_loop().create_future()
        request: Message = {"method": method}
        if params is not None:
            request["params"] = dict(params)
        self._questions[key] = (request, future)
        self._wakeup()
        try:
            return await future
        finally:
            self._questions.pop(key, None)

    def answer(self, responses: object) -> None:
        """The answers a retry brought; questions it left out stay open."""
        if not isinstance(responses, dict):
            raise RequestError(INVALID_PARAMS, 'Invalid params: "inputResponses" is an object, '
                               f"not {kind(responses)}")
        for key, value in responses.items():
            entry = self._questions.get(key)
            if entry is None or entry[1].done():
                continue  # not asked, or answered already: ignored
            if not isinstance(value, dict):
                raise RequestError(INVALID_PARAMS, f"Invalid params: the answer {key!r} is an "
                                   f"object, not {kind(value)}")
            entry[1].set_result(value)

    async def next(self) -> Message:
        """The call's result once it has one, else the questions still open
        as an InputRequiredResult."""
        if self._expiry is not None:
            self._expiry.cancel()
            self._expiry = None
        assert self._task is not None
        while True:
            if self._task.done():
                return self._outcome()
            if self._open_questions():
                await self._gather()
                if self._task.done():
                    return self._outcome()
                self._expiry = asyncio.get_running_loop().call_later(IDLE_S, self._expire)
                _open.pop(self.token, None)
                self.token = TOKEN_PREFIX + secrets.token_urlsafe(24)
                _open[self.token] = self
                return {"resultType": RESULT_INPUT_REQUIRED,
                        "inputRequests": {key: request for key, (request, _)
                                          in self._open_questions().items()},
                        "requestState": self.token}
            self._wake = asyncio.get_running_loop().create_future()
            try:
                await self._wake
            finally:
                self._wake = None

    async def _gather(self) -> None:
        """Waits while more questions come, or until the call ends."""
        assert self._task is not None
        loop = asyncio.get_running_loop()
        deadline = loop.time() + GATHER_MAX_S
        while not self._task.done():
            left = deadline - loop.time()
            if left <= 0:
                return
            self._wake = loop.create_future()
            try:
                await asyncio.wait_for(self._wake, min(GATHER_QUIET_S, left))
            except TimeoutError:
                return  # quiet: every question asked together is in
            finally:
                self._wake = None

    def _wakeup(self) -> None:
        if self._wake is not None and not self._wake.done():
            self._wake.set_result(None)

    def _outcome(self) -> Message:
        assert self._task is not None
        if self._task.cancelled():
            raise RequestError(INTERNAL_ERROR, "Internal error: the call ended before its answer")
        return self._task.result()

    def _open_questions(self) -> dict[str, tuple[Message, asyncio.Future[Any]]]:
        return {key: entry for key, entry in self._questions.items() if not entry[1].done()}

    def _expire(self) -> None:
        logger.info("no answer to the questions of a %s within %g s; the call ends",
                    self.method, IDLE_S)
        for _request, future in list(self._questions.values()):
            if not future.done():
                future.set_exception(RequestError(INTERNAL_ERROR, "Internal error: the client "
                                                  "did not answer in time"))
        self.cancel()

    def cancel(self) -> None:
        if self._task is not None and not self._task.done():
            self._task.cancel()

    def _ended(self, task: asyncio.Task[Message]) -> None:
        _open.pop(self.token, None)
        self._wakeup()
        if self._expiry is not None:
            self._expiry.cancel()
        if not task.cancelled() and task.exception() is not None:
            pass  # next() raises it to whoever waits; nobody else needs it
