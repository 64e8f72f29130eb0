"""What the host library shows its users stays true: every Python example of
the README runs as written and prints what its comments say, the examples
run, and the package and examples check clean under `mypy --strict`. Each
runs in its own interpreter with a time bound."""
import importlib.util
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BOUND = 60  # seconds per interpreter; far beyond what each needs


def readme_blocks():
    text = (ROOT / "README.md").read_text()
    return re.findall(r"^```python\n(.*?)^```$", text, flags=re.MULTILINE | re.DOTALL)


def run_python(code=None, path=None):
    args = [sys.executable, "-c", code] if path is None else [sys.executable, str(path)]
    return subprocess.run(args, capture_output=True, text=True, timeout=BOUND, cwd=ROOT,
                          env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})


@pytest.mark.parametrize("block", readme_blocks(), ids=lambda block: block.splitlines()[0][:40])
def test_readme_examples_run_as_written(block):
    """A comment on a line of its own in an example is output the example
    prints, line for line."""
    done = run_python(block)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    printed = done.stdout.splitlines()
    expected = [line.strip()[2:] for line in block.splitlines() if line.strip().startswith("# ")]
    for line in expected:
        assert line in printed, f"{line!r} not printed; got:\n{done.stdout}"


def test_the_readme_shows_the_library_before_the_raw_loop():
    blocks = readme_blocks()
    assert len(blocks) >= 4
    assert "zarnic_lite_graphql" in blocks[0] and "_graphql import SchemaEngine" in blocks[-1]


def test_the_demo_hosts_run():
    demo = run_python(path=ROOT / "examples" / "demo_host.py")
    assert demo.returncode == 0 and demo.stderr == "", demo.stderr
    assert ('"notes_read_note":{"text":"a faster GraphQL engine","title":"ideas"}' in demo.stdout)
    assert "TimeoutError: tool math.divide did not finish within its time limit of 0.2 s" in demo.stdout
    assert demo.stdout.splitlines()[-1] == "calls: 5 answered, 2 failed, 1 timed out"
    asyncio_demo = run_python(path=ROOT / "examples" / "asyncio_host.py")
    assert asyncio_demo.returncode == 0 and asyncio_demo.stderr == "", asyncio_demo.stderr
    lines = asyncio_demo.stdout.splitlines()
    assert lines[0] == ('Oslo: {"data":{"text_shout":"OSLO!","weather_forecast":'
                        '{"city":"Oslo","days":2,"sky":"cloudy"}},"errors":[]}')
    assert "cancelled: True" in lines
    assert json.loads(lines[-1]) == {"answered": 9, "failed": 0, "timed_out": 1, "in_flight": 0}


def test_failures_print_nothing_unless_logging_is_configured():
    code = """if True:
        from zarnic_lite_graphql import Host, ToolSet
        tools = ToolSet()
        @tools.tool("s")
        def boom() -> None:
            raise ValueError("logged, not printed")
        with Host(tools, timeout=0.01) as host:
            print(host.execute("{ s_boom }"))
        """
    quiet = run_python(code)
    assert quiet.returncode == 0 and quiet.stderr == ""
    assert "ValueError: logged, not printed" in quiet.stdout
    loud = run_python("import logging; logging.basicConfig()\n" + code)
    assert "WARNING:zarnic_lite_graphql:tool s.boom failed (call tool-call-1): ValueError" in loud.stderr


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")
# The sanitizer and debug-interpreter runs check the engine; mypy's compiled
# modules load into the release interpreter only.
@pytest.mark.skipif(bool(os.environ.get("LD_PRELOAD")) or hasattr(sys, "gettotalrefcount"),
                    reason="typing is checked by the main run")
def test_package_and_examples_are_mypy_strict_clean():
    cache = ROOT / "build" / "mypy-cache"
    cache.mkdir(parents=True, exist_ok=True)
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache),
         "python/zarnic_lite_graphql", "examples/demo_host.py", "examples/asyncio_host.py"],
        capture_output=True, text=True, timeout=300, cwd=ROOT,
        # The engine's types come from its stub beside its source.
        env={**os.environ, "MYPYPATH": f"{ROOT / 'src' / 'module'}{os.pathsep}{ROOT / 'python'}"})
    assert done.returncode == 0, done.stdout + done.stderr
