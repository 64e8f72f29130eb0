"""What serving the engine as an MCP server saves an agent, measured in one
run with the official TypeScript SDK client (bench/mcp/agent.mjs).

The work: 20 calls of a tool of the reference server "everything" that
waits 50 ms (trigger-long-running-operation, one step).

- (a) serial: the client calls the 20 directly on the server, one at a
  time, as an agent does with one model round trip per call;
- (b) graphql: the client makes one `graphql` call through our server
  (`python -m zarnic_lite_graphql serve`) whose query holds 20 aliased
  fields of that tool;
- anchor: the client calls the 20 directly, all at once (Promise.all);
- overhead: one trivial call, echo, directly and as a one-field graphql
  query through our server.

Each row is the median time of one round of its work (10th and 90th
percentile beside it), over rounds taken in turns: each pass runs every
row once, so that drift of the machine's speed falls on all rows alike.
Connecting and starting the servers are not timed.

    python3 bench/bench_mcp_serve.py [--quick] [--json FILE] [--compare DIR]

--compare DIR adds the graphql rows once more with the package taken from
DIR (another version's python/ folder), for a change's before and after in
one run.

Needs the MCP peers (ZARNIC_MCP_PEERS) and node; run it in the build
environment: tools/dev run python3 bench/bench_mcp_serve.py
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
AGENT = HERE / "mcp" / "agent.mjs"
FIELDS = 20


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer passes and rounds")
    parser.add_argument("--json", metavar="FILE", help="also write the rows as JSON")
    parser.add_argument("--compare", metavar="DIR",
                        help="also run the graphql rows with the package from DIR")
    options = parser.parse_args()
    peers = os.environ.get("ZARNIC_MCP_PEERS")
    if not peers:
        sys.exit("bench_mcp_serve: ZARNIC_MCP_PEERS is not set (run it through tools/dev)")
    everything = [str(pathlib.Path(peers) / "node_modules/@modelcontextprotocol/server-everything"
                      / "dist/index.js"), "stdio"]
    passes, rounds = (2, 3) if options.quick else (5, 6)
    def environment(package):
        return dict(os.environ, PYTHONPATH=os.pathsep.join(
            [str(ROOT / "build" / "bench"), str(ROOT / "build" / "main"),
             str(ROOT / "build" / "prebuilt"), str(package), os.environ.get("PYTHONPATH", "")]))

    env = environment(ROOT / "python")
    with tempfile.TemporaryDirectory() as folder:
        config = pathlib.Path(folder) / "mcp.json"
        config.write_text(json.dumps({"mcpServers": {"everything": {
            "command": "node", "args": everything}}}))
        serve = [sys.executable, "-m", "zarnic_lite_graphql", "serve", "--config", str(config)]
        direct = ["node", *everything]
        rows = [
            ("(a) 20 calls one at a time, direct", "serial", direct, env),
            ("(b) one graphql call, 20 aliased fields", "graphql", serve, env),
            ("anchor: 20 calls at once (Promise.all), direct", "parallel", direct, env),
            ("echo, direct", "echo", direct, env),
            ("echo as a one-field graphql call", "graphql-echo", serve, env),
        ]
        if options.compare:
            other = environment(pathlib.Path(options.compare).resolve())
            rows += [("(b) [compared]", "graphql", serve, other),
                     ("echo as a one-field graphql call [compared]", "graphql-echo", serve, other)]
        samples = {name: [] for name, _, _, _ in rows}
        for _ in range(passes):
            for name, workload, command, row_env in rows:
                samples[name] += run_agent(peers, workload, rounds, command, row_env)
    medians = {name: statistics.median(ms) for name, ms in samples.items()}
    b = medians[rows[1][0]]
    print(f"{'row':<50} {'median ms':>10} {'p10':>8} {'p90':>8}")
    for name, ms in samples.items():
        print(f"{name:<50} {medians[name]:>10.2f} {quantile(ms, 0.1):>8.2f} {quantile(ms, 0.9):>8.2f}")
    a, anchor = medians[rows[0][0]], medians[rows[2][0]]
    echo, graphql_echo = medians[rows[3][0]], medians[rows[4][0]]
    print(f"(a)/(b) = {a / b:.1f}x faster (goal: at least 10x)")
    print(f"(b)/anchor = {b / anchor:.2f} (goal: at most 1.2)")
    print(f"overhead of a trivial graphql call over a direct echo: {graphql_echo - echo:.2f} ms")
    if options.compare:
        compared = medians["echo as a one-field graphql call [compared]"]
        print(f"overhead with the compared package: {compared - echo:.2f} ms")
    if options.json:
        pathlib.Path(options.json).write_text(json.dumps(
            {name: {"median_ms": medians[name], "samples_ms": ms} for name, ms in samples.items()},
            indent=1))


def run_agent(peers, workload, rounds, command, env):
    plan = json.dumps({"workload": workload, "rounds": rounds, "fields": FIELDS})
    done = subprocess.run(["node", str(AGENT), peers, plan, *command], env=env, capture_output=True,
                          text=True, timeout=300)
    if done.returncode != 0:
        sys.exit(f"bench_mcp_serve: {workload} failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])["ms"]


def quantile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


if __name__ == "__main__":
    main()
