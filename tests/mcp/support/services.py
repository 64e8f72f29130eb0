"""Services that the scale-out tests start on loopback ports of their own:
redis-server and haproxy, each in the foreground, waited for with a bound,
and ended (SIGTERM, then SIGKILL, then reaped) when the block leaves.

    with redis_server(folder) as url: ...          # redis://127.0.0.1:PORT/0
    with haproxy(folder, [port, ...]) as port: ...  # round robin over them
"""
import contextlib
import os
import shutil
import socket
import subprocess
import time

import pytest

WAIT = 30


def free_port():
    return free_ports(1)[0]


def free_ports(count):
    """`count` distinct free ports: the probes stay bound until all are
    picked, so no two of them are the same."""
    with contextlib.ExitStack() as stack:
        probes = [stack.enter_context(socket.socket()) for _ in range(count)]
        for probe in probes:
            probe.bind(("127.0.0.1", 0))
        return [probe.getsockname()[1] for probe in probes]


def listens_on(pid, port):
    """Whether process `pid` itself holds the socket listening on
    127.0.0.1:`port` (and not some other process that took the port)."""
    wanted = f"0100007F:{port:04X}"
    inodes = set()
    with open("/proc/net/tcp") as table:
        for row in table.read().splitlines()[1:]:
            fields = row.split()
            if fields[1] == wanted and fields[3] == "0A":  # LISTEN
                inodes.add(f"socket:[{fields[9]}]")
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") in inodes:
                return True
        except OSError:
            continue
    return False


def need(program):
    path = shutil.which(program) or shutil.which(program, path="/usr/sbin:/usr/bin")
    if path is None:
        if os.environ.get("CI") == "true":
            pytest.fail(f"{program} is not installed; CI needs it")
        pytest.skip(f"{program} is not installed")
    return path


def service_env():
    """The environment of a service: ours without what the sanitizer runs
    preload into this interpreter, which the service's own binary is not
    built for."""
    return {name: value for name, value in os.environ.items()
            if name not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")}


def wait_for_port(port, process, what):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise AssertionError(f"{what} stopped with status {process.returncode}")
        with socket.socket() as probe:
            probe.settimeout(0.5)
            if probe.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.02)
    raise AssertionError(f"{what} did not listen on port {port} within {WAIT} s")


def end(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(WAIT)


@contextlib.contextmanager
def redis_server(folder):
    program = need("redis-server")
    port = free_port()
    process = subprocess.Popen(
        [program, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
         "--dir", str(folder), "--protected-mode", "yes"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=service_env())
    try:
        wait_for_port(port, process, "redis-server")
        yield f"redis://127.0.0.1:{port}/0"
    finally:
        end(process)


HAPROXY_CONFIG = """\
global
  maxconn 4096
defaults
  mode http
  timeout connect 2s
  timeout client 60s
  timeout server 60s
  retries 3
  option redispatch
frontend mcp
  bind 127.0.0.1:{port}
  default_backend serve
backend serve
  balance roundrobin
  option httpchk GET /readyz
  http-check expect status 200
  default-server inter 200ms fall 1 rise 1
{servers}
"""


@contextlib.contextmanager
def haproxy(folder, ports):
    program = need("haproxy")
    port = free_port()
    config = folder / "haproxy.cfg"
    servers = "\n".join(f"  server s{i} 127.0.0.1:{p} check" for i, p in enumerate(ports, 1))
    config.write_text(HAPROXY_CONFIG.format(port=port, servers=servers))
    process = subprocess.Popen([program, "-db", "-f", str(config)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env=service_env())
    try:
        wait_for_port(port, process, "haproxy")
        yield port
    finally:
        end(process)
