"""The scale-out scenario, run in a process of its own by
test_scale_out.py (and by hand):

    python scale_out.py FOLDER STORE CALLS

Three `serve --http` instances on loopback, each with the scripted server
behind it, behind HAProxy (round robin, readiness checks on /readyz); STORE
"redis" shares their handshake sessions through a redis-server of its own,
"memory" keeps them per instance. Four clients, two in each era, make CALLS
calls between them, 25 in flight each. Once a third of the calls have
ended, one instance is killed with SIGKILL and then started again. Prints
one JSON object: per era the calls that succeeded and the distinct errors
of those that failed, whether any call that started after the kill failed,
and the times it measured.
"""
import asyncio
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent.parent))

from tests.mcp.support import scripted  # noqa: E402
from tests.mcp.support.serve_process import child_env, serve_command  # noqa: E402
from tests.mcp.support.services import free_ports, haproxy, listens_on, redis_server  # noqa: E402
from zarnic_lite_graphql.mcp.client import McpHost, ServerStartError  # noqa: E402

import httpx  # noqa: E402

IN_FLIGHT = 25
CLIENTS = (("modern", "a"), ("modern", "b"), ("legacy", "c"), ("legacy", "d"))
WAIT = 30.0


class Instance:
    def __init__(self, config, port, store_url, log):
        self.config, self.port, self.store_url, self.log = config, port, store_url, log
        self.process = None

    def start(self):
        argv = [*serve_command(self.config), "--http", str(self.port), "--drain-seconds", "2"]
        if self.store_url:
            argv += ["--session-store", self.store_url]
        self.process = subprocess.Popen(argv, env=child_env(), stdout=subprocess.DEVNULL,
                                        stderr=self.log, start_new_session=True)

    def ready(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"serve on port {self.port} stopped")
            try:
                if (httpx.get(f"http://127.0.0.1:{self.port}/readyz", timeout=1).status_code == 200
                        and listens_on(self.process.pid, self.port)):
                    return  # ready, and the answer was its own
            except httpx.HTTPError:
                pass
            time.sleep(0.05)
        raise RuntimeError(f"serve on port {self.port} never became ready")

    def kill(self):
        os.killpg(self.process.pid, signal.SIGKILL)  # serve and the server it started
        self.process.wait(WAIT)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(WAIT)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(WAIT)


async def client(era, name, url, calls, done, records):
    try:
        await _client(era, name, url, calls, done, records)
    except ServerStartError as error:
        # Sessions that only one instance knows cannot start behind round
        # robin: every call fails, with the reason.
        now = time.monotonic()
        records.extend((era, now, now, False, f"ServerStartError: {error}") for _ in range(calls))
        done[0] += calls


async def _client(era, name, url, calls, done, records):
    entry = {"type": "http", "url": url, "protocol": era, "timeout": 15}
    async with McpHost({"mcpServers": {"gw": entry}}, start_timeout=WAIT) as host:
        queue = list(range(calls))
        async def worker():
            while queue:
                number = queue.pop()
                text = f"{name}{number}"
                query = '{ gw_graphql(query: "{ s_echo(message: \\"%s\\") }") }' % text
                started = time.monotonic()
                try:
                    document = json.loads(await host.execute(query))
                    value = (document.get("data") or {}).get("gw_graphql")
                    ok = (not document.get("errors") and isinstance(value, dict)
                          and value.get("data") == {"s_echo": text})
                    error = None if ok else _error_of(document)
                except Exception as exc:  # noqa: BLE001 - the scenario reports it
                    ok, error = False, f"{type(exc).__name__}: {exc}"
                records.append((era, started, time.monotonic(), ok, error))
                done[0] += 1
        await asyncio.gather(*(worker() for _ in range(IN_FLIGHT)))


def _error_of(document):
    errors = document.get("errors") or []
    if errors:
        return " | ".join(str(e.get("message")) for e in errors)[:300]
    value = (document.get("data") or {}).get("gw_graphql")
    if isinstance(value, dict) and value.get("isError"):
        return str(value.get("text"))[:300]
    return json.dumps(document)[:300]


async def scenario(instances, url, calls):
    records, done = [], [0]
    per_client = calls // len(CLIENTS)
    clients = asyncio.gather(*(client(era, name, url, per_client, done, records)
                               for era, name in CLIENTS))
    started = time.monotonic()
    while done[0] < calls // 3 and not clients.done():
        await asyncio.sleep(0.01)
    killed_at = time.monotonic()
    await asyncio.to_thread(instances[1].kill)
    await asyncio.sleep(0.5)
    instances[1].start()
    await asyncio.to_thread(instances[1].ready)
    restarted_at = time.monotonic()
    await clients
    return records, started, killed_at, restarted_at, time.monotonic()


def main(folder, store, calls):
    folder = Path(folder)
    inner = folder / "inner.json"
    inner.write_text(json.dumps({"mcpServers": {"s": scripted()}}))
    log = open(folder / "serve.log", "wb")
    instances = []
    try:
        with (redis_server(folder) if store == "redis" else _nothing()) as store_url:
            instances = [Instance(inner, port, store_url, log) for port in free_ports(3)]
            for instance in instances:
                instance.start()
            for instance in instances:
                instance.ready()
            with haproxy(folder, [i.port for i in instances]) as port:
                records, started, killed, restarted, ended = asyncio.run(
                    scenario(instances, f"http://127.0.0.1:{port}/mcp", calls))
            for instance in instances:
                instance.stop()
    finally:
        for instance in instances:
            if instance.process is not None and instance.process.poll() is None:
                os.killpg(instance.process.pid, signal.SIGKILL)
                instance.process.wait(WAIT)
        log.close()
    summary = {"calls": len(records), "seconds": round(ended - started, 3),
               "cores": os.cpu_count(), "eras": {}}
    for era in ("modern", "legacy"):
        mine = [r for r in records if r[0] == era]
        errors = {}
        for record in mine:
            if not record[3]:
                errors[record[4]] = errors.get(record[4], 0) + 1
        summary["eras"][era] = {"calls": len(mine), "ok": sum(r[3] for r in mine),
                                "errors": errors}
    after = sorted((r for r in records if r[1] > killed), key=lambda r: r[1])
    summary["failed_after_kill"] = sum(not r[3] for r in after)
    first_ok = next((r for r in after if r[3]), None)
    summary["first_success_after_kill_s"] = (round(first_ok[2] - killed, 3)
                                            if first_ok else None)
    summary["restart_s"] = round(restarted - killed, 3)
    print(json.dumps(summary))


class _nothing:
    def __enter__(self):
        return None

    def __exit__(self, *exc):
        return False


def _exit_on_signal(signum, frame):
    # A scenario stopped from outside (a test's bound, a CI runner) still
    # leaves through its blocks, which end the instances and the services.
    raise SystemExit(128 + signum)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, _exit_on_signal)
    signal.signal(signal.SIGHUP, _exit_on_signal)
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
