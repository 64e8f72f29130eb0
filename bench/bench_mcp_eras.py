"""The two protocol eras and scale-out, measured in one run.

Rows:

- stdio, per call: our client's session against `serve` over stdio (the
  scripted server behind it), one `tools/call` of `graphql` with an echo
  field at a time, at 2025-11-25 (the handshake) and at 2026-07-28 (the
  stateless revision), rounds alternating between the two so that drift of
  the machine falls on both; the median wall time per call, the 10th and
  90th percentiles, our process's and serve's processor time per call, with
  the ratios of the new era to the old.
- scale-out: echo calls over HTTP at 2026-07-28 with 100 in flight (CLIENTS
  client processes with their share each), against one `serve --http`
  alone, against three behind HAProxy (round robin), and, as a control,
  against the same three with the clients spread over them directly, in
  rounds that take the three in turn. The ratio is taken within each round
  (three behind HAProxy over one alone, moments apart) and its median and
  range are given, so that the machine's drift between rounds falls on
  both sides; with the median calls per second of each, the instances'
  processor time per call, and the machine's core count.

    python3 bench/bench_mcp_eras.py [--quick] [--scale-only | --stdio-only] [--json FILE]

Needs haproxy for the scale-out rows (skipped without it).
"""
import argparse
import asyncio
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

from tests.mcp.support import scripted  # noqa: E402
from tests.mcp.support.serve_process import child_env, serve_command  # noqa: E402
from tests.mcp.support.services import free_ports, haproxy  # noqa: E402
from zarnic_lite_graphql.mcp.client._session import Session  # noqa: E402
from zarnic_lite_graphql.mcp.client._stdio import StdioTransport  # noqa: E402

CLIENTS = 10
IN_FLIGHT = 100
ECHO = {"name": "graphql", "arguments": {"query": '{ s_echo(message: "hi") }'}}


async def stdio_rows(config, rounds, calls):
    argv = serve_command(config)
    env = {k: v for k, v in child_env().items() if k in ("PYTHONPATH", "PATH", "HOME")}
    sessions = {}
    for era in ("legacy", "modern"):
        session = Session(StdioTransport(f"serve-{era}", argv[0], argv[1:], env),
                          client_name="bench", client_version="1", era=era)
        await session.start(30)
        sessions[era] = session
    samples = {era: [] for era in sessions}
    cpu = {era: [] for era in sessions}
    serve_cpu = {era: [] for era in sessions}
    try:
        for session in sessions.values():  # warm both
            for _ in range(50):
                await session.request("tools/call", ECHO)
        for _ in range(rounds):
            for era, session in sessions.items():
                served = processor_seconds([session.transport.pid])
                wall, used = time.perf_counter(), time.process_time()
                for _ in range(calls):
                    await session.request("tools/call", ECHO)
                samples[era].append((time.perf_counter() - wall) / calls)
                cpu[era].append((time.process_time() - used) / calls)
                serve_cpu[era].append((processor_seconds([session.transport.pid]) - served) / calls)
    finally:
        for session in sessions.values():
            await session.close()
    return samples, cpu, serve_cpu


CLIENT_SCRIPT = """
import asyncio, json, sys, time
sys.path[:0] = {paths!r}
from zarnic_lite_graphql.mcp.client._config import http_server_config
from zarnic_lite_graphql.mcp.client._http import HttpTransport
from zarnic_lite_graphql.mcp.client._session import Session
ECHO = {echo!r}
async def main(url, in_flight, begin, seconds):
    config = http_server_config("bench", {{"type": "http", "url": url}})
    session = Session(HttpTransport(config), client_name="bench", client_version="1",
                      era="modern")
    await session.start(30)
    await asyncio.sleep(max(0.0, begin - time.time()))
    counted = [0]
    start, end = begin + WARM_S, begin + WARM_S + seconds
    async def worker():
        while time.time() < end:
            await session.request("tools/call", ECHO)
            if start <= time.time() < end:
                counted[0] += 1
    await asyncio.gather(*(worker() for _ in range(in_flight)))
    print(json.dumps({{"calls": counted[0]}}))
    await session.close()
WARM_S = {warm!r}
asyncio.run(main(sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])))
"""
START_S = 3.0   # for every client process to have started before the first call
WARM_S = 1.0    # calls that open the connections, not counted


def processor_seconds(pids):
    """User and system time of the processes so far."""
    total = 0
    for pid in pids:
        fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def throughput(urls, seconds, watched=()):
    """Calls per second of CLIENTS processes together (client i calls
    urls[i % len(urls)]), counted over the same window of `seconds` in all
    of them, and the processor time per call that the `watched` processes
    spent over that window."""
    script = CLIENT_SCRIPT.format(paths=[p for p in sys.path if p], echo=ECHO, warm=WARM_S)
    share = IN_FLIGHT // CLIENTS
    begin = time.time() + START_S
    runs = [subprocess.Popen([sys.executable, "-c", script, urls[i % len(urls)], str(share),
                              str(begin), str(seconds)], stdout=subprocess.PIPE, text=True,
                             env=child_env())
            for i in range(CLIENTS)]
    time.sleep(max(0.0, begin + WARM_S - time.time()))
    used = processor_seconds(watched)
    time.sleep(max(0.0, begin + WARM_S + seconds - time.time()))
    used = processor_seconds(watched) - used
    results = [json.loads(run.communicate(timeout=START_S + seconds + 120)[0].splitlines()[-1])
               for run in runs]
    calls = sum(r["calls"] for r in results)
    return calls / seconds, used / max(calls, 1)


def start_serve(config, port):
    process = subprocess.Popen([*serve_command(config), "--http", str(port)], env=child_env(),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    import httpx
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            if httpx.get(f"http://127.0.0.1:{port}/readyz", timeout=1).status_code == 200:
                return process
        except httpx.HTTPError:
            time.sleep(0.05)
    process.kill()
    raise SystemExit("serve --http did not become ready")


def scale_rows(config, folder, rounds, seconds):
    """Per round, moments apart: (calls per second, processor time per call)
    of one instance alone, of three behind HAProxy, and of the three with
    the clients spread over them directly."""
    processes = []
    measured = []
    try:
        ports = free_ports(3)
        processes = [start_serve(config, port) for port in ports]
        pids = [process.pid for process in processes]
        with haproxy(folder, ports) as port:
            direct = [f"http://127.0.0.1:{p}/mcp" for p in ports]
            one, three = direct[:1], [f"http://127.0.0.1:{port}/mcp"]
            for urls in (one, three, direct):
                throughput(urls, 0.5)  # warm each
            for _ in range(rounds):
                measured.append({"one": throughput(one, seconds, pids[:1]),
                                 "three": throughput(three, seconds, pids),
                                 "direct": throughput(direct, seconds, pids)})
    finally:
        for process in processes:
            process.terminate()
            process.wait(60)
    return measured


def quantile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json")
    parser.add_argument("--scale-only", action="store_true")
    parser.add_argument("--stdio-only", action="store_true")
    options = parser.parse_args()
    rounds, calls, seconds = (5, 100, 3.0) if options.quick else (20, 300, 10.0)
    scale_rounds = 1 if options.quick else 8
    rows = {}
    with tempfile.TemporaryDirectory(prefix="zarnic-bench-eras-") as folder:
        config = pathlib.Path(folder) / "inner.json"
        config.write_text(json.dumps({"mcpServers": {"s": scripted()}}))
        if not options.scale_only:
            samples, cpu, serve_cpu = asyncio.run(stdio_rows(config, rounds, calls))
            print("== the two eras over stdio: one tools/call of graphql (an echo field) at a time")
            print(f"{'era':<12}{'median us':>12}{'p10':>10}{'p90':>10}{'cpu us':>10}"
                  f"{'serve us':>10}")
            for era in samples:
                row = {"median_us": statistics.median(samples[era]) * 1e6,
                       "p10_us": quantile(samples[era], 0.1) * 1e6,
                       "p90_us": quantile(samples[era], 0.9) * 1e6,
                       "cpu_us": statistics.median(cpu[era]) * 1e6,
                       # the clock ticks are coarse: the mean over every round
                       "serve_cpu_us": statistics.mean(serve_cpu[era]) * 1e6}
                rows[f"stdio {era}"] = row
                print(f"{era:<12}{row['median_us']:>12.1f}{row['p10_us']:>10.1f}{row['p90_us']:>10.1f}"
                      f"{row['cpu_us']:>10.1f}{row['serve_cpu_us']:>10.1f}")
            old, new = rows["stdio legacy"], rows["stdio modern"]
            ratio = new["median_us"] / old["median_us"]
            cpu_ratio = new["cpu_us"] / old["cpu_us"]
            serve_ratio = new["serve_cpu_us"] / old["serve_cpu_us"]
            rows["stdio ratio"] = {"wall": ratio, "cpu": cpu_ratio, "serve_cpu": serve_ratio}
            print(f"new era / old era: {ratio:.3f} (wall), {cpu_ratio:.3f} (our processor time), "
                  f"{serve_ratio:.3f} (serve's)")
        if options.stdio_only:
            pass
        elif shutil.which("haproxy") or shutil.which("haproxy", path="/usr/sbin"):
            measured = scale_rows(config, pathlib.Path(folder), scale_rounds, seconds / 3)
            ratios = [m["three"][0] / m["one"][0] for m in measured]
            row = {kind: statistics.median(m[kind][0] for m in measured)
                   for kind in ("one", "three", "direct")}
            row.update({f"{kind}_cpu_us": statistics.median(m[kind][1] for m in measured) * 1e6
                        for kind in ("one", "three", "direct")})
            row.update({"ratio": statistics.median(ratios), "ratio_low": min(ratios),
                        "ratio_high": max(ratios), "rounds": measured, "cores": os.cpu_count()})
            rows["scale-out"] = row
            print(f"== scale-out over HTTP at 2026-07-28, {IN_FLIGHT} echo calls in flight "
                  f"({CLIENTS} client processes), {os.cpu_count()} cores, {len(measured)} rounds")
            for kind, label in (("one", "one serve --http alone"),
                                ("three", "three behind HAProxy"),
                                ("direct", "three, clients spread over them directly")):
                print(f"{label:<42}{row[kind]:>6.0f} calls/s {row[kind + '_cpu_us']:>6.0f} us "
                      "of processor per call")
            print(f"three behind HAProxy / one alone, within each round: median "
                  f"{row['ratio']:.2f}x (from {row['ratio_low']:.2f}x to {row['ratio_high']:.2f}x)")
        else:
            print("== scale-out skipped: haproxy is not installed")
    if options.json:
        pathlib.Path(options.json).write_text(json.dumps(rows, indent=2))


if __name__ == "__main__":
    main()
