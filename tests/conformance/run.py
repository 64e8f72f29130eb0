"""Runs the official MCP conformance suite against this project and judges
the results against the baselines in expected-failures/.

    python tests/conformance/run.py [--group G] [--suite-version V] [--spec S]
                                    [--scenario NAME] [--update-baselines] [--strict]

`tools/dev conformance [ARGS]` runs it inside the build environment. The
runs (each suite version, each group, at the suite's default protocol
version and, with 0.2, at 2026-07-28 as well):

  client       the client scenarios against our client (client.py)
  fixture      the server scenarios against fixture_server.mjs over HTTP
  serve-stdio  the server scenarios against `serve --http`, with the
               fixture behind it over stdio
  serve-http   the same, with the fixture behind it over HTTP on its own port

A scenario fails when one of its checks is a failure or a warning (the
suite's own rule for baselines). The command fails when a scenario fails
that its run's baseline does not list, when a run cannot be made, and
(with --strict, which CI=true implies) when a baseline lists a scenario
that now passes: the baselines only shrink. --update-baselines writes them
from the results instead. Every run is bounded in time, and every process
a run starts (found by a marker in its environment) has ended before the
next one begins.
"""
from __future__ import annotations

import argparse
import fcntl
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
CHECKOUT = HERE.parent.parent
BASELINES = HERE / "expected-failures"
WORK = CHECKOUT / "build" / "conformance"
SUITES = {"0.1": ("0.1.16", "conformance-0.1"), "0.2": ("0.2.0-alpha.12", "conformance-0.2")}
# The protocol versions a suite can be asked to run at besides its default.
EXTRA_SPECS = {"0.1": (), "0.2": ("2026-07-28",)}
GROUPS = ("client", "fixture", "serve-stdio", "serve-http")
ABOUT = {"client": "our client (client.py)",
         "fixture": "fixture_server.mjs over HTTP",
         "serve-stdio": "`serve --http` with the fixture behind it over stdio",
         "serve-http": "`serve --http` with the fixture behind it over HTTP"}
MARKER = "ZARNIC_CONFORMANCE_RUN"
RUN_TIMEOUT_S = 300.0
START_TIMEOUT_S = 60.0
STOP_WAIT_S = 10.0
CLIENT_TIMEOUT_MS = 20000
_TIMESTAMP = re.compile(r"-\d{4}-\d{2}-\d{2}T[\d-]+Z$")
_SUMMARY = re.compile(r"^[✓✗] (\S+): \d+ passed, \d+ failed")


class RunError(Exception):
    """A run could not be made (a server did not start, the suite broke)."""


@dataclass(frozen=True)
class Run:
    group: str
    suite: str            # "0.1" or "0.2"
    spec: str | None      # None: the suite's default protocol version

    @property
    def version(self) -> str:
        return SUITES[self.suite][0]

    @property
    def name(self) -> str:
        return f"{self.group} {self.version}" + (f" at {self.spec}" if self.spec else "")

    @property
    def slug(self) -> str:
        return f"{self.group}-{self.version}" + (f"-{self.spec}" if self.spec else "")

    @property
    def mode(self) -> str:
        return "client" if self.group == "client" else "server"

    @property
    def baseline(self) -> Path:
        return BASELINES / f"{self.slug}.yml"


@dataclass
class Outcome:
    run: Run
    results: dict[str, bool] = field(default_factory=dict)   # scenario: passed
    expected: set[str] = field(default_factory=set)
    error: str | None = None
    skipped: bool = False   # --scenario names none of this run's scenarios
    seconds: float = 0.0

    @property
    def unexpected(self) -> list[str]:
        return sorted(s for s, ok in self.results.items() if not ok and s not in self.expected)

    @property
    def stale(self) -> list[str]:
        return sorted(s for s, ok in self.results.items() if ok and s in self.expected)

    @property
    def missing(self) -> list[str]:
        """Listed in the baseline but not run: the run stopped short."""
        return sorted(self.expected - set(self.results))

    @property
    def count_line(self) -> str:
        if self.skipped:
            return f"{self.run.name}: the scenario is not one of this run's [{self.seconds:.0f} s]"
        passed = sum(self.results.values())
        line = f"{self.run.name}: {passed} of {len(self.results)} passed"
        notes = []
        if self.unexpected:
            notes.append(f"{len(self.unexpected)} not in the baseline")
        if self.stale:
            notes.append(f"{len(self.stale)} in the baseline now pass")
        if self.missing:
            notes.append(f"{len(self.missing)} in the baseline did not run: {', '.join(self.missing)}")
        if self.error:
            notes.append(f"RUN FAILED: {self.error}")
        return line + (f" ({'; '.join(notes)})" if notes else "") + f" [{self.seconds:.0f} s]"


# ------------------------------------------------------------- baselines

def read_baseline(path: Path, mode: str) -> set[str]:
    """The scenarios a baseline lists for `mode`. The files are the suite's
    YAML format in its plain form: a `client:` or `server:` key, one
    `- scenario` item a line (or `[]`), `#` comments."""
    if not path.exists():
        return set()
    names: set[str] = set()
    key = None
    for number, raw in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        line = re.sub(r"(^|\s)#.*$", "", raw).rstrip()
        if not line.strip():
            continue
        if not line.startswith((" ", "-")):
            empty = re.fullmatch(r"(\w+):\s*\[\s*\]", line)  # `server: []`, nothing fails
            key = empty.group(1) if empty else line.rstrip(":").strip()
            if not (empty or line.endswith(":")) or key not in ("client", "server"):
                raise RunError(f"{path}:{number}: expected 'client:' or 'server:'")
            continue
        item = line.strip()
        if not item.startswith("- ") or key is None:
            raise RunError(f"{path}:{number}: expected '- scenario' under a key")
        if key == mode:
            names.add(item[2:].strip().strip("'\""))
    return names


def write_baseline(outcome: Outcome, direct: set[str] | None) -> None:
    """Writes the run's failures as its baseline. `direct`: for the runs
    through serve, what fails against the fixture directly too."""
    run = outcome.run
    failing = sorted(s for s, ok in outcome.results.items() if not ok)
    wire = f"at {run.spec}" if run.spec else "at the suite's default protocol versions"
    lines = [f"# The scenarios that fail today: the conformance suite {run.version}'s {run.mode} "
             f"scenarios against {ABOUT[run.group]}, {wire}.",
             "# Measured by tools/dev conformance --update-baselines; the list only shrinks.",
             f"{run.mode}:"]
    if direct is None:
        lines += [f"  - {name}" for name in failing]
    else:
        for title, names in (("fails directly too", [s for s in failing if s in direct]),
                             ("gateway does not pass through yet",
                              [s for s in failing if s not in direct])):
            if names:
                lines.append(f"  # {title}")
                lines += [f"  - {name}" for name in names]
    if not failing:
        lines[-1] = f"{run.mode}: []"
    BASELINES.mkdir(parents=True, exist_ok=True)
    run.baseline.write_text("\n".join(lines) + "\n", encoding="utf-8")


# ------------------------------------------------------------- processes

class Started:
    """One process a run starts, in a session of its own, with its output
    in a log file."""

    def __init__(self, name: str, argv: list[str], log: Path, env: dict[str, str]) -> None:
        self.name = name
        self.log = log
        with open(log, "wb") as out:
            self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.STDOUT, env=env, cwd=CHECKOUT,
                                            start_new_session=True)

    def tail(self) -> str:
        text = self.log.read_text(encoding="utf-8", errors="replace").strip().splitlines()
        return " | ".join(text[-5:])

    def stop(self) -> None:
        """SIGTERM (a server shuts down what it runs), then SIGKILL."""
        if self.process.poll() is None:
            _signal_group(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(STOP_WAIT_S)
            except subprocess.TimeoutExpired:
                _signal_group(self.process.pid, signal.SIGKILL)
                self.process.wait(STOP_WAIT_S)
        # What is left of its group (a client the suite started) carries the
        # run's marker and is ended by end_marked.


def _signal_group(pgid: int, signum: int) -> None:
    try:
        os.killpg(pgid, signum)
    except (ProcessLookupError, PermissionError):
        pass


def _marked(token: str) -> list[int]:
    """The processes whose environment carries this run's marker."""
    found = []
    needle = f"{MARKER}={token}".encode()
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            if needle in (entry / "environ").read_bytes().split(b"\0"):
                found.append(int(entry.name))
        except OSError:
            continue
    return found


def end_marked(token: str) -> list[int]:
    """Ends every process left with the marker (SIGTERM, then SIGKILL);
    returns those it found."""
    left = _marked(token)
    for signum in (signal.SIGTERM, signal.SIGKILL):
        for pid in left:
            try:
                os.kill(pid, signum)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + STOP_WAIT_S
        while time.monotonic() < deadline and _marked(token):
            time.sleep(0.1)
        if not _marked(token):
            break
    return left


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def wait_for_port(started: Started, port: int, deadline: float) -> None:
    while time.monotonic() < deadline:
        if started.process.poll() is not None:
            raise RunError(f"{started.name} exited ({started.process.returncode}): {started.tail()}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    raise RunError(f"{started.name} did not listen on {port} in time: {started.tail()}")


def start_fixture_http(folder: Path, env: dict[str, str], deadline: float) -> tuple[Started, str]:
    """The fixture on a port it picks; its URL, read from its log."""
    started = Started("fixture", ["node", str(HERE / "fixture_server.mjs"), "--port", "0"],
                      folder / "fixture.log", env)
    while time.monotonic() < deadline:
        found = re.search(r"listening on (http://\S+)", started.log.read_text(errors="replace"))
        if found:
            return started, found.group(1)
        if started.process.poll() is not None:
            break
        time.sleep(0.1)
    started.stop()
    raise RunError(f"the fixture did not start: {started.tail()}")


def start_serve(folder: Path, behind: dict[str, object], env: dict[str, str],
                deadline: float) -> tuple[Started, str]:
    """`serve --http` on a free port with the config of `behind`."""
    config = folder / "serve.json"
    config.write_text(json.dumps({"mcpServers": {"fixture": behind}}), encoding="utf-8")
    port = free_port()
    started = Started("serve", [sys.executable, "-m", "zarnic_lite_graphql", "serve", "--http",
                                str(port), "--host", "127.0.0.1", "--config", str(config)],
                      folder / "serve.log", env)
    try:
        wait_for_port(started, port, deadline)
    except RunError:
        started.stop()
        raise
    return started, f"http://127.0.0.1:{port}/mcp"


@contextmanager
def server_under_test(run: Run, folder: Path, env: dict[str, str]) -> Iterator[str]:
    """The URL the suite's server scenarios test, for as long as the block runs."""
    deadline = time.monotonic() + START_TIMEOUT_S
    started: list[Started] = []
    try:
        if run.group in ("fixture", "serve-http"):
            fixture, url = start_fixture_http(folder, env, deadline)
            started.append(fixture)
        if run.group == "serve-stdio":
            behind: dict[str, object] = {
                "command": "node", "args": [str(HERE / "fixture_server.mjs")],
                "env": {name: env[name] for name in ("ZARNIC_MCP_PEERS", MARKER)}}
        elif run.group == "serve-http":
            behind = {"type": "http", "url": url}
        if run.group.startswith("serve-"):
            # The suite calls the fixture's tools and prompts by their own
            # names: pass everything through with no prefix.
            behind.update({"expose": "all", "prefix": ""})
            if run.spec is None:
                # At a handshake revision the gateway speaks it on both
                # sides: the fixture's tools that ask the client something
                # do so with requests of their own, which only a session
                # carries. At 2026-07-28 it probes, as a user's config does.
                behind["protocol"] = "legacy"
            serve, url = start_serve(folder, behind, env, deadline)
            started.append(serve)
        yield url
    finally:
        for process in reversed(started):
            process.stop()


# -------------------------------------------------------------- the suite

def suite_command(run: Run, target: list[str], output: Path, scenario: str | None) -> list[str]:
    peers = os.environ.get("ZARNIC_MCP_PEERS")
    if not peers:
        raise RunError("ZARNIC_MCP_PEERS is not set (run this through tools/dev conformance)")
    cli = Path(peers) / "node_modules" / SUITES[run.suite][1] / "dist" / "index.js"
    if not cli.exists():
        raise RunError(f"the conformance suite {run.version} is not installed ({cli})")
    argv = ["node", str(cli), run.mode, *target, "-o", str(output)]
    argv += ["--scenario", scenario] if scenario else ["--suite", "all"]
    if run.spec:
        argv += ["--spec-version", run.spec]
    if run.baseline.exists():
        argv += ["--expected-failures", str(run.baseline)]
    return argv


def collect(run: Run, output: Path, log: Path) -> dict[str, bool]:
    """Scenario: passed, from the suite's checks files and summary."""
    results: dict[str, bool] = {}
    for path in sorted(output.glob("**/checks.json")):
        name = _TIMESTAMP.sub("", path.parent.relative_to(output).as_posix())
        if run.mode == "server":
            name = name.removeprefix("server-")
        try:
            checks = json.loads(path.read_text(encoding="utf-8"))
        except ValueError:
            results[name] = False
            continue
        results[name] = not any(c.get("status") in ("FAILURE", "WARNING") for c in checks)
    # A scenario the suite named in its summary but left no checks for
    # (it could not be run) failed.
    for line in log.read_text(encoding="utf-8", errors="replace").splitlines():
        found = _SUMMARY.match(line.strip())
        if found and found.group(1) not in results:
            results[found.group(1)] = False
    return results


def run_one(run: Run, scenario: str | None, timeout: float, verbose: bool) -> Outcome:
    outcome = Outcome(run)
    began = time.monotonic()
    folder = WORK / run.slug
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    token = secrets.token_hex(8)
    env = dict(os.environ, **{MARKER: token})
    env["PYTHONPATH"] = os.pathsep.join([str(CHECKOUT / "build" / "main"), str(CHECKOUT / "python")])
    try:
        outcome.expected = read_baseline(run.baseline, run.mode)
        output, log = folder / "results", folder / "suite.log"
        if run.mode == "client":
            command = f"{sys.executable} {HERE / 'client.py'}"
            if " " in sys.executable or " " in str(HERE):
                raise RunError("the suite splits the client's command at spaces; "
                               "this checkout's path has one")
            target = ["--command", command, "--timeout", str(CLIENT_TIMEOUT_MS)]
            run_suite(run, target, output, log, scenario, env, began + timeout)
        else:
            with server_under_test(run, folder, env) as url:
                run_suite(run, ["--url", url], output, log, scenario, env, began + timeout)
        outcome.results = collect(run, output, log)
        if not outcome.results and scenario:
            said = log.read_text(encoding="utf-8", errors="replace")
            if "Unknown scenario" in said or "not applicable" in said or "skip" in said.lower():
                outcome.skipped = True
                return outcome
        if not outcome.results:
            raise RunError(f"the suite ran no scenario; see {log}")
        if verbose:
            print(log.read_text(encoding="utf-8", errors="replace"))
    except RunError as error:
        outcome.error = str(error)
    finally:
        left = end_marked(token)
        if left:
            print(f"  note: ended {len(left)} process(es) the run left behind: {left}")
        outcome.seconds = time.monotonic() - began
    return outcome


def run_suite(run: Run, target: list[str], output: Path, log: Path, scenario: str | None,
              env: dict[str, str], deadline: float) -> None:
    suite = Started("the suite", suite_command(run, target, output, scenario), log, env)
    try:
        suite.process.wait(max(1.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        raise RunError(f"the suite did not finish in time; see {log}") from None
    finally:
        suite.stop()
    # 0: as the baseline says; 1: failures or stale entries (judged here),
    # or a scenario this version does not have (with --scenario).
    if suite.process.returncode not in (0, 1):
        raise RunError(f"the suite exited with {suite.process.returncode}: {suite.tail()}")


# ------------------------------------------------------------ the command

def report(outcome: Outcome) -> None:
    if outcome.skipped:
        print(outcome.count_line, flush=True)
        return
    print(f"== {outcome.run.name}")
    for name, passed in sorted(outcome.results.items()):
        if passed:
            note = "  <- listed in the baseline: remove it" if name in outcome.expected else ""
            print(f"  pass  {name}{note}")
        else:
            note = "  (baseline)" if name in outcome.expected else "  <- NOT in the baseline"
            print(f"  FAIL  {name}{note}")
    print(outcome.count_line, flush=True)


def chosen_runs(options: argparse.Namespace) -> list[Run]:
    runs = []
    for suite in options.suite_version or list(SUITES):
        specs = [None, *EXTRA_SPECS[suite]]
        if options.spec:
            specs = [None if s == "default" else s for s in options.spec
                     if s == "default" or s in EXTRA_SPECS[suite]]
        for group in options.group or GROUPS:
            runs += [Run(group, suite, spec) for spec in specs]
    return runs


def parser() -> argparse.ArgumentParser:
    command = argparse.ArgumentParser(
        prog="tools/dev conformance", description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="Runs: " + ", ".join(GROUPS) + " for each suite version; results and logs "
               "go to build/conformance/RUN/.")
    command.add_argument("--group", action="append", choices=GROUPS,
                         help="run only this group (repeatable)")
    command.add_argument("--suite-version", action="append", choices=sorted(SUITES),
                         help="run only this suite version: 0.1 (0.1.16) or 0.2 "
                              "(0.2.0-alpha.12) (repeatable)")
    command.add_argument("--spec", action="append", choices=["default", "2026-07-28"],
                         help="run only at this protocol version: the suite's default, or "
                              "2026-07-28 (0.2 only) (repeatable)")
    command.add_argument("--scenario", help="run this one scenario")
    command.add_argument("--timeout", type=float, default=RUN_TIMEOUT_S, metavar="SECONDS",
                         help="the bound of one run (default %(default)g)")
    command.add_argument("--update-baselines", action="store_true",
                         help="write each run's failures as its baseline")
    command.add_argument("--strict", action="store_true", default=os.environ.get("CI") == "true",
                         help="fail when a baseline lists a scenario that passes (default in CI)")
    command.add_argument("-v", "--verbose", action="store_true", help="print the suite's output")
    return command


def main(argv: list[str]) -> int:
    options = parser().parse_args(argv)
    if not options.timeout > 0:
        parser().error("--timeout must be a positive number of seconds")
    if options.update_baselines and options.scenario:
        parser().error("--update-baselines needs whole runs, not --scenario")
    runs = chosen_runs(options)
    if not runs:
        parser().error("no run matches these options")
    WORK.mkdir(parents=True, exist_ok=True)
    lock = open(WORK / ".lock", "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        print("tools/dev conformance: another run is using build/conformance/ in this checkout",
              file=sys.stderr)
        return 2
    began = time.monotonic()
    outcomes: list[Outcome] = []
    for run in runs:
        outcome = run_one(run, options.scenario, options.timeout, options.verbose)
        if options.scenario:
            outcome.expected &= set(outcome.results)
        report(outcome)
        outcomes.append(outcome)
    failed = False
    if options.update_baselines:
        direct = {(o.run.suite, o.run.spec): {s for s, ok in o.results.items() if not ok}
                  for o in outcomes if o.run.group == "fixture" and not o.error}
        for outcome in outcomes:
            if outcome.error:
                continue
            known = None
            if outcome.run.group.startswith("serve-"):
                key = (outcome.run.suite, outcome.run.spec)
                known = direct.get(key, read_baseline(
                    Run("fixture", outcome.run.suite, outcome.run.spec).baseline, "server"))
            write_baseline(outcome, known)
            print(f"wrote {outcome.run.baseline.relative_to(CHECKOUT)}")
    print("== conformance")
    for outcome in outcomes:
        print(f"  {outcome.count_line}")
        failed |= outcome.error is not None
        if not options.update_baselines:
            failed |= bool(outcome.unexpected) or bool(outcome.missing)
            failed |= options.strict and bool(outcome.stale)
    stale = any(o.stale for o in outcomes) and not options.update_baselines
    verdict = "FAILED" if failed else "ok"
    if stale and not options.strict:
        verdict += " (some baseline entries now pass: remove them)"
    print(f"conformance: {verdict} in {time.monotonic() - began:.0f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
