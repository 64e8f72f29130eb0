"""The stdio transport: an MCP server as a child process, one JSON-RPC
message per line on its stdin and stdout, its stderr logged line by line.

The child runs in a process group of its own, so that a terminal's Ctrl-C
reaches the host alone and the host ends its servers in order, and so that
the group signal at the end also reaches what a wrapper script started.
"""
from __future__ import annotations

import asyncio
import atexit
import collections
import json
import logging
import os
import signal
import time
from collections.abc import Callable, Mapping, Sequence
from typing import Any

from .._jsonrpc import Message
from ._errors import TransportError

# The variables a server inherits from the host; everything else it gets
# only from its config, so the host's secrets stay with the host.
INHERITED_ENV = ("HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER")

STDIN_CLOSE_WAIT_S = 2.0  # after closing stdin, for the server to exit by itself
TERM_WAIT_S = 2.0         # after SIGTERM
KILL_WAIT_S = 5.0         # after SIGKILL, for the reaper (only an uninterruptible sleep takes long)
PIPES_AFTER_EXIT_S = 0.5  # after the exit, for the last output still in the pipes
EXIT_AFTER_EOF_S = 1.0    # after stdout ends, for the exit status that explains it
STDERR_TAIL_LINES = 20
MAX_LINE_BYTES = 256 * 1024 * 1024  # a line longer than this is a broken server
# Bytes asked of one read of stdout. asyncio's pipes ask 256 KiB, which
# the allocator maps and unmaps afresh for every read: about 0.15 ms of
# processor time per answer here, more than the rest of a call's Python.
# Below the allocator's mapping threshold the buffer comes from its heap.
STDOUT_READ_BYTES = 64 * 1024

logger = logging.getLogger("zarnic_lite_graphql.mcp")

# Servers started and not yet ended, by pid, with the pid of the process that
# started them: a program that exits without closing its host still ends
# them (a forked child, which inherits this table, leaves them alone).
_running: dict[int, tuple[str, int]] = {}


@atexit.register
def _end_forgotten_servers() -> None:
    mine = [(pid, name) for pid, (name, owner) in _running.items() if owner == os.getpid()]
    _running.clear()
    if not mine:
        return
    for pid, name in mine:
        logger.warning("MCP server %r was still running at exit; ending it", name)
        _signal_group(pid, signal.SIGTERM)
    deadline = time.monotonic() + TERM_WAIT_S
    for pid, _name in mine:
        if not _reaped_by(pid, deadline):
            _signal_group(pid, signal.SIGKILL)
            _reap_now(pid)


def server_environment(configured: Mapping[str, str]) -> dict[str, str]:
    """The configured variables on top of the small inherited set. A shell
    function exported by the host (a value starting with "()") is not
    passed on."""
    env = {name: value for name in INHERITED_ENV
           if (value := os.environ.get(name)) is not None and not value.startswith("()")}
    env.update(configured)
    return env


class StdioTransport:
    """Runs `command args` with `env` (see `server_environment`) in `cwd`."""

    def __init__(self, server: str, command: str, args: Sequence[str] = (),
                 env: Mapping[str, str] | None = None, cwd: str | None = None) -> None:
        self.server = server
        self._argv = [command, *args]
        self._env = server_environment(env or {})
        self._cwd = cwd
        self.log = logger.getChild(server)
        self._process: asyncio.SubprocessTransport | None = None
        self._protocol: _ServerProcess | None = None
        self._closer: asyncio.Task[None] | None = None
        self._opened = False
        self._close_requested = False

    @property
    def pid(self) -> int | None:
        return None if self._process is None else self._process.get_pid()

    @property
    def returncode(self) -> int | None:
        return None if self._process is None else self._process.get_returncode()

    def stderr_tail(self) -> list[str]:
        """The last lines the server wrote to stderr."""
        return [] if self._protocol is None else list(self._protocol.stderr_tail)

    def describe_end(self) -> str:
        """How the server ended, if it has, and its last stderr lines: a
        clause for an error message, or "" when there is nothing to say."""
        parts = []
        code = self.returncode
        if code is not None and code < 0:
            try:
                parts.append(f"it was killed by {signal.Signals(-code).name}")
            except ValueError:
                parts.append(f"it was killed by signal {-code}")
        elif code is not None:
            parts.append(f"it exited with code {code}")
        tail = self.stderr_tail()
        if tail:
            parts.append("its last stderr lines: " + " | ".join(tail))
        return "; ".join(parts)

    async def open(self, on_message: Callable[[Message], None],
                   on_lost: Callable[[BaseException | None], None]) -> None:
        if self._opened:
            raise RuntimeError("a transport opens once")
        self._opened = True
        loop = asyncio.get_running_loop()
        protocol = _ServerProcess(self, on_message, on_lost)
        try:
            process, _ = await loop.subprocess_exec(
                lambda: protocol, *self._argv, stdin=asyncio.subprocess.PIPE,
                stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
                env=self._env, cwd=self._cwd, process_group=0)
        except OSError as error:
            if self._cwd is not None and not os.path.isdir(self._cwd):
                raise TransportError(f"MCP server {self.server!r}: its \"cwd\" {self._cwd!r} is "
                                     "not a directory") from error
            raise TransportError(f"MCP server {self.server!r}: cannot run {self._argv[0]!r}: "
                                 f"{error.strerror or error}") from error
        self._process = process
        self._protocol = protocol
        _running[process.get_pid()] = (self.server, os.getpid())
        if self._close_requested:
            await self.close()
            raise TransportError(f"MCP server {self.server!r}: closed while starting")
        self.log.debug("MCP server %r started as process %d", self.server, process.get_pid())

    async def send(self, message: Message) -> None:
        protocol = self._protocol
        if protocol is None or protocol.stdin is None or protocol.stdin.is_closing():
            if protocol is None:
                raise TransportError(f"MCP server {self.server!r}: not started")
            if self.returncode is not None:
                raise TransportError(f"MCP server {self.server!r} stopped: {self.describe_end()}")
            raise TransportError(f"MCP server {self.server!r}: the connection is closing")
        # ASCII escapes: the line is then valid UTF-8 whatever the strings hold.
        protocol.stdin.write(json.dumps(message, separators=(",", ":")).encode() + b"\n")
        if protocol.paused:
            await protocol.drained()

    async def close(self) -> None:
        """Closes stdin, waits for the exit, then SIGTERM, then SIGKILL, and
        reaps the child: at most STDIN_CLOSE_WAIT_S + TERM_WAIT_S +
        KILL_WAIT_S. The shutdown runs to its end even when the caller is
        cancelled; if the loop cancels it as well, the child is killed and
        reaped on the spot."""
        self._close_requested = True
        if self._process is None:
            return
        if self._closer is None:
            self._closer = asyncio.ensure_future(self._shut_down())
        await asyncio.shield(self._closer)

    async def _shut_down(self) -> None:
        process = self._process
        protocol = self._protocol
        assert process is not None and protocol is not None
        pid = process.get_pid()
        try:
            if protocol.stdin is not None:
                protocol.stdin.close()
            if not await protocol.wait_exit(STDIN_CLOSE_WAIT_S):
                self.log.debug("MCP server %r did not exit when its stdin closed; SIGTERM",
                               self.server)
                _signal_group(pid, signal.SIGTERM)
                if not await protocol.wait_exit(TERM_WAIT_S):
                    self.log.warning("MCP server %r did not exit on SIGTERM; SIGKILL", self.server)
                    _signal_group(pid, signal.SIGKILL)
                    if not await protocol.wait_exit(KILL_WAIT_S):
                        self.log.error("MCP server %r (process %d) did not die on SIGKILL",
                                       self.server, pid)
            # Whatever the server started in its group and left behind.
            _signal_group(pid, signal.SIGKILL)
            await protocol.ended()
        except BaseException:
            if process.get_returncode() is None:
                _signal_group(pid, signal.SIGKILL)
                _reap_now(pid)
            raise
        finally:
            _running.pop(pid, None)
            process.close()


def _signal_group(pid: int, signum: int) -> None:
    try:
        os.killpg(pid, signum)
    except (ProcessLookupError, PermissionError):
        pass  # the group has ended


def _reap_now(pid: int) -> None:
    """Last resort when the loop cannot wait any more: a child just sent
    SIGKILL is reaped here, with a bound."""
    _reaped_by(pid, time.monotonic() + KILL_WAIT_S)


def _reaped_by(pid: int, deadline: float) -> bool:
    """Waits until `deadline` for the child to end, and reaps it."""
    while True:
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return True  # reaped already
        if done:
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)


class _ServerProcess(asyncio.SubprocessProtocol):
    """The pipes of one server process: splits stdout into messages and
    stderr into log lines, and reports the end once."""

    def __init__(self, owner: StdioTransport, on_message: Callable[[Message], None],
                 on_lost: Callable[[BaseException | None], None]) -> None:
        self.owner = owner
        self.on_message = on_message
        self.on_lost: Callable[[BaseException | None], None] | None = on_lost
        self.stdin: asyncio.WriteTransport | None = None
        self.paused = False
        self._resumed: asyncio.Future[None] | None = None
        self._stdout = bytearray()
        self._stderr = bytearray()
        self.stderr_tail: collections.deque[str] = collections.deque(maxlen=STDERR_TAIL_LINES)
        self._open_pipes = {1, 2}
        self._pipes_closed = asyncio.Event()
        self._exited = asyncio.Event()
        self._ending: asyncio.Task[None] | None = None

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        assert isinstance(transport, asyncio.SubprocessTransport)
        stdin = transport.get_pipe_transport(0)
        assert isinstance(stdin, asyncio.WriteTransport)
        self.stdin = stdin
        stdout = transport.get_pipe_transport(1)
        if isinstance(getattr(stdout, "max_size", None), int):
            setattr(stdout, "max_size", STDOUT_READ_BYTES)

    # Flow control of stdin: a server that stops reading holds its senders.
    def pause_writing(self) -> None:
        self.paused = True

    def resume_writing(self) -> None:
        self.paused = False
        if self._resumed is not None and not self._resumed.done():
            self._resumed.set_result(None)
        self._resumed = None

    async def drained(self) -> None:
        while self.paused and not self._exited.is_set():
            if self._resumed is None:
                self._resumed = asyncio.get_running_loop().create_future()
            resumed = self._resumed
            exited = asyncio.ensure_future(self._exited.wait())
            try:
                await asyncio.wait((resumed, exited), return_when=asyncio.FIRST_COMPLETED)
            finally:
                exited.cancel()
        if self._exited.is_set():
            raise TransportError(
                f"MCP server {self.owner.server!r} stopped: {self.owner.describe_end()}")

    def pipe_data_received(self, fd: int, data: bytes | str) -> None:
        assert isinstance(data, bytes)
        if fd == 1:
            self._stdout_data(data)
        elif fd == 2:
            self._stderr_data(data)

    def _stdout_data(self, data: bytes) -> None:
        buffer = self._stdout
        start = len(buffer)
        buffer += data
        end = buffer.find(b"\n", start)
        if end < 0:
            if len(buffer) > MAX_LINE_BYTES:
                buffer.clear()
                self._lose(TransportError(
                    f"MCP server {self.owner.server!r} wrote a line longer than "
                    f"{MAX_LINE_BYTES} bytes"))
            return
        begin = 0
        while end >= 0:
            self._line(bytes(buffer[begin:end]))
            begin = end + 1
            end = buffer.find(b"\n", begin)
        del buffer[:begin]

    def _line(self, line: bytes) -> None:
        if not line.strip():
            return
        try:
            message = json.loads(line)
        except ValueError:
            self.owner.log.warning("MCP server %r wrote a line on stdout that is not JSON; "
                                   "skipped: %.200r", self.owner.server, line)
            return
        if not isinstance(message, dict):
            self.owner.log.warning("MCP server %r wrote JSON on stdout that is not a JSON-RPC "
                                   "message; skipped: %.200r", self.owner.server, line)
            return
        try:
            self.on_message(message)
        except Exception:
            self.owner.log.exception("MCP server %r: handling a message failed", self.owner.server)

    def _stderr_data(self, data: bytes) -> None:
        buffer = self._stderr
        buffer += data
        *lines, rest = buffer.split(b"\n")
        for line in lines:
            self._stderr_line(line)
        buffer[:] = rest
        if len(buffer) > 65536:  # a partial line this long is logged as it stands
            self._stderr_line(bytes(buffer))
            buffer.clear()

    def _stderr_line(self, raw: bytes | bytearray) -> None:
        line = raw.decode(errors="replace").rstrip("\r")
        if line:
            self.stderr_tail.append(line)
            self.owner.log.info("%s", line)

    def pipe_connection_lost(self, fd: int, exc: Exception | None) -> None:
        if fd == 2 and self._stderr:
            self._stderr_line(bytes(self._stderr))
            self._stderr.clear()
        self._open_pipes.discard(fd)
        if not self._open_pipes:
            self._pipes_closed.set()
        if fd == 1 and self._ending is None:
            # No more answers can come; the exit status, if it follows
            # soon, says why.
            self._ending = asyncio.ensure_future(self._end(self._exited, EXIT_AFTER_EOF_S, exc))

    def process_exited(self) -> None:
        self._exited.set()
        if self._resumed is not None and not self._resumed.done():
            self._resumed.set_result(None)
        if self._ending is None:
            # Answers and stderr lines may still be in the pipes.
            self._ending = asyncio.ensure_future(
                self._end(self._pipes_closed, PIPES_AFTER_EXIT_S, None))

    async def _end(self, event: asyncio.Event, bound: float, exc: Exception | None) -> None:
        try:
            async with asyncio.timeout(bound):
                await event.wait()
        except TimeoutError:
            pass
        how = self.owner.describe_end()
        if self.owner.returncode is None:
            how = "it closed its stdout" + (f"; {how}" if how else "")
        self._lose(TransportError(f"MCP server {self.owner.server!r} stopped: {how}"
                                  + (f" ({exc})" if exc is not None else "")))

    async def ended(self) -> None:
        """Waits until the end has been reported, after the exit."""
        if self._ending is not None:
            await asyncio.shield(self._ending)

    def _lose(self, error: BaseException) -> None:
        on_lost, self.on_lost = self.on_lost, None
        if on_lost is not None:
            on_lost(error)

    async def wait_exit(self, bound: float) -> bool:
        try:
            async with asyncio.timeout(bound):
                await self._exited.wait()
        except TimeoutError:
            return False
        return True
