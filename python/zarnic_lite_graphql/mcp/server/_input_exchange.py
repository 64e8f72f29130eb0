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
    result = await carry_on(token, method, name, caller, responses, hear)   # on the retry

The server's log lines and progress for the call, once its first
InputRequiredResult has gone out, go to the retry that waits (`hear`), or
wait for the next (the newest `KEPT_NOTES` of them) when none does; a retry
carried from another instance gets them with its answer.

A question's key is the id the server gave its request (another when two
open questions would share it). Each round of questions comes with a token
of its own (the same questions given again keep it), which names this
process (`INSTANCE`) and the exchange in it: unguessable, bound to the
method, the name (tool, prompt or resource) and the caller, and forgotten
when the next round or the result is given, the call ends, or after
`IDLE_S` without a retry. A retry that reaches another instance is carried to this one when
the instances share a relay (`_input_relay`, over the Redis session
store), and the binding is checked here; without one it gets a clear
error, and the call then starts again from the beginning on a new request.
"""
from __future__ import annotations

import asyncio
import logging
import re
import secrets
from collections import deque
from collections.abc import Callable, Coroutine, Mapping
from typing import Any, Protocol

from .._eras import RESULT_INPUT_REQUIRED
from .._jsonrpc import INTERNAL_ERROR, INVALID_PARAMS, Message, kind
from ..client._session import answering
from ._errors import RequestError

logger = logging.getLogger("zarnic_lite_graphql.mcp.serve")

TOKEN_PREFIX = "zarnic-input."
IDLE_S = 300.0          # a question unanswered this long ends the call
# Questions asked side by side arrive one after another: they go out
# together when each came within GATHER_QUIET_S of the one before (up to
# GATHER_MAX_S in all).
GATHER_QUIET_S = 0.05
GATHER_MAX_S = 0.5
KEPT_NOTES = 100        # notifications that wait for the next retry, at most
# The notifications of a call that a retry carries on hears.
EXCHANGE_NOTES = frozenset({"notifications/message", "notifications/progress"})

INSTANCE = secrets.token_hex(8)  # this process, as its tokens name it
_INSTANCE_FORM = re.compile(r"[0-9a-f]{16}")

_open: dict[str, Exchange] = {}


Hear = Callable[[str, Mapping[str, Any]], None]  # (method, params) of a notification


class Relay(Protocol):
    """Carries a retry to the instance that holds its exchange."""

    async def carry(self, owner: str, state: str, method: str, name: object, caller: object,
                    responses: object, hear: Hear | None = None) -> Message: ...


_relay: Relay | None = None


def relay_through(relay: Relay | None) -> None:
    """Retries for other instances' exchanges go through `relay` from now
    on (None: they are refused, as unknown here)."""
    global _relay
    _relay = relay


def can_answer(capabilities: Mapping[str, Any] | None) -> bool:
    """Whether a client with these capabilities can be asked anything: a
    call of one that offers neither elicitation, sampling nor roots needs no
    exchange (what a server asks it is refused at once)."""
    offered = capabilities or {}
    return any(isinstance(offered.get(feature), dict)
               for feature in ("elicitation", "sampling", "roots"))


def is_ours(state: object) -> bool:
    return isinstance(state, str) and state.startswith(TOKEN_PREFIX)


def owner_of(state: str) -> str | None:
    """The instance a token of ours names; None for one that names none."""
    instance, dot, _ = state[len(TOKEN_PREFIX):].partition(".")
    return instance if dot and _INSTANCE_FORM.fullmatch(instance) else None


async def carry_on(state: str, method: str, name: object, caller: Any,
                   responses: object, hear: Hear | None = None) -> Message:
    """A retry's answers, to the exchange its token names, here or at the
    instance that holds it; returns the next questions or the result.
    `hear` takes the call's notifications while the retry waits here."""
    owner = owner_of(state)
    if (state not in _open and _relay is not None and owner is not None and owner != INSTANCE
            and (caller is None or isinstance(caller, str))):
        return await _relay.carry(owner, state, method, name, caller, responses, hear)
    return await carry_here(state, method, name, caller, responses, hear)


async def carry_here(state: str, method: str, name: object, caller: Any,
                     responses: object, hear: Hear | None = None) -> Message:
    """A retry's answers, to the exchange its token names in this process."""
    exchange = find(state, method, name, caller)
    exchange.answer(responses)
    return await exchange.next(hear)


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
        self.token = ""  # given with each round of questions
        self._announced: set[str] = set()  # the questions given under it
        self._questions: dict[str, tuple[Message, asyncio.Future[Any]]] = {}
        self._numbers = 0
        # One per waiting next() (a client may send its retry again while
        # the first still waits: both are answered), resolved when a
        # question comes or the call ends.
        self._waiters: set[asyncio.Future[None]] = set()
        self._task: asyncio.Task[Message] | None = None
        self._started = self._finished = False
        self._value: Message | None = None
        self._error: BaseException | None = None
        self._expiry: asyncio.TimerHandle | None = None
        self._hearers: list[Hear] = []  # the retries that wait, the newest last
        self._notes: deque[tuple[str, Mapping[str, Any]]] = deque(maxlen=KEPT_NOTES)

    def note(self, method: str, params: Mapping[str, Any]) -> None:
        """A notification of the call (a log line, progress), after its
        first answer went out: for the newest retry that waits, else kept
        for the next."""
        if self._hearers:
            self._hearers[-1](method, params)
        else:
            self._notes.append((method, params))

    def start(self, work: Coroutine[Any, Any, Message]) -> None:
        """Runs the call. It starts at once, up to its first wait, and its
        end wakes whoever waits in next() itself: most calls ask nothing,
        and this keeps what they cost close to that of a call run in place."""
        self._started = True
        self._task = asyncio.get_running_loop().create_task(self._run(work), eager_start=True)
        self._task.add_done_callback(self._ended)

    async def _run(self, work: Coroutine[Any, Any, Message]) -> Message:
        try:
            self._value = await work
            return self._value
        except BaseException as error:
            self._error = error
            raise
        finally:
            self._end()

    def _end(self) -> None:
        self._finished = True
        _open.pop(self.token, None)
        if self._expiry is not None:
            self._expiry.cancel()
        self._wakeup()

    @property
    def running(self) -> bool:
        return self._started and not self._finished

    async def ask(self, method: str, params: Mapping[str, Any] | None) -> Any:
        """A question of the server behind; returns the client's answer."""
        asked_as = answering.get()
        key = str(asked_as) if asked_as is not None else ""
        while not key or key in self._questions:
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

    async def next(self, hear: Hear | None = None) -> Message:
        """The call's result once it has one, else the questions still open
        as an InputRequiredResult; `hear` takes the call's notifications
        meanwhile."""
        if self._expiry is not None:
            self._expiry.cancel()
            self._expiry = None
        assert self._started
        if hear is None:
            return await self._next()
        while self._notes:
            hear(*self._notes.popleft())
        self._hearers.append(hear)
        try:
            return await self._next()
        finally:
            self._hearers.remove(hear)

    async def _next(self) -> Message:
        while True:
            if self._finished:
                return self._outcome()
            if self._open_questions():
                await self._gather()
                if self._finished:
                    return self._outcome()
                if self._expiry is not None:  # a retry sent twice answers both
                    self._expiry.cancel()
                self._expiry = asyncio.get_running_loop().call_later(IDLE_S, self._expire)
                questions = self._open_questions()
                if set(questions) != self._announced:
                    self._new_token()  # a new round; the same questions keep their token
                    self._announced = set(questions)
                return {"resultType": RESULT_INPUT_REQUIRED,
                        "inputRequests": {key: request for key, (request, _)
                                          in questions.items()},
                        "requestState": self.token}
            await self._woken(None)

    async def _gather(self) -> None:
        """Waits while further questions come, or until the call ends."""
        loop = asyncio.get_running_loop()
        until = loop.time() + GATHER_MAX_S
        while not self._finished and (left := until - loop.time()) > 0:
            if not await self._woken(min(GATHER_QUIET_S, left)):
                return

    async def _woken(self, timeout: float | None) -> bool:
        """Waits for a question or the call's end; False when `timeout`
        (seconds) passed first."""
        wake: asyncio.Future[None] = asyncio.get_running_loop().create_future()
        self._waiters.add(wake)
        try:
            if timeout is None:
                await wake
                return True
            done, _ = await asyncio.wait({wake}, timeout=timeout)
            return bool(done)
        finally:
            self._waiters.discard(wake)

    def _new_token(self) -> None:
        """Retires the token of the last round: only the newest is taken."""
        _open.pop(self.token, None)
        self.token = f"{TOKEN_PREFIX}{INSTANCE}.{secrets.token_urlsafe(24)}"
        _open[self.token] = self

    def _wakeup(self) -> None:
        for wake in self._waiters:
            if not wake.done():
                wake.set_result(None)

    def _outcome(self) -> Message:
        if isinstance(self._error, asyncio.CancelledError):
            raise RequestError(INTERNAL_ERROR, "Internal error: the call ended before its answer")
        if self._error is not None:
            raise self._error
        assert self._value is not None
        return self._value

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
        if not self._finished:  # cancelled before it ran: its end is told here
            self._error = asyncio.CancelledError()
            self._end()
        if not task.cancelled() and task.exception() is not None:
            pass  # next() raises it to whoever waits; nobody else needs it
