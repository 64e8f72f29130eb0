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
- gateway: the one-field echo call through `serve --http`, once without
  auth and once as a team's gateway: a JWT of our test authorization
  server checked against its (cached) JWKS, and a policy that restricts
  the client applied (goal: within 1.1x of the call without auth).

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
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from contextlib import ExitStack, contextmanager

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
        stack = ExitStack()
        open_url, auth_url, token = stack.enter_context(
            _gateways(pathlib.Path(folder), everything, env))
        rows += [
            ("gateway: echo over HTTP, no auth", "graphql-echo", [open_url], env),
            ("gateway: echo over HTTP, JWT checked + policy", "graphql-echo", [auth_url],
             dict(env, BENCH_TOKEN=token)),
        ]
        if options.compare:
            other = environment(pathlib.Path(options.compare).resolve())
            rows += [("(b) [compared]", "graphql", serve, other),
                     ("echo as a one-field graphql call [compared]", "graphql-echo", serve, other)]
        samples = {name: [] for name, _, _, _ in rows}
        with stack:
            for _ in range(passes):
                for name, workload, command, row_env in rows:
                    samples[name] += run_agent(peers, workload, rounds, command, row_env)
            verify_us = _verify_us(token, auth_url)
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
    open_ms = medians["gateway: echo over HTTP, no auth"]
    auth_ms = medians["gateway: echo over HTTP, JWT checked + policy"]
    print(f"gateway with auth / without = {auth_ms / open_ms:.3f} (goal: at most 1.1)")
    print(f"checking a JWT in full (signature and claims, not remembered): {verify_us:.0f} us")
    if options.compare:
        compared = medians["echo as a one-field graphql call [compared]"]
        print(f"overhead with the compared package: {compared - echo:.2f} ms")
    if options.json:
        pathlib.Path(options.json).write_text(json.dumps(
            {name: {"median_ms": medians[name], "samples_ms": ms} for name, ms in samples.items()},
            indent=1))


def run_agent(peers, workload, rounds, command, env):
    plan = json.dumps({"workload": workload, "rounds": rounds, "fields": FIELDS,
                       "token": env.get("BENCH_TOKEN")})
    done = subprocess.run(["node", str(AGENT), peers, plan, *command], env=env, capture_output=True,
                          text=True, timeout=300)
    if done.returncode != 0:
        sys.exit(f"bench_mcp_serve: {workload} failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])["ms"]


_ISSUER = None


@contextmanager
def _gateways(folder, everything, env):
    """Two `serve --http` over "everything": without auth, and with a JWT
    issuer (our test authorization server) and a policy. Yields their URLs
    and a token for the second."""
    global _ISSUER
    sys.path.insert(0, str(ROOT / "tests" / "mcp" / "support"))
    from authorization_server import AuthorizationServer
    with ExitStack() as stack:
        issuer = _ISSUER = stack.enter_context(AuthorizationServer())
        urls = []
        for auth in (False, True):
            port = _free_port()
            document = {"mcpServers": {"everything": {"command": "node", "args": everything}}}
            if auth:
                document["auth"] = {"issuer": issuer.issuer,
                                    "resource": f"http://127.0.0.1:{port}/mcp"}
                document["policies"] = {"agents": {
                    "scopes": ["mcp"], "tools": {"allow": ["everything.*"],
                                                 "deny": ["everything.trigger-*"]}}}
            config = folder / f"gateway-{port}.json"
            config.write_text(json.dumps(document))
            log = stack.enter_context(open(folder / f"gateway-{port}.log", "w+b"))
            process = subprocess.Popen([sys.executable, "-m", "zarnic_lite_graphql", "serve",
                                        "--config", str(config), "--http", str(port)],
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env)
            stack.callback(_stop, process)
            _wait_for(port, process, log)
            urls.append(f"http://127.0.0.1:{port}/mcp")
        token = issuer.issue("bench-agent", scopes=["mcp"], audience=urls[1], expires_in=3600)
        yield urls[0], urls[1], token


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _wait_for(port, process, log):
    deadline = time.monotonic() + 60
    while True:
        if process.poll() is not None:
            log.seek(0)
            sys.exit(f"bench_mcp_serve: serve --http failed:\n{log.read().decode()[-3000:]}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                sys.exit("bench_mcp_serve: serve --http never listened")
            time.sleep(0.05)


def _stop(process):
    process.terminate()
    try:
        process.wait(30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(30)


def _verify_us(token, audience, count=500):
    """The time one full check of the token takes (signature, claims), as
    when the gateway does not remember it from an earlier request."""
    import asyncio
    sys.path[:0] = [str(ROOT / "build" / "main"), str(ROOT / "python")]
    from zarnic_lite_graphql.mcp.server.auth import JwtVerifier

    async def measure():
        verifier = JwtVerifier(issuer=_ISSUER.issuer, audience=audience, cache_s=0)
        try:
            await verifier.verify(token)  # fetches the keys once
            start = time.perf_counter()
            for _ in range(count):
                await verifier.verify(token)
            return (time.perf_counter() - start) / count * 1e6
        finally:
            await verifier.aclose()
    return asyncio.run(measure())


def quantile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


if __name__ == "__main__":
    main()
