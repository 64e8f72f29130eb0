"""Tool calls to an MCP server over Streamable HTTP: this package against the
official TypeScript SDK's client, on the same server in one run.

The server is the reference server-everything in its Streamable HTTP mode on
127.0.0.1; every call is its `echo` tool. Rows:

- one at a time: calls one after another; the time per call.
  - SDK: `client.callTool` awaited in a loop (bench/mcp/sdk_http_client.mjs).
  - host: `McpHost.execute` of a query with one field, one after another.
  - session: the client session alone over the HTTP transport, no engine:
    `Session.request("tools/call")` awaited in a loop.
- 100 in flight: 100 calls at once; the time per call (the batch's time over
  100) and the calls per second.
  - SDK: `Promise.all` of 100 `callTool`.
  - host: one execute of a query with 100 echo fields (aliases).
  - session: `asyncio.gather` of 100 `Session.request`.
  - session, 1 pool: the same with all connections in one httpx pool rather
    than spread over the transport's lanes (what limited us before the lanes).

Samples of the rows alternate, one of each per round, so that drift of the
machine's speed falls on all alike. "x" is the row's time over the SDK's.
"client cpu" is the processor time per call of the calling process (ours,
or the SDK's node process), "server cpu" the server's: where the time goes
when the machine is shared and wall times drift.

    python3 bench/bench_mcp_http.py [--quick] [--json FILE]
"""
import argparse
import asyncio
import contextlib
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import AsyncIterator, Awaitable, Callable, Iterator
from typing import Any

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path[:0] = [str(ROOT / "python")]

from zarnic_lite_graphql.mcp.client import _http  # noqa: E402
from zarnic_lite_graphql.mcp.client._http import HttpTransport  # noqa: E402
from zarnic_lite_graphql.mcp.client._config import http_server_config  # noqa: E402
from zarnic_lite_graphql.mcp.client._session import Session  # noqa: E402

try:
    from zarnic_lite_graphql import McpHost  # type: ignore[attr-defined]
except ImportError:  # the host is not part of this build
    McpHost = None

SERVER_SCRIPT = ROOT / "tests" / "mcp" / "support" / "servers" / "everything_http.mjs"
SDK_SCRIPT = HERE / "mcp" / "sdk_http_client.mjs"
IN_FLIGHT = 100


def peers_folder() -> pathlib.Path:
    folder = os.environ.get("ZARNIC_MCP_PEERS")
    if not folder or not (pathlib.Path(folder) / "node_modules").is_dir():
        sys.exit("bench_mcp_http: the MCP peers are not installed (ZARNIC_MCP_PEERS); "
                 "run it through tools/dev")
    return pathlib.Path(folder)


def cpu_seconds(pid: int) -> float:
    """The processor time a process has used so far (user and system)."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@contextlib.contextmanager
def http_server(peers: pathlib.Path) -> Iterator[tuple[str, int]]:
    """server-everything over HTTP on 127.0.0.1 and a free port; its URL and
    process id."""
    with tempfile.TemporaryDirectory() as folder:
        port_file = pathlib.Path(folder) / "port"
        process = subprocess.Popen(
            ["node", str(SERVER_SCRIPT), str(peers)],
            env=dict(os.environ, PORT="0", PORT_FILE=str(port_file)),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 20
            while not port_file.exists():
                if process.poll() is not None or time.monotonic() > deadline:
                    sys.exit("bench_mcp_http: the HTTP server did not start")
                time.sleep(0.05)
            yield f"http://127.0.0.1:{port_file.read_text()}/mcp", process.pid
        finally:
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


class SdkClient:
    """The SDK's client in a node process of its own, run workload by workload."""

    def __init__(self, peers: pathlib.Path, url: str) -> None:
        self._process = subprocess.Popen(
            ["node", str(SDK_SCRIPT), str(peers), url], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True)
        self.pid = self._process.pid
        self._answer()

    def _answer(self) -> dict[str, Any]:
        assert self._process.stdout is not None
        line = self._process.stdout.readline()
        if not line:
            sys.exit("bench_mcp_http: the SDK client ended early")
        answer: dict[str, Any] = json.loads(line)
        return answer

    def run(self, mode: str, calls: int) -> float:
        assert self._process.stdin is not None
        self._process.stdin.write(json.dumps({"mode": mode, "calls": calls}) + "\n")
        self._process.stdin.flush()
        return float(self._answer()["seconds"])

    def close(self) -> None:
        assert self._process.stdin is not None
        self._process.stdin.close()
        try:
            self._process.wait(10)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()


@contextlib.asynccontextmanager
async def our_session(url: str, lanes: int | None = None) -> AsyncIterator[Session]:
    default = _http.POOL_LANES
    _http.POOL_LANES = lanes or default
    try:
        session = Session(HttpTransport(http_server_config("everything", {"url": url})),
                          client_name="bench", client_version="1")
        await session.start(timeout=20)
    finally:
        _http.POOL_LANES = default
    try:
        yield session
    finally:
        await session.close()


def echo_arguments(i: int) -> dict[str, Any]:
    return {"name": "echo", "arguments": {"message": f"m{i}"}}


async def measure(url: str, server_pid: int, peers: pathlib.Path, rounds: int,
                  calls_one: int) -> list[dict[str, Any]]:
    sdk = SdkClient(peers, url)
    times: dict[tuple[str, str], list[float]] = {}
    cpu: dict[tuple[str, str], list[float]] = {}   # client and server cpu per call, summed

    def keep(workload: str, row: str, seconds: float, calls: int, client_cpu: float,
             server_cpu: float) -> None:
        times.setdefault((workload, row), []).append(seconds / calls)
        total = cpu.setdefault((workload, row), [0.0, 0.0, 0])
        total[0] += client_cpu / calls
        total[1] += server_cpu / calls
        total[2] += 1

    async def ours(workload: str, row: str, run: Callable[[], Awaitable[None]],
                   calls: int) -> None:
        server, client, start = cpu_seconds(server_pid), time.process_time(), time.perf_counter()
        await run()
        seconds = time.perf_counter() - start
        keep(workload, row, seconds, calls, time.process_time() - client,
             cpu_seconds(server_pid) - server)

    def theirs(workload: str, mode: str, calls: int) -> None:
        server, client = cpu_seconds(server_pid), cpu_seconds(sdk.pid)
        seconds = sdk.run(mode, calls)
        keep(workload, "SDK", seconds, calls, cpu_seconds(sdk.pid) - client,
             cpu_seconds(server_pid) - server)

    async with contextlib.AsyncExitStack() as stack:
        session = await stack.enter_async_context(our_session(url))
        one_pool = await stack.enter_async_context(our_session(url, lanes=1))
        host = None
        if McpHost is not None:
            host = McpHost({"mcpServers": {"everything": {"url": url}}})
            await stack.enter_async_context(host)
        one_query = '{ everything_echo(message: "m") }'
        many_query = "{ " + " ".join(f'e{i}: everything_echo(message: "m{i}")'
                                     for i in range(IN_FLIGHT)) + " }"

        async def session_one() -> None:
            for i in range(calls_one):
                await session.request("tools/call", echo_arguments(i))

        async def session_many() -> None:
            await asyncio.gather(*(session.request("tools/call", echo_arguments(i))
                                   for i in range(IN_FLIGHT)))

        async def one_pool_many() -> None:
            await asyncio.gather(*(one_pool.request("tools/call", echo_arguments(i))
                                   for i in range(IN_FLIGHT)))

        async def host_one() -> None:
            assert host is not None
            for _ in range(calls_one):
                await host.execute(one_query)

        async def host_many() -> None:
            assert host is not None
            document = json.loads(await host.execute(many_query))
            assert not document.get("errors"), document

        # Warm up every path (connections, caches) before sampling.
        sdk.run("one", 20)
        sdk.run("inflight", IN_FLIGHT)
        await session_one()
        await session_many()
        await one_pool_many()
        if host is not None:
            await host_one()
            await host_many()
        for _ in range(rounds):
            theirs("one at a time", "one", calls_one)
            await ours("one at a time", "session", session_one, calls_one)
            if host is not None:
                await ours("one at a time", "host", host_one, calls_one)
            theirs("100 in flight", "inflight", IN_FLIGHT)
            await ours("100 in flight", "session", session_many, IN_FLIGHT)
            await ours("100 in flight", "session, 1 pool", one_pool_many, IN_FLIGHT)
            if host is not None:
                await ours("100 in flight", "host", host_many, IN_FLIGHT)
    sdk.close()
    rows = []
    for (workload, row), per_call in times.items():
        per_call.sort()
        sdk_median = statistics.median(times[(workload, "SDK")])
        median = statistics.median(per_call)
        rows.append({"workload": workload, "row": row, "median_us": median * 1e6,
                     "p10_us": per_call[len(per_call) // 10] * 1e6,
                     "p90_us": per_call[len(per_call) * 9 // 10] * 1e6,
                     "calls_per_s": 1 / median, "x": median / sdk_median,
                     "client_cpu_us": cpu[(workload, row)][0] / cpu[(workload, row)][2] * 1e6,
                     "server_cpu_us": cpu[(workload, row)][1] / cpu[(workload, row)][2] * 1e6})
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="short samples")
    parser.add_argument("--json", help="also write the rows to this file")
    args = parser.parse_args()
    peers = peers_folder()
    rounds, calls_one = (3, 50) if args.quick else (15, 200)
    with http_server(peers) as (url, server_pid):
        rows = asyncio.run(measure(url, server_pid, peers, rounds, calls_one))
    print(f"{'workload':<16} {'row':<16} {'median us':>10} {'p10':>8} {'p90':>8} "
          f"{'calls/s':>9} {'x SDK':>6} {'client cpu':>11} {'server cpu':>11}")
    for r in rows:
        print(f"{r['workload']:<16} {r['row']:<16} {r['median_us']:>10.0f} {r['p10_us']:>8.0f} "
              f"{r['p90_us']:>8.0f} {r['calls_per_s']:>9.0f} {r['x']:>6.2f} "
              f"{r['client_cpu_us']:>11.0f} {r['server_cpu_us']:>11.0f}")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(rows, indent=1))


if __name__ == "__main__":
    main()
