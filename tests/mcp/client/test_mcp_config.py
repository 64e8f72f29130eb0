"""Reading the mcpServers config: what it accepts, and one clear line for
what it refuses."""
import logging
import os

import pytest

from zarnic_lite_graphql.mcp import ConfigError, StdioServerConfig, load_config
from zarnic_lite_graphql.mcp.client._stdio import server_environment


def test_a_full_entry_and_a_minimal_one(tmp_path):
    path = tmp_path / "mcp.json"
    path.write_text('{"mcpServers": {'
                    '"files": {"command": "node", "args": ["fs.js", "/tmp"], "env": {"A": "1"},'
                    ' "cwd": "/srv", "timeout": 2.5, "readOnly": ["list"], "type": "stdio"},'
                    '"bare": {"command": "srv"}}}')
    assert load_config(path) == load_config(str(path)) == [
        StdioServerConfig(name="files", command="node", args=("fs.js", "/tmp"), env={"A": "1"},
                          cwd="/srv", timeout=2.5, read_only=frozenset({"list"})),
        StdioServerConfig(name="bare", command="srv")]


def test_unknown_keys_are_ignored_with_a_debug_line(caplog):
    with caplog.at_level(logging.DEBUG, "zarnic_lite_graphql.mcp"):
        servers = load_config({"mcpServers": {"s": {"command": "x", "disabled": False}}})
    assert servers == [StdioServerConfig(name="s", command="x")]
    assert "server 's': ignoring the key 'disabled'" in caplog.text


@pytest.mark.parametrize("document, message", [
    ({"servers": {}}, "the config has no \"mcpServers\" object"),
    ({"mcpServers": {" s": {"command": "x"}}},
     "the server name ' s' must be a non-blank string without white space at either end"),
    ({"mcpServers": {"s": "node"}}, "server 's': its entry must be a JSON object"),
    ({"mcpServers": {"s": {"type": "streamable-http", "command": "x"}}},
     "server 's': \"url\" must be a non-empty string"),
    ({"mcpServers": {"s": {"type": "ws", "command": "x"}}},
     "server 's': unknown \"type\" 'ws' (this host runs \"stdio\" and \"http\" servers)"),
    ({"mcpServers": {"s": {}}}, "server 's': \"command\" must be a non-empty string"),
    ({"mcpServers": {"s": {"command": "x", "args": "a b"}}},
     "server 's': \"args\" must be a list of strings"),
    ({"mcpServers": {"s": {"command": "x", "env": {"N": 1}}}},
     "server 's': \"env\" must be an object of string values"),
    ({"mcpServers": {"s": {"command": "x", "cwd": 1}}}, "server 's': \"cwd\" must be a string"),
    ({"mcpServers": {"s": {"command": "x", "timeout": 0}}},
     "server 's': \"timeout\" must be a positive number of seconds"),
    ({"mcpServers": {"s": {"command": "x", "timeout": True}}},
     "server 's': \"timeout\" must be a positive number of seconds"),
    ({"mcpServers": {"s": {"command": "x", "readOnly": "all"}}},
     "server 's': \"readOnly\" must be a list of tool names"),
])
def test_refused_configs(document, message):
    with pytest.raises(ConfigError) as raised:
        load_config(document)
    assert str(raised.value) == message


@pytest.mark.parametrize("text, message", [
    (None, "cannot read the config: No such file or directory"),
    ("{\"mcpServers\": ", "the config is not valid JSON: Expecting value: line 1 column 16 (char 15)"),
    (b"\xff", "the config is not UTF-8 text: invalid start byte"),
    ("[]", "the config must be a JSON object with \"mcpServers\""),
])
def test_refused_files_name_the_file(tmp_path, text, message):
    path = tmp_path / "mcp.json"
    if isinstance(text, bytes):
        path.write_bytes(text)
    elif text is not None:
        path.write_text(text)
    with pytest.raises(ConfigError) as raised:
        load_config(path)
    assert str(raised.value) == f"{path}: {message}"


def test_servers_inherit_only_a_small_safe_environment(monkeypatch):
    monkeypatch.setenv("API_TOKEN", "secret")
    monkeypatch.setenv("SHELL", "() { :; }")
    monkeypatch.setenv("HOME", "/home/someone")
    env = server_environment({"MEMORY_FILE_PATH": "/tmp/m.jsonl", "HOME": "/srv"})
    assert "API_TOKEN" not in env and "SHELL" not in env
    assert env["HOME"] == "/srv" and env["MEMORY_FILE_PATH"] == "/tmp/m.jsonl"
    assert env["PATH"] == os.environ["PATH"]
    assert set(env) <= {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER", "MEMORY_FILE_PATH"}
