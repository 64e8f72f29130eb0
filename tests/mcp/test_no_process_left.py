"""No server process outlives what started it, however it is stopped: Ctrl-C
or SIGTERM while 8 servers behind wrappers start or start again, the end of
serve's input while they start, a program that never closes its host.

Every wrapper is `sh -c`, once exec'ing the server (as npx and uvx do) and
once waiting for it as a grandchild; the signal comes 0 to 300 ms after the
first server is spawned, on a quiet machine and with every core busy. Each
run is its own process with a bound, and what is left is found by a mark in
the servers' environment, wherever they went. ZARNIC_STRESS_SCALE=N makes N
times as many runs.
"""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from .support import MARK, scripted
from .support.processes import WAIT, BusyCores, left_behind, wait_for_files, wrapped
from .support.serve_process import child_env, serve_command

SCALE = max(1, int(os.environ.get("ZARNIC_STRESS_SCALE") or "1"))
RUNS = 2 * SCALE  # per scenario and load
SERVERS = 8


def delay(run):
    """From 0 to 300 ms after the first spawn, spread over the runs."""
    return 0.3 * run / max(1, RUNS - 1)


each_run = pytest.mark.parametrize("run", range(RUNS), ids=lambda run: f"run{run}")


def servers(mark, spawned, count=SERVERS, flags=()):
    """Half behind each wrapper. Those below a wrapper that waits, and every
    other one of the rest, outlive their stdin, so that the shutdown must go
    on to SIGTERM, and what a wrapper's death leaves stays."""
    return {f"s{i}": wrapped(("exec", "fork")[i % 2], mark, *flags,
                             *(("--stay",) if i % 4 != 2 else ()), spawned=spawned)
            for i in range(count)}


@pytest.fixture(params=["quiet", "busy"])
def load(request):
    if request.param == "busy":
        with BusyCores():
            yield request.param
    else:
        yield request.param


def stopped_after_spawn(tmp_path, run, argv, signum, delay, *, spawned_count=1, **popen):
    """Starts `argv` in a session of its own, sends `signum` to it `delay`
    seconds after the `spawned_count`th server start, and returns the
    process once it ended, with its stderr."""
    spawned = tmp_path / f"spawned-{run}"
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               start_new_session=True, env=child_env(), **popen)
    try:
        wait_for_files(spawned, spawned_count)
        time.sleep(delay)
        os.killpg(process.pid, signum)
        _, stderr = process.communicate(timeout=WAIT * 2)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait(WAIT)
    return process, stderr


def config_for(tmp_path, write_config, run, mark, **options):
    spawned = tmp_path / f"spawned-{run}"
    spawned.mkdir()
    return write_config(servers(mark, spawned, **options), name=f"mcp-{run}.json")


@each_run
@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)],
                         ids=["SIGINT", "SIGTERM"])
def test_the_query_command_stopped_while_servers_start_leaves_none(tmp_path, write_config, load,
                                                                   signum, status, run,
                                                                   server_mark):
    mark = server_mark
    config = config_for(tmp_path, write_config, run, mark)
    process, stderr = stopped_after_spawn(
        tmp_path, run, [sys.executable, "-m", "zarnic_lite_graphql", "--config", str(config),
                        "{ s0_slow(seconds: 30) }"], signum, delay(run))
    left = left_behind(mark)
    assert not left, f"{delay(run) * 1000:.0f} ms after the first spawn: left {left}"
    assert process.returncode == status, stderr


@each_run
def test_serve_on_sigterm_while_servers_start_leaves_none(tmp_path, write_config, load, run,
                                                          server_mark):
    mark = server_mark
    config = config_for(tmp_path, write_config, run, mark)
    process, stderr = stopped_after_spawn(tmp_path, run, serve_command(config), signal.SIGTERM,
                                          delay(run), stdin=subprocess.PIPE)
    left = left_behind(mark)
    assert not left, f"{delay(run) * 1000:.0f} ms after the first spawn: left {left}"
    # 1 when the signal came while they started, 0 once serving.
    assert process.returncode in (0, 1), stderr


RESTARTING = """
import asyncio, json, sys
from zarnic_lite_graphql import McpHost

async def main():
    async with McpHost(json.loads(sys.argv[1])) as host:
        count = int(sys.argv[2])
        await asyncio.gather(*(host.execute(f"mutation {{ s{i}_die }}") for i in range(count)))
        await asyncio.gather(*(host.execute(f'{{ s{i}_echo(message: "x") }}') for i in range(count)))
        await asyncio.sleep(60)

asyncio.run(main())
"""


@each_run
def test_ctrl_c_while_servers_start_again_leaves_none(tmp_path, load, run, server_mark):
    """McpHost under asyncio.run: Ctrl-C cancels the main task while the
    servers that died start again."""
    mark = server_mark
    spawned = tmp_path / f"spawned-{run}"
    spawned.mkdir()
    config = {"mcpServers": servers(mark, spawned)}
    process, stderr = stopped_after_spawn(
        tmp_path, run, [sys.executable, "-c", RESTARTING, json.dumps(config), str(SERVERS)],
        signal.SIGINT, delay(run), spawned_count=SERVERS + 1)
    left = left_behind(mark)
    assert not left, f"{delay(run) * 1000:.0f} ms after the first respawn: left {left}"
    assert "KeyboardInterrupt" in stderr, stderr


@each_run
def test_serve_stops_at_the_end_of_its_input_while_servers_start(tmp_path, write_config, load,
                                                                 run, server_mark):
    # Servers that never answer initialize: the start would last its full
    # time limit, then fail.
    mark = server_mark
    spawned = tmp_path / f"spawned-{run}"
    spawned.mkdir()
    config = write_config(servers(mark, spawned, flags=("--silent",)))
    process = subprocess.Popen(serve_command(config), stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               env=child_env())
    try:
        wait_for_files(spawned, 1)
        time.sleep(delay(run))
        process.stdin.close()
        _, stderr = process.communicate(timeout=WAIT)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait(WAIT)
    assert not left_behind(mark)
    assert process.returncode == 0, stderr
    assert "did not start" not in stderr


NEVER_CLOSED = """
import asyncio, json, logging, sys
from zarnic_lite_graphql import McpHost

logging.basicConfig(level=logging.WARNING)

async def main():
    host = McpHost(json.loads(sys.argv[1]))
    await host.start()
    print(await host.execute('{ s_echo(message: "x") }'), flush=True)
    if sys.argv[2] == "exit":
        sys.exit(3)
    raise LookupError("the program's own failure")

asyncio.run(main())
"""


# Not a race: once in the default run, RUNS times each when scaled up.
@pytest.mark.parametrize("run", range(1 if SCALE == 1 else RUNS), ids=lambda run: f"run{run}")
@pytest.mark.parametrize("wrapper", ["none", "exec", "fork"])
@pytest.mark.parametrize("how, status", [("exit", 3), ("exception", 1)])
def test_a_program_that_never_closes_its_host_still_ends_its_servers(wrapper, how, status, load,
                                                                      run, server_mark):
    mark = server_mark
    flags = ("--stay", "--ignore-term")  # only SIGKILL ends it
    entry = (scripted(*flags, env={MARK: mark}) if wrapper == "none" else
             wrapped(wrapper, mark, *flags))
    done = subprocess.run([sys.executable, "-c", NEVER_CLOSED, json.dumps({"mcpServers": {"s": entry}}),
                           how], capture_output=True, text=True, timeout=WAIT * 2, env=child_env())
    left = left_behind(mark)
    assert not left, left
    assert done.returncode == status, done.stderr
    assert "was still running at exit; ending it" in done.stderr
