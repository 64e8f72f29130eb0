"""The README's section on MCP servers stays true: its config, with the npx
commands pointed at the installed reference servers, serves its shell
command and its Python example, which print what their comments say."""
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BOUND = 60
SECTION = "## Serving the tools of MCP servers"


def section():
    text = (ROOT / "README.md").read_text()
    start = text.index(SECTION)
    end = text.find("\n## ", start + len(SECTION))
    return text[start:end]


def blocks(kind):
    return re.findall(rf"^```{kind}\n(.*?)^```$", section(), flags=re.MULTILINE | re.DOTALL)


def printed_lines(block):
    """The lines a block's "# " comments say it prints."""
    return [line[2:] for line in block.splitlines() if line.startswith("# ")]


@pytest.fixture
def workdir(tmp_path, mcp_peers, http_everything, monkeypatch):
    """A directory holding the README's mcp.json, run through the installed
    servers instead of npx, and a server over HTTP on this machine in place of
    the one reached by URL."""
    (config,) = blocks("json")
    document = json.loads(config)
    monkeypatch.setenv("TOOLS_TOKEN", "a-token-for-the-readme")
    for entry in document["mcpServers"].values():
        if "url" in entry:
            entry["url"] = http_everything.url
            continue
        assert entry["command"] == "npx"
        package = next(arg for arg in entry["args"] if arg.startswith("@modelcontextprotocol/"))
        rest = entry["args"][entry["args"].index(package) + 1:]
        entry["command"] = "node"
        entry["args"] = [str(mcp_peers / "node_modules" / package / "dist" / "index.js"), *rest]
    (tmp_path / "mcp.json").write_text(json.dumps(document))
    return tmp_path


def run_in(workdir, args):
    # The package as this interpreter finds it, from another directory.
    path = os.pathsep.join(os.path.abspath(entry) for entry in sys.path if entry)
    done = subprocess.run(args, capture_output=True, text=True, timeout=BOUND, cwd=workdir,
                          env={**os.environ, "PYTHONPATH": path, "PYTHONDONTWRITEBYTECODE": "1"})
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_the_shell_command_prints_what_it_says(workdir):
    (block,) = blocks("sh")
    command = shlex.split(block.splitlines()[0])
    assert command[:3] == ["python", "-m", "zarnic_lite_graphql"]
    assert run_in(workdir, [sys.executable, *command[1:]]) == printed_lines(block)


def test_the_python_example_prints_what_it_says(workdir):
    (block,) = blocks("python mcp")
    assert run_in(workdir, [sys.executable, "-c", block]) == printed_lines(block)
