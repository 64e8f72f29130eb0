"""The reference server-everything over Streamable HTTP, for tests: bound to
127.0.0.1 on a free port, stopped and started again on that port at will."""
import os
import pathlib
import subprocess
import time

import pytest

SERVER_SCRIPT = pathlib.Path(__file__).parent / "servers" / "everything_http.mjs"
START_BOUND_S = 20.0
STOP_BOUND_S = 10.0


class EverythingOverHttp:
    """server-everything in its Streamable HTTP mode, in a child process."""

    def __init__(self, peers: pathlib.Path, folder: pathlib.Path) -> None:
        self._peers = peers
        self._port_file = folder / "http-server-port"
        self._process: subprocess.Popen[bytes] | None = None
        self.port = 0

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}/mcp"

    def start(self) -> None:
        """Starts it on its port (a free one the first time) and waits,
        within a bound, until it listens."""
        self._port_file.unlink(missing_ok=True)
        self._process = subprocess.Popen(
            ["node", str(SERVER_SCRIPT), str(self._peers)],
            env=dict(os.environ, PORT=str(self.port), PORT_FILE=str(self._port_file)),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + START_BOUND_S
        while not self._port_file.exists():
            if self._process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                pytest.fail("server-everything did not start listening over HTTP")
            time.sleep(0.02)
        self.port = int(self._port_file.read_text())

    def stop(self) -> None:
        process, self._process = self._process, None
        if process is None:
            return
        process.terminate()
        try:
            process.wait(STOP_BOUND_S)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(STOP_BOUND_S)
