"""Tool calls to a server that signs its users in: once signed in, what a
call costs against the same server with a static Authorization header, in
one run; and a refresh under 100 calls in flight.

The server is bench/mcp/guarded_server.py (our test authorization server and
a protected MCP endpoint, in a process of its own), which accepts a static
token and the tokens it issues. Rows, each `McpHost.execute` of a query with
one field, one after another:

- static header: the entry sends `Authorization: Bearer ...` itself.
- signed in: the entry signs in (`"oauth": {}`), done before timing.

Samples alternate, one of each per round; "x" is the row's median over the
static header's. Then the signed-in host runs 100 calls in one execute while
the server revokes its token: every call must come back, after one refresh.

    python3 bench/bench_mcp_oauth.py [--quick] [--json FILE]
"""
import argparse
import asyncio
import contextlib
import json
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from typing import Any

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path[:0] = [str(ROOT / "python")]

import httpx  # noqa: E402

from zarnic_lite_graphql.mcp.client import McpHost  # noqa: E402
from zarnic_lite_graphql.mcp.client.oauth import MemoryTokenStore  # noqa: E402

STATIC_TOKEN = "bench-static-token"
IN_FLIGHT = 100


@contextlib.contextmanager
def guarded_server() -> Iterator[str]:
    with tempfile.TemporaryDirectory() as folder:
        port_file = pathlib.Path(folder) / "port"
        process = subprocess.Popen(
            [sys.executable, str(HERE / "mcp" / "guarded_server.py"), str(port_file),
             STATIC_TOKEN], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 20
            while not port_file.exists() or not port_file.read_text():
                if process.poll() is not None or time.monotonic() > deadline:
                    sys.exit("bench_mcp_oauth: the guarded server did not start")
                time.sleep(0.05)
            yield f"http://127.0.0.1:{port_file.read_text()}"
        finally:
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


async def fetch_redirect(url: str) -> str:
    async with httpx.AsyncClient(follow_redirects=False, trust_env=False) as client:
        return (await client.get(url)).headers["location"]


async def measure(origin: str, rounds: int, calls: int) -> tuple[dict[str, list[float]], int]:
    url = origin + "/mcp"
    static = McpHost({"mcpServers": {"g": {"url": url, "oauth": False, "headers": {
        "Authorization": f"Bearer {STATIC_TOKEN}"}}}})
    signed = McpHost({"mcpServers": {"g": {"url": url, "oauth": {}}}},
                     authorize=fetch_redirect, token_store=MemoryTokenStore())
    query = "{ g_whoami }"
    times: dict[str, list[float]] = {"static header": [], "signed in": []}
    async with static, signed:
        for host in (static, signed):           # warm up
            for _ in range(20):
                await host.execute(query)
        for _ in range(rounds):
            for row, host in (("static header", static), ("signed in", signed)):
                start = time.perf_counter()
                for _ in range(calls):
                    await host.execute(query)
                times[row].append((time.perf_counter() - start) / calls)
        many = "{ " + " ".join(f"c{i}: g_whoami" for i in range(IN_FLIGHT)) + " }"
        async with httpx.AsyncClient() as client:
            batch = asyncio.ensure_future(signed.execute(many))
            await client.post(origin + "/revoke")
            document = json.loads(await batch)
        failed = sum(1 for value in document["data"].values()
                     if not isinstance(value, str)) + len(document.get("errors") or [])
    return times, failed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json", metavar="FILE")
    args = parser.parse_args()
    rounds, calls = (5, 50) if args.quick else (15, 200)
    with guarded_server() as origin:
        times, failed = asyncio.run(measure(origin, rounds, calls))
    base = statistics.median(times["static header"])
    rows: list[dict[str, Any]] = []
    print(f"{'MCP over HTTP, one call at a time':44} {'per call':>10} {'x':>6}")
    for row, samples in times.items():
        median = statistics.median(samples)
        rows.append({"row": row, "seconds_per_call": median, "x": median / base})
        print(f"  {row:42} {median * 1e6:8.0f} us {median / base:6.2f}")
    print(f"  refresh under {IN_FLIGHT} calls in flight: {failed} failed")
    rows.append({"row": f"refresh under {IN_FLIGHT} in flight", "failed": failed})
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(rows, indent=1))


if __name__ == "__main__":
    main()
