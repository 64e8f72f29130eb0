"""Counts of a host's tool calls, per tool and in total.

Each thread that takes or finishes calls counts in its own `Tally`, so the
hot path adds one to a list item and takes no lock; a snapshot sums them.
"""
from __future__ import annotations

import threading
from collections.abc import Mapping, Sequence
from dataclasses import dataclass


@dataclass(frozen=True, slots=True)
class CallCounts:
    """Calls of one tool, or of all tools.

    - `answered`: the tool returned and its result went back to the engine.
    - `failed`: the call went back as a tool error: the tool raised, its
      result could not be written as JSON, it has no handler, or the host
      shut down before it finished.
    - `timed_out`: the tool ran past its time limit.
    - `in_flight`: taken from the engine and not yet answered.
    """

    answered: int = 0
    failed: int = 0
    timed_out: int = 0
    in_flight: int = 0


@dataclass(frozen=True, slots=True)
class HostStats:
    """A snapshot of a host's counts: `tools` maps (server, tool) to that
    tool's counts."""

    total: CallCounts
    tools: Mapping[tuple[str, str], CallCounts]


class Tally:
    """One thread's counts, a list item per tool; the last item counts calls
    for tools the host does not know. Only its own thread writes it."""

    __slots__ = ("taken", "answered", "failed", "timed_out")

    def __init__(self, size: int) -> None:
        self.taken = [0] * (size + 1)
        self.answered = [0] * (size + 1)
        self.failed = [0] * (size + 1)
        self.timed_out = [0] * (size + 1)


class Tallies:
    """The tallies of every thread of one host."""

    def __init__(self, keys: Sequence[tuple[str, str]]) -> None:
        self._keys = list(keys)
        self._all: list[Tally] = []
        self._lock = threading.Lock()
        self._local = threading.local()

    def new(self) -> Tally:
        """A tally for the calling thread to keep and write alone."""
        tally = Tally(len(self._keys))
        with self._lock:
            self._all.append(tally)
        return tally

    def mine(self) -> Tally:
        """The calling thread's tally, made on first use (for threads that
        finish calls rarely: shutdown, time limits)."""
        tally: Tally | None = getattr(self._local, "tally", None)
        if tally is None:
            tally = self._local.tally = self.new()
        return tally

    def snapshot(self) -> HostStats:
        with self._lock:
            tallies = list(self._all)
        size = len(self._keys) + 1
        # Finishes are read before takes: a call is taken before it can
        # finish, so no count of calls in flight comes out negative.
        answered, failed, timed_out = [0] * size, [0] * size, [0] * size
        for tally in tallies:
            for i in range(size):
                answered[i] += tally.answered[i]
                failed[i] += tally.failed[i]
                timed_out[i] += tally.timed_out[i]
        taken = [0] * size
        for tally in tallies:
            for i in range(size):
                taken[i] += tally.taken[i]
        counts = [CallCounts(answered[i], failed[i], timed_out[i],
                             taken[i] - answered[i] - failed[i] - timed_out[i]) for i in range(size)]
        total = CallCounts(sum(answered), sum(failed), sum(timed_out),
                           sum(c.in_flight for c in counts))
        return HostStats(total=total, tools=dict(zip(self._keys, counts)))
