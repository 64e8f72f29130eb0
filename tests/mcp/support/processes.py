"""Finding the processes a test started, whoever their parent is now.

A process that outlives its parent is handed to another (init, a
subreaper), so "the children of X" stops seeing it. Each server a test
starts carries a mark in its environment instead (`marked`), which its own
children inherit; `processes_marked` finds them by it, wherever they are.
"""
import os
import pathlib
import subprocess
import sys
import time
import uuid

from . import MARK, SCRIPTED_SERVER

WAIT = 30  # seconds; only reached when something is left or hangs


def new_mark():
    return uuid.uuid4().hex


def processes_marked(mark):
    """The live processes whose environment holds MARK=mark, as {pid: argv}."""
    needle = f"{MARK}={mark}".encode()
    found = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            if needle not in (entry / "environ").read_bytes().split(b"\0"):
                continue
            argv = (entry / "cmdline").read_bytes().split(b"\0")
            state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue  # gone meanwhile, or not ours to read
        if state != "Z":
            found[int(entry.name)] = [part.decode(errors="replace") for part in argv if part]
    return found


def left_behind(mark, bound=5.0, before=()):
    """What still carries `mark` after `bound` seconds (a process just sent
    SIGKILL takes a moment to go), leaving out the pids in `before`; kills
    it, so that a failing test leaves nothing either, and returns it for the
    assertion."""
    def still():
        return {pid: argv for pid, argv in processes_marked(mark).items() if pid not in before}
    deadline = time.monotonic() + bound
    while (left := still()) and time.monotonic() < deadline:
        time.sleep(0.05)
    for pid in left:
        try:
            os.kill(pid, 9)
        except OSError:
            pass
    return left


WRAPPERS = {
    # The wrapper becomes the server (npx and uvx do the like).
    "exec": 'exec "$0" "$@"',
    # The wrapper stays and waits for the server below it, a grandchild.
    "fork": '"$0" "$@"; exit $?',
}


def wrapped(wrapper, mark, *flags, spawned=None):
    """The config entry of the scripted server started through `sh -c`
    (`wrapper` names one of WRAPPERS), marked with `mark`. With `spawned`
    (a folder), each start first makes a file there."""
    script = WRAPPERS[wrapper]
    if spawned is not None:
        script = f': > "{spawned}/$$"; {script}'
    return {"command": "sh", "args": ["-c", script, sys.executable, str(SCRIPTED_SERVER), *flags],
            "env": {MARK: mark}}


def wait_for_files(folder, count, bound=WAIT):
    """Waits until `folder` holds `count` files; polls often, as a test
    times a signal from that moment."""
    deadline = time.monotonic() + bound
    while len(os.listdir(folder)) < count:
        if time.monotonic() > deadline:
            raise AssertionError(f"{folder} did not get {count} files within {bound} s")
        time.sleep(0.002)


class BusyCores:
    """A bounded busy loop on every core, for as long as the block runs."""

    def __init__(self, bound=300):
        self._bound = bound
        self._loops = []

    def __enter__(self):
        loop = f"import time\nend = time.monotonic() + {self._bound}\nwhile time.monotonic() < end: pass"
        for _ in range(os.cpu_count() or 1):
            self._loops.append(subprocess.Popen([sys.executable, "-c", loop],
                                                env={"PATH": os.environ.get("PATH", "")}))
        return self

    def __exit__(self, *exc):
        for loop in self._loops:
            loop.kill()
        for loop in self._loops:
            loop.wait(WAIT)
