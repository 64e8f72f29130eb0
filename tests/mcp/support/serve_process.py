"""Our serve command as a child process, for the end-to-end tests: its
command line, and a small line client whose every read is bounded."""
import json
import os
import queue
import subprocess
import sys
import threading

WAIT = 30  # seconds; only reached when something hangs

SERVE = [sys.executable, "-m", "zarnic_lite_graphql", "serve"]


def child_env():
    """The environment for a child that imports this checkout's package."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


# Besides PYTHONPATH, what a child interpreter needs from ours to load this
# build of the module: a sanitizer build needs its runtime preloaded.
_PASSED_ON = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH",
              "UBSAN_SYMBOLIZER_PATH", "TSAN_SYMBOLIZER_PATH")


def served_env():
    """The variables to name in a config (or a client's -e options) that
    starts this checkout's serve command: MCP clients pass a server only
    the environment they are given."""
    env = child_env()
    return {name: env[name] for name in ("PYTHONPATH", *_PASSED_ON) if name in env}


def serve_command(config):
    return [*SERVE, "--config", str(config)]


class Served:
    """`serve` running with pipes: send messages, read its answers."""

    def __init__(self, config, log_path, *flags):
        self._log = open(log_path, "w+b")
        self.process = subprocess.Popen([*serve_command(config), *flags], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self._log,
                                        env=child_env())
        self._lines = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            self._lines.put(json.loads(line))
        self._lines.put(None)

    def send(self, message):
        self.process.stdin.write(json.dumps({"jsonrpc": "2.0", **message}).encode() + b"\n")
        self.process.stdin.flush()

    def next(self, timeout=WAIT):
        try:
            message = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no message within {timeout} s; log:\n{self.log()}") from None
        assert message is not None, f"the server closed its output; log:\n{self.log()}"
        return message

    def request(self, message_id, method, params=None):
        """Sends a request and returns its answer (other messages before it
        are kept in `skipped`)."""
        self.send({"id": message_id, "method": method, **({"params": params} if params else {})})
        return self.answer(message_id)

    def answer(self, message_id):
        while True:
            message = self.next()
            if message.get("id") == message_id:
                return message
            raise AssertionError(f"expected the answer to {message_id!r}, got {message}")

    def initialize(self):
        answer = self.request(0, "initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                                "clientInfo": {"name": "line", "version": "1"}})
        self.send({"method": "notifications/initialized"})
        return answer["result"]

    def close_stdin_and_wait(self, timeout=WAIT):
        self.process.stdin.close()
        return self.process.wait(timeout)

    def log(self):
        self._log.seek(0)
        return self._log.read().decode(errors="replace")[-4000:]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(WAIT)
        # The reader ends at the output's end, once the process and the
        # servers it started have closed it.
        self._reader.join(WAIT)
        self.process.stdin.close()
        if not self._reader.is_alive():
            self.process.stdout.close()
        self._log.close()
