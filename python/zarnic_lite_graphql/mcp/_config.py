"""The servers of the JSON config file that MCP clients share::

    {"mcpServers": {"NAME": {"command": "...", "args": [...], "env": {...}, "cwd": "..."}}}

Two keys of our own may stand beside those: "timeout", a call's limit in
seconds, and "readOnly", tool names to serve as read-only even without the
server's hint. Other keys are ignored (with a debug log line), so a file
written for another client reads as it is.
"""
from __future__ import annotations

import json
import logging
import math
import os
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Union

if TYPE_CHECKING:
    from ._http_config import HttpServerConfig

logger = logging.getLogger("zarnic_lite_graphql.mcp")

_STDIO_KEYS = frozenset({"command", "args", "env", "cwd", "type", "timeout", "readOnly"})
_HTTP_TYPES = frozenset({"http", "streamable-http", "streamableHttp", "sse"})


class ConfigError(ValueError):
    """The config cannot be used; the message is one line that names the file
    (when there is one), the server and the key."""


@dataclass(frozen=True, slots=True)
class StdioServerConfig:
    """A server run as a child process that speaks MCP on stdin and stdout."""

    name: str
    command: str
    args: tuple[str, ...] = ()
    env: Mapping[str, str] = field(default_factory=dict, hash=False)
    cwd: str | None = None
    timeout: float | None = None
    """The limit of each of its tool calls in seconds; None: the host's."""
    read_only: frozenset[str] = frozenset()
    """Tools to serve as read-only whatever their annotations say."""


ServerConfig = Union[StdioServerConfig, "HttpServerConfig"]


def load_config(source: Mapping[str, Any] | str | os.PathLike[str]) -> list[ServerConfig]:
    """The servers of a config: a mapping of the file's shape, or the path of
    the file. Raises ConfigError."""
    where = ""
    if isinstance(source, Mapping):
        document: Any = source
    else:
        where = f"{os.fspath(source)}: "
        try:
            with open(source, encoding="utf-8") as file:
                document = json.load(file)
        except OSError as error:
            raise ConfigError(f"{where}cannot read the config: {error.strerror or error}") from None
        except UnicodeDecodeError as error:
            raise ConfigError(f"{where}the config is not UTF-8 text: {error.reason}") from None
        except ValueError as error:
            raise ConfigError(f"{where}the config is not valid JSON: {error}") from None
    if not isinstance(document, Mapping):
        raise ConfigError(f"{where}the config must be a JSON object with \"mcpServers\"")
    servers = document.get("mcpServers")
    if not isinstance(servers, Mapping):
        raise ConfigError(f"{where}the config has no \"mcpServers\" object")
    return [_server(where, name, entry) for name, entry in servers.items()]


def _server(where: str, name: object, entry: object) -> ServerConfig:
    if not isinstance(name, str) or not name.strip() or name != name.strip():
        raise ConfigError(f"{where}the server name {name!r} must be a non-blank string without "
                          "white space at either end")
    about = f"{where}server {name!r}"
    if not isinstance(entry, Mapping):
        raise ConfigError(f"{about}: its entry must be a JSON object")
    kind = entry.get("type")
    if kind in _HTTP_TYPES or (kind is None and "url" in entry and "command" not in entry):
        # Imported here: the HTTP entries' module builds on this one.
        from ._http_config import http_server_config
        return http_server_config(name, entry, where)
    if kind is not None and kind != "stdio":
        raise ConfigError(f"{about}: unknown \"type\" {kind!r} (this host runs \"stdio\" and "
                          "\"http\" servers)")
    for key in entry:
        if key not in _STDIO_KEYS:
            logger.debug("%s: ignoring the key %r", about, key)
    command = entry.get("command")
    if not isinstance(command, str) or not command:
        raise ConfigError(f"{about}: \"command\" must be a non-empty string")
    args = entry.get("args", [])
    if not isinstance(args, list) or not all(isinstance(arg, str) for arg in args):
        raise ConfigError(f"{about}: \"args\" must be a list of strings")
    env = entry.get("env", {})
    if env is None:
        env = {}
    if not isinstance(env, Mapping) or not all(
            isinstance(key, str) and isinstance(value, str) for key, value in env.items()):
        raise ConfigError(f"{about}: \"env\" must be an object of string values")
    cwd = entry.get("cwd")
    if cwd is not None and not isinstance(cwd, str):
        raise ConfigError(f"{about}: \"cwd\" must be a string")
    timeout = entry.get("timeout")
    if timeout is not None and (isinstance(timeout, bool) or not isinstance(timeout, (int, float))
                                or not timeout > 0 or math.isnan(timeout)):
        raise ConfigError(f"{about}: \"timeout\" must be a positive number of seconds")
    read_only = entry.get("readOnly", [])
    if not isinstance(read_only, list) or not all(isinstance(tool, str) for tool in read_only):
        raise ConfigError(f"{about}: \"readOnly\" must be a list of tool names")
    return StdioServerConfig(name=name, command=command, args=tuple(args), env=dict(env),
                             cwd=cwd or None, timeout=None if timeout is None else float(timeout),
                             read_only=frozenset(read_only))
