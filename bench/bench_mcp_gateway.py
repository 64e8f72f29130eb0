"""What a passed-through tool call costs through `serve`, beside another
gateway run as a peer (supergateway 4.0.0, `--stateful`, stdio to
Streamable HTTP), measured in one run with the official TypeScript SDK
client (bench/mcp/gateway_client.mjs).

The work: `tools/call` of the reference server "everything"'s `echo`,

- direct: the client starts the server on stdio and calls it;
- serve stdio: the client starts `serve` (the server behind it on stdio)
  and calls the passed-through `everything_echo`;
- serve http: the same over `serve --http`;
- supergateway http: the client calls `echo` through `supergateway
  --stateful` in front of the server.

Sequential rows: the median time of one call (10th and 90th percentile
beside it), the hop being that minus the direct row. In-flight rows: calls
per second with 100 at once over HTTP. Passes run every row in turn, so
that drift of the machine's speed falls on all rows alike; the machine's
core count and load are printed with the rows.

    python3 bench/bench_mcp_gateway.py [--quick] [--json FILE]

Needs the MCP peers (ZARNIC_MCP_PEERS) and node; run it in the build
environment: tools/dev run python3 bench/bench_mcp_gateway.py
"""
import argparse
import contextlib
import json
import os
import pathlib
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
CLIENT = HERE / "mcp" / "gateway_client.mjs"
IN_FLIGHT = 100


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer passes and calls")
    parser.add_argument("--json", metavar="FILE", help="also write the rows as JSON")
    options = parser.parse_args()
    peers = os.environ.get("ZARNIC_MCP_PEERS")
    if not peers:
        sys.exit("bench_mcp_gateway: ZARNIC_MCP_PEERS is not set (run it through tools/dev)")
    modules = pathlib.Path(peers) / "node_modules"
    everything = ["node", str(modules / "@modelcontextprotocol/server-everything/dist/index.js"),
                  "stdio"]
    supergateway = modules / "supergateway" / "dist" / "index.js"
    if not supergateway.exists():
        sys.exit(f"bench_mcp_gateway: supergateway is not installed ({supergateway})")
    passes, calls, bursts = (2, 50, 3) if options.quick else (5, 200, 10)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(ROOT / "build" / "bench"), str(ROOT / "build" / "main"), str(ROOT / "python"),
         os.environ.get("PYTHONPATH", "")]))
    with tempfile.TemporaryDirectory() as folder, contextlib.ExitStack() as stack:
        config = pathlib.Path(folder) / "mcp.json"
        config.write_text(json.dumps({"mcpServers": {"everything": {
            "command": everything[0], "args": everything[1:], "expose": "tools"}}}))
        serve = [sys.executable, "-m", "zarnic_lite_graphql", "serve", "--config", str(config)]
        serve_port, gateway_port = free_port(), free_port()
        stack.enter_context(started([*serve, "--http", str(serve_port)], serve_port, env))
        stack.enter_context(started(
            ["node", str(supergateway), "--stdio", " ".join(everything), "--outputTransport",
             "streamableHttp", "--stateful", "--port", str(gateway_port), "--logLevel", "none"],
            gateway_port, env))
        rows = {
            "direct (stdio)": ("echo", ["stdio", *everything]),
            "serve, stdio": ("everything_echo", ["stdio", *serve]),
            "serve --http": ("everything_echo", ["http", f"http://127.0.0.1:{serve_port}/mcp"]),
            "supergateway --stateful, http": ("echo",
                                              ["http", f"http://127.0.0.1:{gateway_port}/mcp"]),
        }
        clients = {name: stack.enter_context(client(peers, tool, target, env))
                   for name, (tool, target) in rows.items()}
        latency = {name: [] for name in rows}
        throughput = {name: [] for name in rows if "http" in name}
        for _ in range(passes):
            for name, ask in clients.items():
                latency[name] += ask({"mode": "one", "calls": calls})["ms"]
                if name in throughput:
                    for _ in range(bursts):
                        seconds = ask({"mode": "inflight", "calls": IN_FLIGHT})["seconds"]
                        throughput[name].append(IN_FLIGHT / seconds)
    load = os.getloadavg()
    print(f"machine: {os.cpu_count()} cores, load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    medians = {name: statistics.median(ms) for name, ms in latency.items()}
    direct = medians["direct (stdio)"]
    print(f"{'sequential tools/call of echo':<34} {'median ms':>10} {'p10':>8} {'p90':>8} {'hop ms':>8}")
    for name, ms in latency.items():
        print(f"{name:<34} {medians[name]:>10.3f} {quantile(ms, 0.1):>8.3f} "
              f"{quantile(ms, 0.9):>8.3f} {medians[name] - direct:>8.3f}")
    rates = {name: statistics.median(values) for name, values in throughput.items()}
    print(f"{f'{IN_FLIGHT} in flight over HTTP':<34} {'calls/s':>10} {'p10':>8} {'p90':>8}")
    for name, values in throughput.items():
        print(f"{name:<34} {rates[name]:>10.0f} {quantile(values, 0.1):>8.0f} "
              f"{quantile(values, 0.9):>8.0f}")
    ours_hop = medians["serve --http"] - direct
    their_hop = medians["supergateway --stateful, http"] - direct
    print(f"hop over HTTP: ours {ours_hop:.3f} ms, supergateway's {their_hop:.3f} ms "
          f"(goal: ours at most theirs)")
    print(f"throughput: ours/supergateway = "
          f"{rates['serve --http'] / rates['supergateway --stateful, http']:.2f} (goal: at least 0.9)")
    if options.json:
        pathlib.Path(options.json).write_text(json.dumps({
            "cores": os.cpu_count(), "load": load,
            "latency_ms": {name: {"median": medians[name], "samples": ms}
                           for name, ms in latency.items()},
            "in_flight_calls_per_s": {name: {"median": rates[name], "samples": values}
                                      for name, values in throughput.items()}}, indent=1))


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@contextlib.contextmanager
def started(command, port, env):
    """A server process listening on `port` for as long as the block runs."""
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, env=env, start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while True:
            if process.poll() is not None:
                sys.exit(f"bench_mcp_gateway: {command[:3]} exited: "
                         f"{process.stderr.read().decode(errors='replace')[-2000:]}")
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    sys.exit(f"bench_mcp_gateway: {command[:3]} did not listen on {port}")
                time.sleep(0.1)
        yield process
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
            process.wait(10)


@contextlib.contextmanager
def client(peers, tool, target, env):
    """One SDK client; the function it yields runs one workload."""
    process = subprocess.Popen(["node", str(CLIENT), peers, tool, *target], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, env=env, text=True,
                               start_new_session=True)

    def read():
        line = process.stdout.readline()
        if not line:
            sys.exit(f"bench_mcp_gateway: the client for {target[:2]} ended")
        return json.loads(line)

    def ask(workload):
        process.stdin.write(json.dumps(workload) + "\n")
        process.stdin.flush()
        return read()
    try:
        read()  # ready
        yield ask
    finally:
        process.stdin.close()
        try:
            process.wait(20)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
            process.wait(10)


def quantile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


if __name__ == "__main__":
    main()
