"""Per-client limits: how many requests one client may have running at
once, and how many it may start per second (a token bucket: `rate` per
second on average, `burst` at once). A request past either is refused at
once with how long to wait, never queued."""
from __future__ import annotations

import math
import time
from collections.abc import Callable, Mapping
from dataclasses import dataclass

MAX_TRACKED = 10_000  # clients remembered; idle ones are forgotten past this


@dataclass(frozen=True, slots=True)
class Limit:
    """One client's limits; None: unlimited."""

    max_in_flight: int | None = None
    rate: float | None = None
    """Requests per second, on average."""
    burst: int | None = None
    """Requests at once from a full bucket; default: max(1, rate)."""

    @property
    def capacity(self) -> float:
        if self.rate is None:
            return math.inf
        return float(self.burst if self.burst is not None else max(1, math.ceil(self.rate)))


class LimitExceeded(Exception):
    """A client is past one of its limits ("inFlight" or "rate")."""

    def __init__(self, limit: str, client: str, retry_after: float, message: str) -> None:
        super().__init__(message)
        self.limit = limit
        self.client = client
        self.retry_after = retry_after

    @property
    def retry_after_header(self) -> str:
        """The `Retry-After` value: whole seconds, at least 1."""
        return str(max(1, math.ceil(self.retry_after)))


class _State:
    __slots__ = ("in_flight", "tokens", "at")

    def __init__(self, tokens: float, at: float) -> None:
        self.in_flight = 0
        self.tokens = tokens
        self.at = at


class Slot:
    """A request's place in its client's limits; `release` once it ends."""

    __slots__ = ("_state",)

    def __init__(self, state: _State | None) -> None:
        self._state = state

    def release(self) -> None:
        if self._state is not None:
            self._state.in_flight -= 1
            self._state = None

    def __enter__(self) -> Slot:
        return self

    def __exit__(self, *exc: object) -> None:
        self.release()


class ClientLimits:
    """The limits of every client: `default`, or a client's own."""

    def __init__(self, default: Limit = Limit(), clients: Mapping[str, Limit] | None = None, *,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.default = default
        self.clients = dict(clients or {})
        self._clock = clock
        self._states: dict[str, _State] = {}

    def limit_of(self, client: str) -> Limit:
        return self.clients.get(client, self.default)

    def acquire(self, client: str) -> Slot:
        """A slot for one more request of `client`; LimitExceeded when it
        is past a limit."""
        limit = self.limit_of(client)
        if limit.max_in_flight is None and limit.rate is None:
            return Slot(None)
        now = self._clock()
        state = self._states.get(client)
        if state is None:
            if len(self._states) >= MAX_TRACKED:
                self._forget_idle(now)
            state = self._states[client] = _State(limit.capacity, now)
        if limit.max_in_flight is not None and state.in_flight >= limit.max_in_flight:
            raise LimitExceeded("inFlight", client, 1.0,
                                f"too many requests at once: client {client!r} may have "
                                f"{limit.max_in_flight} running")
        if limit.rate is not None:
            capacity = limit.capacity
            state.tokens = min(capacity, state.tokens + (now - state.at) * limit.rate)
            state.at = now
            if state.tokens < 1.0:
                wait = (1.0 - state.tokens) / limit.rate
                raise LimitExceeded("rate", client, wait,
                                    f"rate limit: client {client!r} may start {limit.rate:g} "
                                    f"requests per second; retry in {wait:.2f} s")
            state.tokens -= 1.0
        state.in_flight += 1
        return Slot(state)

    def reconfigure(self, default: Limit, clients: Mapping[str, Limit]) -> None:
        """New limits (a reload); requests running keep their slots."""
        self.default = default
        self.clients = dict(clients)

    def _forget_idle(self, now: float) -> None:
        for client, state in list(self._states.items()):
            if state.in_flight == 0:
                limit = self.limit_of(client)
                if limit.rate is None or (state.tokens + (now - state.at) * limit.rate
                                          >= limit.capacity):
                    del self._states[client]
