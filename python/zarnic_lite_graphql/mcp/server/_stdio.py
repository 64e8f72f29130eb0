"""`serve` on standard input and output: one JSON-RPC message per line.

    await serve_stdio(host)       # until the input ends or the task is cancelled

A thread reads standard input (its file descriptor, not `sys.stdin`) and
hands each line to the loop; another writes the answers, so that a client
that reads slowly never blocks the loop. The command starts the reader
(`StdinReader`) before the servers behind it, so that the end of the input
is seen at once, however long they take to start.
"""
from __future__ import annotations

import asyncio
import logging
import os
import sys
import threading
import queue
from collections.abc import Callable, Iterable, Iterator
from typing import BinaryIO

from .._jsonrpc import RequestId
from ._forwarding import Forwarder
from ._protocol import MAX_MESSAGE_BYTES, McpServer, ServedHost

logger = logging.getLogger("zarnic_lite_graphql.mcp.serve")

class _LineWriter:
    """Writes lines to a binary stream on a thread of its own, so that a
    client that reads slowly never blocks the loop. `close` writes what is
    queued, within a bound."""

    def __init__(self, stream: BinaryIO, on_broken: Callable[[], None]) -> None:
        self._stream = stream
        self._on_broken = on_broken
        self._queue: queue.SimpleQueue[bytes | None] = queue.SimpleQueue()
        self._thread = threading.Thread(target=self._run, name="zarnic-mcp-stdout", daemon=True)
        self._thread.start()

    def write(self, line: bytes, request_id: RequestId | None = None) -> None:
        self._queue.put(line)

    def _run(self) -> None:
        stream = self._stream
        get = self._queue.get
        try:
            while (line := get()) is not None:
                stream.write(line)
                # Several lines waiting go out with one flush.
                while not self._queue.empty():
                    more = get()
                    if more is None:
                        stream.flush()
                        return
                    stream.write(more)
                stream.flush()
        except (OSError, ValueError) as error:  # the client closed its end
            logger.info("standard output is closed: %s", error)
            self._on_broken()

    def close(self, bound: float) -> None:
        self._queue.put(None)
        self._thread.join(bound)


TOO_LONG = b""  # stands for a refused line: a line that arrives is never empty
READ_SIZE = 1 << 16


class LineSplitter:
    """Cuts a byte stream given in chunks into lines, each with its line
    feed (the last may lack one). A line longer than `limit` comes out as
    `TOO_LONG`, without ever being held whole."""

    def __init__(self, limit: int = MAX_MESSAGE_BYTES) -> None:
        self._limit = limit
        self._pending = bytearray()
        self._skipping = False  # inside a line that is too long

    def feed(self, chunk: bytes) -> list[bytes]:
        lines = []
        pending = self._pending
        start = 0
        while (end := chunk.find(b"\n", start)) >= 0:
            if self._skipping:
                self._skipping = False
                lines.append(TOO_LONG)
            elif len(pending) + end + 1 - start > self._limit:
                pending.clear()
                lines.append(TOO_LONG)
            elif pending:
                pending += chunk[start:end + 1]
                lines.append(bytes(pending))
                pending.clear()
            else:
                lines.append(chunk[start:end + 1])
            start = end + 1
        if not self._skipping:
            pending += chunk[start:]
            if len(pending) > self._limit:
                pending.clear()
                self._skipping = True
        return lines

    def end(self) -> list[bytes]:
        """What is left when the stream ends."""
        if self._skipping:
            return [TOO_LONG]
        return [bytes(self._pending)] if self._pending else []


def split_lines(chunks: Iterable[bytes], limit: int = MAX_MESSAGE_BYTES) -> Iterator[bytes]:
    """The lines of a whole stream of chunks (see `LineSplitter`)."""
    splitter = LineSplitter(limit)
    for chunk in chunks:
        yield from splitter.feed(chunk)
    yield from splitter.end()


def _read_chunks(fd: int) -> Iterator[bytes]:
    while chunk := os.read(fd, READ_SIZE):
        yield chunk


def _read_lines(fd: int, loop: asyncio.AbstractEventLoop,
                deliver: Callable[[bytes | None], None]) -> None:
    """The stdin thread: hands each line to the loop, then None at the end.
    It reads the descriptor itself, not `sys.stdin`, so that the
    interpreter's exit never waits for the lock of a buffer this thread
    holds while it blocks."""
    try:
        for line in split_lines(_read_chunks(fd)):
            loop.call_soon_threadsafe(deliver, line)
    except OSError as error:
        logger.info("standard input failed: %s", error)
    except RuntimeError:
        return  # the loop is closed: nobody is listening any more
    try:
        loop.call_soon_threadsafe(deliver, None)
    except RuntimeError:
        pass


class StdinReader:
    """Reads lines from `fd` on a thread from its creation on (call it on
    the loop). Lines wait until `attach` hands them on; `ended` is set when
    the input ends, at once, whether or not anyone is attached."""

    def __init__(self, fd: int = 0) -> None:
        self.ended = asyncio.Event()
        self._held: list[bytes] = []
        self._deliver: Callable[[bytes], None] | None = None
        loop = asyncio.get_running_loop()
        self._thread = threading.Thread(target=_read_lines, args=(fd, loop, self._arrived),
                                        name="zarnic-mcp-stdin", daemon=True)
        self._thread.start()

    def _arrived(self, line: bytes | None) -> None:
        if line is None:
            self.ended.set()
        elif self._deliver is None:
            self._held.append(line)
        else:
            self._deliver(line)

    def attach(self, deliver: Callable[[bytes], None]) -> None:
        """Hands the lines held so far, then each one as it comes, to `deliver`."""
        held, self._held = self._held, []
        self._deliver = deliver
        for line in held:
            deliver(line)


async def serve_stdio(host: ServedHost, *, stdin: int = 0, stdout: BinaryIO | None = None,
                      grace: float = 0.0, reader: StdinReader | None = None,
                      forwarder: Forwarder | None = None) -> None:
    """Serves `host` on standard input and output (or the given file
    descriptor and binary stream, or the lines of a reader started
    earlier) until the input ends or this task is cancelled. The caller
    starts the host before and closes it after."""
    loop = asyncio.get_running_loop()
    sink = stdout if stdout is not None else sys.stdout.buffer
    ended = asyncio.Event()

    def broken() -> None:
        try:
            loop.call_soon_threadsafe(ended.set)
        except RuntimeError:
            pass  # the loop has closed: serving is over anyway

    writer = _LineWriter(sink, broken)
    server = McpServer(host, writer.write, forwarder=forwarder)

    def deliver(line: bytes) -> None:
        if not line:  # TOO_LONG
            server.refuse_too_long()
        elif line.strip():
            server.receive(line)

    if reader is None:
        reader = StdinReader(stdin)
    reader.attach(deliver)
    input_ended = asyncio.ensure_future(reader.ended.wait())
    output_broken = asyncio.ensure_future(ended.wait())
    try:
        await asyncio.wait((input_ended, output_broken), return_when=asyncio.FIRST_COMPLETED)
        logger.info("the client closed the connection")
    finally:
        input_ended.cancel()
        output_broken.cancel()
        await server.aclose(grace=grace)
        # What is queued still goes out, unless the client stopped reading.
        await asyncio.to_thread(writer.close, 1.0)
