"""The stdio transport: an MCP server as a child process, one JSON-RPC
message per line on its stdin and stdout, its stderr logged line by line.

The child runs in a process group of its own, so that a terminal's Ctrl-C
reaches the host alone and the host ends its servers in order, and so that
the group signals at the end also reach what a wrapper (`npx`, `sh -c`,
`uvx`) started below it. Every ending (close, the exit handler) signals the
whole group, SIGTERM and then SIGKILL, and waits for the group to empty, not
only for the direct child.

The child is started with `subprocess.Popen` and recorded in the same step,
with no await between: a cancellation that arrives while the pipes are
being connected finds it recorded and ends its group. Its pipes are then
handed to the loop, and its exit is watched with a pidfd (or, where the
system has none, a thread that waits for it).
"""
from __future__ import annotations

import asyncio
import atexit
import collections
import json
import logging
import os
import signal
import subprocess
import threading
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
CONNECT_WAIT_S = 1.0     # closing while the pipes are being connected: for that to end
GROUP_POLL_S = 0.02      # while waiting for what the server started to end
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
    # The direct child may die at once (a wrapper) while what it started
    # ignores SIGTERM: wait for each group to empty, then SIGKILL what is left.
    deadline = time.monotonic() + TERM_WAIT_S
    for pid, _name in mine:
        _reaped_by(pid, deadline)
        while _group_alive(pid) and time.monotonic() < deadline:
            time.sleep(GROUP_POLL_S)
    for pid, _name in mine:
        if _group_alive(pid):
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

    answers_every_request = False

    def __init__(self, server: str, command: str, args: Sequence[str] = (),
                 env: Mapping[str, str] | None = None, cwd: str | None = None) -> None:
        self.server = server
        self._argv = [command, *args]
        self._env = server_environment(env or {})
        self._cwd = cwd
        self.log = logger.getChild(server)
        self._child: subprocess.Popen[bytes] | None = None
        self._protocol: _ServerProcess | None = None
        self._closer: asyncio.Task[None] | None = None
        self._opened = False
        self._close_requested = False

    @property
    def pid(self) -> int | None:
        return None if self._child is None else self._child.pid

    @property
    def returncode(self) -> int | None:
        return None if self._protocol is None else self._protocol.returncode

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
            child = subprocess.Popen(
                self._argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, bufsize=0, env=self._env, cwd=self._cwd,
                process_group=0)
        except OSError as error:
            if self._cwd is not None and not os.path.isdir(self._cwd):
                raise TransportError(f"MCP server {self.server!r}: its \"cwd\" {self._cwd!r} is "
                                     "not a directory") from error
            raise TransportError(f"MCP server {self.server!r}: cannot run {self._argv[0]!r}: "
                                 f"{error.strerror or error}") from error
        # Recorded before anything can be cancelled: from here on the close
        # and the exit handler know the process and its group.
        _running[child.pid] = (self.server, os.getpid())
        self._child = child
        self._protocol = protocol
        protocol.watch_exit(loop, child)
        try:
            await protocol.connect(loop, child)
        except BaseException:
            await self.close()
            raise
        if self._close_requested:
            await self.close()
            raise TransportError(f"MCP server {self.server!r}: closed while starting")
        self.log.debug("MCP server %r started as process %d", self.server, child.pid)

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
        """Closes stdin, waits for the exit, then SIGTERM, then SIGKILL to the
        server's process group, and reaps the child: at most
        CONNECT_WAIT_S + STDIN_CLOSE_WAIT_S + TERM_WAIT_S + KILL_WAIT_S. Each
        wait lasts until the child has exited and its group is empty, so
        what a wrapper started is ended as well. The shutdown runs to its end
        even when the caller is cancelled; if the loop cancels it as well,
        the group is killed and the child reaped on the spot."""
        self._close_requested = True
        if self._child is None:
            return
        if self._closer is None:
            self._closer = asyncio.ensure_future(self._shut_down())
        await asyncio.shield(self._closer)

    async def _shut_down(self) -> None:
        child = self._child
        protocol = self._protocol
        assert child is not None and protocol is not None
        pid = child.pid
        try:
            await protocol.wait_connected(CONNECT_WAIT_S)
            protocol.close_stdin()
            if not await self._ended(protocol, STDIN_CLOSE_WAIT_S):
                if protocol.returncode is None:
                    self.log.debug("MCP server %r did not exit when its stdin closed; SIGTERM",
                                   self.server)
                else:
                    self.log.debug("MCP server %r exited, but what it started did not; SIGTERM",
                                   self.server)
                _signal_group(pid, signal.SIGTERM)
                if not await self._ended(protocol, TERM_WAIT_S):
                    self.log.warning("MCP server %r did not exit on SIGTERM; SIGKILL", self.server)
                    _signal_group(pid, signal.SIGKILL)
                    if not await protocol.wait_exit(KILL_WAIT_S):
                        self.log.error("MCP server %r (process %d) did not die on SIGKILL",
                                       self.server, pid)
            # Whatever is still in the group (a process that left our wait
            # for the group's end behind).
            if _group_alive(pid):
                _signal_group(pid, signal.SIGKILL)
            await protocol.ended()
        except BaseException:
            _signal_group(pid, signal.SIGKILL)
            if protocol.returncode is None:
                protocol.reaped(_reap_now(pid))
            raise
        finally:
            _running.pop(pid, None)
            protocol.close_pipes()

    @staticmethod
    async def _ended(protocol: _ServerProcess, bound: float) -> bool:
        """Waits up to `bound` for the child to exit and its group to empty."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + bound
        if not await protocol.wait_exit(bound):
            return False
        while _group_alive(protocol.pid):
            if loop.time() >= deadline:
                return False
            await asyncio.sleep(GROUP_POLL_S)
        return True


def _signal_group(pid: int, signum: int) -> None:
    try:
        os.killpg(pid, signum)
    except (ProcessLookupError, PermissionError):
        pass  # the group has ended


def _group_alive(pgid: int) -> bool:
    """Whether any process is left in the group (one we may not signal
    counts as gone: nothing we could do would end it)."""
    try:
        os.killpg(pgid, 0)
    except (ProcessLookupError, PermissionError):
        return False
    return True


def _reap_now(pid: int) -> int | None:
    """Last resort when the loop cannot wait any more: a child just sent
    SIGKILL is reaped here, with a bound. Returns its exit code if known."""
    _reaped_by(pid, time.monotonic() + KILL_WAIT_S)
    return _exit_codes.pop(pid, None)


# Exit codes of children reaped outside their exit watch (the exit handler,
# a shutdown the loop cancelled), for the watch that finds them gone.
_exit_codes: dict[int, int] = {}


def _reaped_by(pid: int, deadline: float) -> bool:
    """Waits until `deadline` for the child to end, and reaps it."""
    while True:
        try:
            done, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return True  # reaped already
        if done:
            _exit_codes[pid] = os.waitstatus_to_exitcode(status)
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)


def _wait_for_exit(pid: int) -> int:
    """Reaps the child (blocking) and returns its exit code."""
    try:
        _, status = os.waitpid(pid, 0)
    except ChildProcessError:
        return _exit_codes.pop(pid, 255)  # reaped elsewhere
    return os.waitstatus_to_exitcode(status)


class _ExitWatch:
    """Reaps one child when it exits and reports its exit code on the loop:
    through a pidfd where the system has them, else from a thread that waits."""

    def __init__(self, loop: asyncio.AbstractEventLoop, pid: int,
                 on_exit: Callable[[int], None]) -> None:
        self._loop = loop
        self._pid = pid
        self._on_exit = on_exit
        self._pidfd: int | None = None
        try:
            self._pidfd = os.pidfd_open(pid)
        except (AttributeError, OSError):
            threading.Thread(target=self._wait, name=f"zarnic-mcp-reaper-{pid}",
                             daemon=True).start()
        else:
            loop.add_reader(self._pidfd, self._ready)

    def _ready(self) -> None:
        self.close()
        self._on_exit(_wait_for_exit(self._pid))

    def _wait(self) -> None:
        code = _wait_for_exit(self._pid)
        try:
            self._loop.call_soon_threadsafe(self._on_exit, code)
        except RuntimeError:
            pass  # the loop has closed

    def close(self) -> None:
        if self._pidfd is not None:
            if not self._loop.is_closed():
                self._loop.remove_reader(self._pidfd)
            os.close(self._pidfd)
            self._pidfd = None


class _Pipe(asyncio.Protocol):
    """One of the child's pipes, as the loop reports it, passed on to the
    process's protocol under the pipe's file descriptor number."""

    def __init__(self, owner: _ServerProcess, fd: int) -> None:
        self.owner = owner
        self.fd = fd

    def data_received(self, data: bytes) -> None:
        self.owner.pipe_data_received(self.fd, data)

    def eof_received(self) -> bool:
        return False

    def pause_writing(self) -> None:
        self.owner.pause_writing()

    def resume_writing(self) -> None:
        self.owner.resume_writing()

    def connection_lost(self, exc: Exception | None) -> None:
        self.owner.pipe_connection_lost(self.fd, exc)


class _ServerProcess:
    """The pipes and the exit of one server process: splits stdout into
    messages and stderr into log lines, and reports the end once."""

    def __init__(self, owner: StdioTransport, on_message: Callable[[Message], None],
                 on_lost: Callable[[BaseException | None], None]) -> None:
        self.owner = owner
        self.on_message = on_message
        self.on_lost: Callable[[BaseException | None], None] | None = on_lost
        self.pid = 0
        self.returncode: int | None = None
        self.stdin: asyncio.WriteTransport | None = None
        self._child: subprocess.Popen[bytes] | None = None
        self._watch: _ExitWatch | None = None
        self._pipes: list[asyncio.BaseTransport] = []
        self._handed: list[object] = []  # the child's pipe files the loop now owns
        self._connected = asyncio.Event()
        self.paused = False
        self._resumed: asyncio.Future[None] | None = None
        self._stdout = bytearray()
        self._stderr = bytearray()
        self.stderr_tail: collections.deque[str] = collections.deque(maxlen=STDERR_TAIL_LINES)
        self._open_pipes = {1, 2}
        self._pipes_closed = asyncio.Event()
        self._exited = asyncio.Event()
        self._ending: asyncio.Task[None] | None = None

    def watch_exit(self, loop: asyncio.AbstractEventLoop, child: subprocess.Popen[bytes]) -> None:
        self._child = child
        self.pid = child.pid
        self._watch = _ExitWatch(loop, child.pid, self.process_exited)

    async def connect(self, loop: asyncio.AbstractEventLoop,
                      child: subprocess.Popen[bytes]) -> None:
        """Hands the child's pipes to the loop."""
        assert child.stdin is not None and child.stdout is not None and child.stderr is not None
        try:
            stdin, _ = await loop.connect_write_pipe(lambda: _Pipe(self, 0), child.stdin)
            self._pipes.append(stdin)
            self._handed.append(child.stdin)
            assert isinstance(stdin, asyncio.WriteTransport)
            self.stdin = stdin
            stdout, _ = await loop.connect_read_pipe(lambda: _Pipe(self, 1), child.stdout)
            self._pipes.append(stdout)
            self._handed.append(child.stdout)
            if isinstance(getattr(stdout, "max_size", None), int):
                setattr(stdout, "max_size", STDOUT_READ_BYTES)
            stderr, _ = await loop.connect_read_pipe(lambda: _Pipe(self, 2), child.stderr)
            self._pipes.append(stderr)
            self._handed.append(child.stderr)
        finally:
            self._connected.set()

    async def wait_connected(self, bound: float) -> None:
        try:
            async with asyncio.timeout(bound):
                await self._connected.wait()
        except TimeoutError:
            pass

    def close_stdin(self) -> None:
        if self.stdin is not None:
            self.stdin.close()
        elif self._child is not None and self._child.stdin is not None:
            self._child.stdin.close()  # never handed to the loop

    def close_pipes(self) -> None:
        """Releases the pipes and the exit watch, once the child is reaped
        (or cannot be)."""
        for pipe in self._pipes:
            try:
                pipe.close()
            except RuntimeError:
                pass  # the loop has closed (a shutdown cut short at exit)
        child = self._child
        if child is not None:
            for raw in (child.stdin, child.stdout, child.stderr):
                if raw is not None and not any(raw is handed for handed in self._handed):
                    raw.close()
        if self._watch is not None:
            self._watch.close()

    def reaped(self, code: int | None) -> None:
        """The child was reaped outside its exit watch."""
        if self._watch is not None:
            self._watch.close()
        if self.returncode is None:
            self.returncode = 255 if code is None else code
            if self._child is not None:
                self._child.returncode = self.returncode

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

    def process_exited(self, code: int) -> None:
        if self.returncode is None:
            self.returncode = code
            if self._child is not None:
                self._child.returncode = code  # Popen must not think it still runs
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
