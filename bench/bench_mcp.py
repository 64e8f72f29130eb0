"""Tool calls to a real MCP server (server-everything over stdio) through
McpHost, beside the official TypeScript SDK's client doing the same calls,
measured in one run.

Rows, each against its own server process:

- SDK, one at a time: `client.callTool` awaited in a loop (bench/mcp/sdk_client.mjs).
- SDK, in flight: N calls at once with `Promise.all`.
- raw pipe: a blocking Python loop that writes a request line and reads the
  answer line, no asyncio and no engine: the floor the server and the pipes
  set for any client on this machine.
- session: our transport and session alone (`Session.request` in a loop).
- McpHost: `await host.execute(...)`, one echo field per execute, or one
  execute of 100 fields.

Workloads: echo one call at a time; 100 echo calls at once; 100 calls of
`trigger-long-running-operation` (50 ms, one step) at once, and one at a
time for the SDK. Rounds take one sample of every row in turn, so drift of
the machine's speed falls on all alike; the table gives the median per call
with the 10th and 90th percentiles, and the client process's processor time
per call (ours: the whole Python process, all its threads; the SDK's: the
node process of its client), which a loaded machine disturbs far less than
the wall time.

    python3 bench/bench_mcp.py [--quick] [--json FILE]

Needs node and the MCP peers (ZARNIC_MCP_PEERS, installed by tools/dev).
"""
import argparse
import asyncio
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

from zarnic_lite_graphql import McpHost
from zarnic_lite_graphql.mcp.client._session import Session
from zarnic_lite_graphql.mcp.client._stdio import StdioTransport

HERE = pathlib.Path(__file__).resolve().parent
BOUND_S = 300  # for any one sample; far beyond what each takes


def server_entry(peers):
    return str(peers / "node_modules/@modelcontextprotocol/server-everything/dist/index.js")


def sdk_sample(peers, workloads):
    done = subprocess.run(["node", str(HERE / "mcp" / "sdk_client.mjs"), str(peers),
                           server_entry(peers), *workloads],
                          capture_output=True, text=True, timeout=BOUND_S)
    if done.returncode != 0:
        raise SystemExit(f"the SDK client failed:\n{done.stderr}")
    return json.loads(done.stdout.splitlines()[-1])


class RawPipe:
    """The least a client can do: one line out, one line back."""

    def __init__(self, peers):
        self.process = subprocess.Popen(["node", server_entry(peers), "stdio"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        self.ids = 0
        self.request("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                    "clientInfo": {"name": "bench", "version": "1"}})
        self.process.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        self.process.stdin.flush()

    def request(self, method, params):
        self.ids += 1
        self.process.stdin.write(json.dumps({"jsonrpc": "2.0", "id": self.ids, "method": method,
                                             "params": params}).encode() + b"\n")
        self.process.stdin.flush()
        while True:
            message = json.loads(self.process.stdout.readline())
            if message.get("id") == self.ids and "method" not in message:
                return message

    def close(self):
        self.process.stdin.close()
        self.process.kill()
        self.process.wait(BOUND_S)


def echo_fields(count):
    return "{ " + " ".join(f'e{i}: everything_echo(message: "hi")' for i in range(count)) + " }"


LONG_100 = "{ " + " ".join(
    f"l{i}: everything_trigger_long_running_operation(duration: 0.05, steps: 1)"
    for i in range(100)) + " }"


async def main(options):
    peers = pathlib.Path(os.environ.get("ZARNIC_MCP_PEERS", ""))
    if not (peers / "node_modules").is_dir():
        raise SystemExit("bench_mcp: no MCP peers (set ZARNIC_MCP_PEERS; tools/dev installs them)")
    rounds = 3 if options.quick else 7
    one_n = 100 if options.quick else 400
    batches = 3 if options.quick else 10  # executes of 100 echo fields per sample
    long_one_n = 10 if options.quick else 100
    samples = {}  # row -> seconds per call, one item per round
    cpu = {}  # row -> the client's processor seconds per call, one item per round

    def add(row, seconds_per_call, cpu_per_call=None):
        samples.setdefault(row, []).append(seconds_per_call)
        if cpu_per_call is not None:
            cpu.setdefault(row, []).append(cpu_per_call)

    class timed:
        """Wall and processor time of a block, per call."""

        def __init__(self, row, calls):
            self.row, self.calls = row, calls

        def __enter__(self):
            self.wall, self.cpu = time.perf_counter(), time.process_time()

        def __exit__(self, *exc):
            add(self.row, (time.perf_counter() - self.wall) / self.calls,
                (time.process_time() - self.cpu) / self.calls)

    config = {"mcpServers": {"everything": {"command": "node",
                                            "args": [server_entry(peers), "stdio"]}}}
    raw = RawPipe(peers)
    session = Session(StdioTransport("everything", "node", [server_entry(peers), "stdio"]),
                      client_name="bench", client_version="1")
    await session.start(60)
    echo = {"name": "echo", "arguments": {"message": "hi"}}
    one = '{ everything_echo(message: "hi") }'
    hundred = echo_fields(100)
    try:
        async with McpHost(config) as host:
            for _ in range(200):  # warm-up, as the SDK client does
                raw.request("tools/call", echo)
                await session.request("tools/call", echo)
                await host.execute(one)
            for round_ in range(rounds):
                print(f"round {round_ + 1} of {rounds}", file=sys.stderr)
                with timed("echo, one at a time: raw pipe", one_n):
                    for _ in range(one_n):
                        raw.request("tools/call", echo)
                with timed("echo, one at a time: session", one_n):
                    for _ in range(one_n):
                        await session.request("tools/call", echo)
                with timed("echo, one at a time: McpHost", one_n):
                    for _ in range(one_n):
                        await host.execute(one)
                with timed("echo, 100 at once: McpHost", 100 * batches):
                    for _ in range(batches):
                        await host.execute(hundred)
                with timed("50 ms tool, 100 at once: McpHost", 100):
                    document = json.loads(await host.execute(LONG_100))
                assert not document["errors"] and all(
                    isinstance(value, str) for value in document["data"].values()), document
                sdk = sdk_sample(peers, [f"one:{one_n}", f"inflight:100x{batches}",
                                         "longinflight:100", f"longone:{long_one_n}"])
                for row, workload, calls in (
                        ("echo, one at a time: SDK", f"one:{one_n}", one_n),
                        ("echo, 100 at once: SDK", f"inflight:100x{batches}", 100 * batches),
                        ("50 ms tool, 100 at once: SDK", "longinflight:100", 100),
                        ("50 ms tool, one at a time: SDK", f"longone:{long_one_n}", long_one_n)):
                    wall, used = sdk[workload]
                    add(row, wall / calls, used / calls)
    finally:
        raw.close()
        await session.close()
    report(samples, cpu, options)


def report(samples, cpu, options):
    medians = {row: statistics.median(values) for row, values in samples.items()}
    print(f"{'row':44} {'median us/call':>15} {'p10':>9} {'p90':>9} {'cpu us/call':>12}")
    for row, values in samples.items():
        ordered = sorted(values)
        low = ordered[int(0.1 * (len(ordered) - 1))]
        high = ordered[round(0.9 * (len(ordered) - 1))]
        used = f"{statistics.median(cpu[row]) * 1e6:12.1f}" if row in cpu else ""
        print(f"{row:44} {medians[row] * 1e6:15.1f} {low * 1e6:9.1f} {high * 1e6:9.1f} {used}")
    goals = [
        ("one field per execute / SDK one call at a time (goal <= 1.25)",
         medians["echo, one at a time: McpHost"] / medians["echo, one at a time: SDK"]),
        ("100 echo fields: our throughput / SDK in flight (goal >= 0.8)",
         medians["echo, 100 at once: SDK"] / medians["echo, 100 at once: McpHost"]),
        ("100 waiting fields / SDK in flight (goal <= 1.1)",
         medians["50 ms tool, 100 at once: McpHost"] / medians["50 ms tool, 100 at once: SDK"]),
        ("SDK one at a time / our 100 waiting fields (goal >= 20)",
         medians["50 ms tool, one at a time: SDK"] / medians["50 ms tool, 100 at once: McpHost"]),
        ("server floor: raw pipe / SDK one at a time",
         medians["echo, one at a time: raw pipe"] / medians["echo, one at a time: SDK"]),
        ("session alone / SDK one at a time",
         medians["echo, one at a time: session"] / medians["echo, one at a time: SDK"]),
    ]
    for label, ratio in goals:
        print(f"{label:66} {ratio:6.2f}")
    if options.json:
        pathlib.Path(options.json).write_text(json.dumps(
            {"samples": samples, "cpu": cpu, "ratios": dict(goals)}, indent=1))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="short samples")
    parser.add_argument("--json", metavar="FILE", help="also write the samples as JSON")
    asyncio.run(main(parser.parse_args()))
